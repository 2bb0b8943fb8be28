#pragma once
// Small byte-string operations the link and the line handling rest on.
#include <cstdint>
#include <optional>

#include "bytes.h"

namespace tillwire {

// (width - length) copies of fill in front of text; never shortens text.
Bytes PadLeft(const Bytes& text, int width, char fill);

// Cuts the text before the first delimiter off the front of text and returns
// it; the delimiter is dropped. Without a delimiter the whole text is the token.
Bytes TakeToken(Bytes& text, char delimiter);

enum ReplaceFlags : int { rfReplaceAll = 1, rfIgnoreCase = 2 };

// Replaces the first (rfReplaceAll: every) occurrence of pattern in text.
// Reads text only up to its first 0 byte; the result is cut before its first
// 0 byte. rfIgnoreCase folds the 26 ASCII letters only.
void ReplaceText(Bytes& text, const Bytes& pattern, const Bytes& replacement, int flags);

// "a".."z" to "A".."Z"; every other byte unchanged.
char UpperAsciiChar(char c);
Bytes UpperAscii(const Bytes& text);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);

// Removes bytes 0..32 from both ends.
Bytes TrimControls(const Bytes& text);

// A whole number as the configuration file and the command lines write it:
// blanks in front skipped, an optional "+" or "-", then decimal digits, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow.
// Empty input, other text, a decimal outside the signed 32-bit range or more
// than 32 bits of hexadecimal give no value. Hexadecimal is a 32-bit pattern
// ("$FFFFFFFF" is -1).
std::optional<int32_t> ParseWholeNumber(const Bytes& text);

}  // namespace tillwire
