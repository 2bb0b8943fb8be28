#pragma once
// The logic-number spin edit: whole numbers 1..99 in steps of 1.
#include <string>

namespace tillwire {

constexpr int kLogicNoMin = 1;
constexpr int kLogicNoMax = 99;

// Keys the field accepts while typing: digits, signs, the decimal separator
// and control keys (backspace, clipboard shortcuts). Everything else is
// dropped.
bool SpinEditAcceptsChar(char c, char decimalSeparator);

// The value a text stands for: a whole number brought into 1..99, and 1 for
// text that is not a whole number. Used when the field is left and at Save.
int SpinEditValue(const std::string& text);

// A stored value shown in the field: below 1 shows as 1, above 99 as 99.
int SpinEditClamp(long long value);

// The arrows: one step from the value of the current text, kept in range.
int SpinEditStep(const std::string& text, int delta);

}  // namespace tillwire
