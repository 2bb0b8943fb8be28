#pragma once
// Setup's actions and the texts of its message boxes. The window supplies a
// DialogHost that shows the boxes; the actions decide what to ask and show.
#include <string>

#include "setup_dialog.h"

namespace tillwire {

// Texts the user sees.
inline constexpr const char* kCloseQuestion = "Do you want close the Tillwire setup program ?";
inline constexpr const char* kSaveQuestion = "Do you want save the changes ?";
inline constexpr const char* kUpdateFailed = "The configuration cannot be updated!";

// Files the actions use, by bare name: they resolve against the current
// directory, as Setup is meant to be started from its own folder.
inline constexpr const char* kConsoleBuild = "TillwireDOS.dat";
inline constexpr const char* kWindowedBuild = "TillwireWIN32.dat";
inline constexpr const char* kInstalledDriver = "Tillwire.exe";
inline constexpr const char* kTestCommandLine = "Tillwire.exe print.dat";
inline constexpr int kTestShowWindow = 5;  // show in the current size and position
inline constexpr const char* kManual = "Manual Utilizator.htm";

// The message boxes, as the window shows them: modal, one at a time.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // "Confirm" box with Yes and No; true for Yes.
    virtual bool Confirm(const std::string& text) = 0;
    // "Error" box with OK.
    virtual void ShowError(const std::string& text) = 0;
};

// The driver build that suits the Windows version chosen in cbOS: the console
// build for "95 / 98 / ME", the windowed build otherwise (also with none).
const char* BuildForWindowsVersion(int cbOSIndex);

// Save: confirm, copy the controls into Settings, write the configuration at
// configPath, then install the chosen build as "Tillwire.exe". A failure to
// write or to copy shows kUpdateFailed; a failed write copies nothing. An
// empty baud box throws ConversionError before anything is written.
void btSaveClick(DialogHost& host, const DialogControls& controls, const std::string& configPath);

// The close query: the window closes only on Yes.
bool FormCloseQuery(DialogHost& host);

}  // namespace tillwire
