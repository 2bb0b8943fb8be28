// CopyFileOrFail on Windows, with GetLastError's code in the message. The
// bytes go through FileReplacement, so a failed copy (a full disk, a target
// held by a running driver) leaves the old "Tillwire.exe" whole.
#include <windows.h>

#include <string>

#include "copy_file.h"
#include "file_replace.h"

namespace tillwire {

namespace {

[[noreturn]] void Fail(unsigned long code, const std::string& target) {
    throw CopyFailed("Copy Failed (" + std::to_string(code) + "): " + target);
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

void CopyFileOrFail(const std::string& source, const std::string& target, bool overwrite) {
    Handle in(CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (in.get() == INVALID_HANDLE_VALUE) Fail(GetLastError(), target);
    if (GetFileType(in.get()) != FILE_TYPE_DISK) Fail(ERROR_BAD_FILE_TYPE, target);

    // As the system copy: with overwrite false an existing target is kept.
    FileReplacement out(target, overwrite ? FileReplacement::Existing::kReplace : FileReplacement::Existing::kKeep);
    if (!out.Ready()) Fail(out.ErrorCode(), target);
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in.get(), buffer, sizeof buffer, &n, nullptr)) Fail(GetLastError(), target);
        if (n == 0) break;
        if (!out.Write(buffer, n)) Fail(out.ErrorCode(), target);
    }
    if (!out.Commit()) Fail(out.ErrorCode(), target);
}

}  // namespace tillwire
