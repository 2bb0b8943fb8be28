/*
 * Filters the keys of a number box and turns its text or a step into a value held between
 * kLogicNoMin and kLogicNoMax.
 */
#include "spin_edit.h"

#include <cctype>

#include "setup_dialog.h"

namespace tillwire {

bool SpinEditAcceptsChar(char c, char decimalSeparator) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || std::isdigit(u) || c == '+' || c == '-' || c == decimalSeparator;
}

int SpinEditClamp(long long value) {
    if (value < kLogicNoMin) return kLogicNoMin;
    if (value > kLogicNoMax) return kLogicNoMax;
    return static_cast<int>(value);
}

int SpinEditValue(const std::string& text) {
    try {
        return SpinEditClamp(StrToInt(text));
    } catch (const ConversionError&) {
        return kLogicNoMin;
    }
}

int SpinEditStep(const std::string& text, int delta) {
    // Unreadable text counts as kLogicNoMin before the step; long long keeps a large delta from
    // overflowing.
    return SpinEditClamp(static_cast<long long>(SpinEditValue(text)) + delta);
}

}  // namespace tillwire
