// CopyFileOrFail on POSIX: the same contract as the Windows file copy, with
// errno as the error code. The bytes go to a temporary file in the target's
// folder first, so a reader never sees a half-written target and a failed
// copy leaves any old target as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "copy_file.h"

namespace tillwire {
namespace {

[[noreturn]] void Fail(int code, const std::string& target) {
    throw CopyFailed("Copy Failed (" + std::to_string(static_cast<unsigned>(code)) + "): " + target);
}

// Closes a descriptor and removes a temporary file unless released.
class TempFile {
public:
    explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
        fd_ = mkstemp(&path_[0]);
    }
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        if (!released_) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool Close() {
        const int rc = close(fd_);
        fd_ = -1;
        return rc == 0;
    }
    void Release() { released_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool released_ = false;
};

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

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void CopyFileOrFail(const std::string& source, const std::string& target, bool overwrite) {
    Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) Fail(errno, target);
    struct stat sourceInfo {};
    if (fstat(in.get(), &sourceInfo) != 0) Fail(errno, target);
    if (S_ISDIR(sourceInfo.st_mode)) Fail(EISDIR, target);
    if (!overwrite && access(target.c_str(), F_OK) == 0) Fail(EEXIST, target);

    TempFile temp(FolderOf(target) + ".tillwire-copy-XXXXXX");
    if (temp.fd() < 0) Fail(errno, target);

    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, target);
        }
        if (!WriteAll(temp.fd(), buffer, static_cast<size_t>(n))) Fail(errno, target);
    }
    // The copy keeps the source's permission bits, as the Windows copy keeps
    // its attributes.
    if (fchmod(temp.fd(), sourceInfo.st_mode & 07777) != 0) Fail(errno, target);
    if (fsync(temp.fd()) != 0) Fail(errno, target);
    if (!temp.Close()) Fail(errno, target);

    if (overwrite) {
        if (rename(temp.path().c_str(), target.c_str()) != 0) Fail(errno, target);
    } else {
        // link() refuses an existing name, so a target that appeared since the
        // check above is not replaced either.
        if (link(temp.path().c_str(), target.c_str()) != 0) Fail(errno, target);
        // The temporary name goes when TempFile is destroyed.
        return;
    }
    temp.Release();
}

}  // namespace tillwire
