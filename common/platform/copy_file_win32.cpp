// CopyFileOrFail on Windows: the system's file copy, with GetLastError's code
// in the message.
#include <windows.h>

#include <string>

#include "copy_file.h"

namespace tillwire {

void CopyFileOrFail(const std::string& source, const std::string& target, bool overwrite) {
    // CopyFileA's third argument is "fail if exists", the opposite of overwrite.
    if (CopyFileA(source.c_str(), target.c_str(), overwrite ? FALSE : TRUE)) return;
    const unsigned long code = GetLastError();
    throw CopyFailed("Copy Failed (" + std::to_string(code) + "): " + target);
}

}  // namespace tillwire
