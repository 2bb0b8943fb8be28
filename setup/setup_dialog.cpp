/*
 * Carries the configuration into the dialog's control states and back. FormShow loads the global
 * Settings and fills the controls from it; clicks and browse results then change the control
 * states, and CopyControlsToSettings writes them back. Port and baud rate go back as list text,
 * decimals and system as list indexes, so the order of those two lists is part of what is stored.
 * Text that is not a number stops a transfer midway with ConversionError.
 */
#include "setup_dialog.h"

#include <cctype>
#include <climits>

#include "spin_edit.h"

namespace tillwire {

std::string ComboState::Text() const {
    if (selected < 0 || selected >= static_cast<int>(items.size())) return std::string();
    return items[static_cast<size_t>(selected)];
}

void ComboState::Select(int index) {
    selected = (index >= 0 && index < static_cast<int>(items.size())) ? index : -1;
}

DialogControls DesignedControls() {
    DialogControls c;
    c.cbBaud.items = {"2400", "4800", "9600"};
    c.cbDecimals.items = {"0", "2"};
    c.cbOS.items = {"NT / 2000 / XP", "95 / 98 / ME"};
    return c;
}

ConversionError::ConversionError(const std::string& text)
    : std::runtime_error("'" + text + "' is not a valid integer value") {}

int StrToInt(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Refuses empty text and a lone sign, which the loop would let through as 0.
    if (i == text.size()) throw ConversionError(text);
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) throw ConversionError(text);
        value = value * 10 + (text[i] - '0');
        // Checked at each digit so value cannot overflow however long the text is; one above
        // INT_MAX passes for -2147483648, and the last check refuses it without the minus.
        if (value > static_cast<long long>(INT_MAX) + 1) throw ConversionError(text);
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) throw ConversionError(text);
    return static_cast<int>(value);
}

void FillControls(const TSettings& settings, DialogControls& controls) {
    // Cleared first, or showing the window again would list each port twice.
    controls.cbCOM.items.clear();
    controls.cbCOM.selected = -1;
    for (int n = 1; n <= 4; ++n) controls.cbCOM.items.push_back("COM" + std::to_string(n));

    // Only the one character after "COM" counts: a stored 12 selects COM1.
    const std::string digit = settings.Port.size() >= 4 ? settings.Port.substr(3, 1) : std::string();
    // COM3 gives index 2; 0 and 5 to 9 fall outside the list and clear the box.
    controls.cbCOM.Select(StrToInt(digit) - 1);

    // 2400, 4800 and 9600 give 0, 1 and 2; with the designed list, 19200 gives 4 and clears the
    // box.
    controls.cbBaud.Select(settings.Baud / 4800);
    controls.ckSameFile = settings.SameFile;
    controls.eAnswerFile = settings.FilePath;
    controls.eDefaultFile = settings.DefaultFile;
    controls.answerControlsEnabled = !settings.SameFile;
    controls.seLogicNo = SpinEditClamp(settings.LogicNo);
    // The stored value is an index: in the designed list 1 selects "2".
    controls.cbDecimals.Select(settings.WorkWithDecimals);
    controls.cbOS.Select(settings.SistOp);
}

void FormShow(const std::string& configPath, DialogControls& controls) {
    LoadSettings(configPath);
    FillControls(Settings, controls);
}

void ckSameFileClick(DialogControls& controls, TSettings& settings) {
    settings.SameFile = controls.ckSameFile;
    controls.answerControlsEnabled = !controls.ckSameFile;
}

void CopyControlsToSettings(const DialogControls& controls, TSettings& settings) {
    settings.Port = controls.cbCOM.Text();
    settings.Baud = StrToInt(controls.cbBaud.Text());
    settings.SameFile = controls.ckSameFile;
    settings.FilePath = controls.eAnswerFile;
    settings.DefaultFile = controls.eDefaultFile;
    // Clamped before narrowing, or 257 would wrap to 1.
    settings.LogicNo = static_cast<uint8_t>(SpinEditClamp(controls.seLogicNo));
    settings.WorkWithDecimals = controls.cbDecimals.selected;
    settings.SistOp = controls.cbOS.selected;
}

void PrepareBrowse(const std::string& editText, OpenDialogState& dialog) {
    dialog.initialDir = editText;
}

void FinishBrowse(bool confirmed, const std::string& chosenPath, OpenDialogState& dialog,
                  std::string& editText) {
    if (!confirmed) return;
    dialog.fileName = chosenPath;
    editText = chosenPath;
}

}  // namespace tillwire
