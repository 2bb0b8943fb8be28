#include "setup_actions.h"

#include <exception>

#include "copy_file.h"

namespace tillwire {

const char* BuildForWindowsVersion(int cbOSIndex) {
    return cbOSIndex == 1 ? kConsoleBuild : kWindowedBuild;
}

void btSaveClick(DialogHost& host, const DialogControls& controls, const std::string& configPath) {
    if (!host.Confirm(kSaveQuestion)) return;

    // A ConversionError from an empty baud box leaves here: nothing written.
    CopyControlsToSettings(controls, Settings);

    // The configuration first: when it cannot be written, no build is
    // installed. A failed copy keeps the configuration already written.
    try {
        SaveSettings(configPath);
        CopyFileOrFail(BuildForWindowsVersion(controls.cbOS.selected), kInstalledDriver, true);
    } catch (const std::exception&) {
        host.ShowError(kUpdateFailed);
    }
}

bool FormCloseQuery(DialogHost& host) {
    return host.Confirm(kCloseQuestion);
}

}  // namespace tillwire
