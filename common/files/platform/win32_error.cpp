/*
 * Formats the system's message into a fixed buffer, then trims it from the end.
 */
#include "platform/win32_error.h"

#include <windows.h>

namespace tillwire {

std::string Win32ErrorText(unsigned long code) {
    char text[512] = {};
    // No arguments are passed, so inserts such as %1 must stay unexpanded.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    // Zero if the lookup failed or trimming left nothing.
    if (length == 0) return "system error " + std::to_string(code);
    return std::string(text, length);
}

}  // namespace tillwire
