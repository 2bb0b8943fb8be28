#pragma once
// The file copy Setup uses to install a driver build.
#include <stdexcept>
#include <string>

namespace tillwire {

// Raised by CopyFileOrFail: "Copy Failed (<code>): <target>".
class CopyFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies source to target; with overwrite false an existing target is kept
// and the copy fails. On failure throws CopyFailed with the OS error code.
void CopyFileOrFail(const std::string& source, const std::string& target, bool overwrite);

}  // namespace tillwire
