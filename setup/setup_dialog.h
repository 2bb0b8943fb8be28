#pragma once
// What the Setup dialog does, without a window: the Win32 form only mirrors
// these control states on screen and forwards its events here, so the
// behaviour can be tested natively.
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.h"

namespace tillwire {

// A combo box as far as the dialog cares: its list and the selected entry.
// Text typed into an editable combo is never read, so it is not kept.
struct ComboState {
    std::vector<std::string> items;
    int selected = -1;  // -1: nothing selected, the box is empty

    // The box's text: the selected entry, or empty when nothing is selected.
    std::string Text() const;
    // Selects an entry; an index outside the list clears the box, as a list
    // box does.
    void Select(int index);
};

// Every control whose state the dialog reads or writes.
struct DialogControls {
    ComboState cbCOM;           // filled when the window opens
    ComboState cbBaud;
    bool ckSameFile = false;
    std::string eAnswerFile;
    std::string eDefaultFile;
    bool answerControlsEnabled = true;  // lAnswer, eAnswerFile, btBrowseAnswer together
    int seLogicNo = 1;
    ComboState cbDecimals;
    ComboState cbOS;
};

// The controls as the window is designed, before the stored values arrive:
// the edits empty, the box clear, the logic number 1, nothing selected.
DialogControls DesignedControls();

// Raised where a text must be a whole number and is not; what() is the
// standard conversion message "'<text>' is not a valid integer value".
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& text);
};

// Decimal whole number with an optional sign, or ConversionError.
int StrToInt(const std::string& text);

// Puts the stored values into the controls. The port box is chosen by the one
// character after "COM"; when that is not a digit the ConversionError leaves
// here and the controls after the port keep their designed state.
void FillControls(const TSettings& settings, DialogControls& controls);

// The window is shown: load the configuration at configPath into Settings and
// fill the controls from it. Throws ConversionError like FillControls.
void FormShow(const std::string& configPath, DialogControls& controls);

// The same-file box was clicked; controls.ckSameFile already holds its new
// state. The choice reaches Settings at once, the answer-file text is kept.
void ckSameFileClick(DialogControls& controls, TSettings& settings);

// Save's copy of the controls into settings, in the dialog's order. An empty
// baud box throws ConversionError after Port has already been taken over.
void CopyControlsToSettings(const DialogControls& controls, TSettings& settings);

// The browse buttons share one file-open dialog that remembers the last file
// chosen. The dialog opens in the folder named by the edit's whole text.
struct OpenDialogState {
    std::string initialDir;
    std::string fileName;  // full path of the last file chosen
};
void PrepareBrowse(const std::string& editText, OpenDialogState& dialog);
// After the dialog closed: a confirmed choice replaces the edit's text.
void FinishBrowse(bool confirmed, const std::string& chosenPath, OpenDialogState& dialog,
                  std::string& editText);

}  // namespace tillwire
