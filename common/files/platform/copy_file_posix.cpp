// CopyFileOrFail on POSIX: the same contract as the Windows file copy, with
// errno as the error code. The bytes go through FileReplacement, so a reader
// never sees a half-written target and a failed copy leaves any old target
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "copy_file.h"
#include "file_replace.h"

namespace tillwire {
namespace {

[[noreturn]] void Fail(unsigned long code, const std::string& target) {
    throw CopyFailed("Copy Failed (" + std::to_string(code) + "): " + target);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void CopyFileOrFail(const std::string& source, const std::string& target, bool overwrite) {
    Descriptor in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) Fail(unsigned(errno), target);
    struct stat sourceInfo {};
    if (fstat(in.get(), &sourceInfo) != 0) Fail(unsigned(errno), target);
    if (S_ISDIR(sourceInfo.st_mode)) Fail(EISDIR, target);
    if (!S_ISREG(sourceInfo.st_mode)) Fail(EINVAL, target);

    FileReplacement out(target, overwrite ? FileReplacement::Existing::kReplace : FileReplacement::Existing::kKeep);
    if (!out.Ready()) Fail(out.ErrorCode(), target);
    // The copy keeps the source's permission bits, as the Windows copy keeps
    // its attributes.
    out.SetPermissions(sourceInfo.st_mode & 07777);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(unsigned(errno), target);
        }
        if (!out.Write(buffer, size_t(n))) Fail(out.ErrorCode(), target);
    }
    if (!out.Commit()) Fail(out.ErrorCode(), target);
}

}  // namespace tillwire
