#pragma once
// Byte strings: file lines and serial traffic are 8-bit strings with a known
// length; any byte value 0..255 may occur. std::string holds them as they are.
#include <string>

namespace tillwire {
using Bytes = std::string;
}  // namespace tillwire
