#pragma once
// The text of a Windows system error code, for traces and messages.
#include <string>

namespace tillwire {

// The system's message for code, without its trailing line end and full
// stop; "system error N" when the system has no text for it.
std::string Win32ErrorText(unsigned long code);

}  // namespace tillwire
