// FileReplacement on POSIX systems: a locked temporary file beside the
// target, renamed over it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_replace.h"

namespace tillwire {

namespace {

const char kTempPrefix[] = ".tillwire-";
const char kTempSuffix[] = ".tmp";

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsTempName(const std::string& name) {
    const size_t prefix = sizeof kTempPrefix - 1;
    const size_t suffix = sizeof kTempSuffix - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, kTempPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kTempSuffix) == 0;
}

// Follows symbolic links to the file that is really written. A link whose
// final file does not exist yet leads to the path where it will be created.
// Sets errno and returns false for a loop or an unreadable link.
bool FinalPath(const std::string& path, std::string& final) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            final = current;
            return true;
        }
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (n <= 0) {
            if (n == 0) errno = ENOENT;
            return false;
        }
        const std::string target(buffer.data(), size_t(n));
        current = target[0] == '/' ? target : FolderOf(current) + target;
    }
    errno = ELOOP;
    return false;
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writing to a FIFO whose reader has gone raises SIGPIPE, which would end the
// process; the write must fail with EPIPE instead. The signal is blocked for
// the write, and a SIGPIPE it raised is taken off the pending set.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const struct timespec now {};
        while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Removes temporary files that killed runs left in folder. A file in use is
// locked by its owner, so a lock we can take proves nobody writes it.
void RemoveStaleTemps(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTempName(name)) continue;
        const std::string path = folder + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, named {};
        // The name must still be this file: a live owner that has just
        // renamed its file may have left the name to another one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

struct FileReplacement::State {
    std::string target;     // the final file (symbolic links followed)
    std::string temp;       // the temporary file; empty when writing in place
    int fd = -1;            // written to: the temporary file or the device
    int lockFd = -1;        // holds the temporary file's lock until the rename
    bool inPlace = false;   // the target is a device or FIFO
    bool keepExisting = false;
    bool committed = false;
    bool writeFailed = false;  // a lost write must never be committed
    bool ownMode = false;      // SetPermissions chose the mode
    mode_t mode = 0;
    int error = 0;
    std::string errorText;

    bool Fail(int code) {
        error = code;
        errorText = std::strerror(code);
        return false;
    }
    bool Fail(int code, const std::string& text) {
        error = code;
        errorText = text;
        return false;
    }

    bool Open(const std::string& path);
    bool OpenInPlace();
    bool OpenTemp();
    bool CommitTemp();
    void Discard();
};

bool FileReplacement::State::Open(const std::string& path) {
    if (path.empty()) return Fail(ENOENT);
    if (!FinalPath(path, target)) return Fail(errno);
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        if (errno != ENOENT) return Fail(errno);
        return OpenTemp();  // a new file; a missing folder fails there
    }
    if (keepExisting) return Fail(EEXIST);
    if (S_ISDIR(info.st_mode)) return Fail(EISDIR);
    if (!S_ISREG(info.st_mode)) return OpenInPlace();
    // A rename would replace a file that may not be written; refuse it as a
    // direct write would. No write bit at all counts as read-only even for
    // the superuser, who may write anything.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(EACCES);
    const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return Fail(errno);
    ::close(probe);
    return OpenTemp();
}

bool FileReplacement::State::OpenInPlace() {
    // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of
    // blocking; once open, writes may block as usual.
    fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        Fail(errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    inPlace = true;
    return true;
}

bool FileReplacement::State::OpenTemp() {
    const std::string folder = FolderOf(target);
    RemoveStaleTemps(folder);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = folder + kTempPrefix + "XXXXXX" + kTempSuffix;
        fd = ::mkostemps(&name[0], int(sizeof kTempSuffix - 1), O_CLOEXEC);
        if (fd < 0) return Fail(errno);
        // The lock lives on a second open file description, so that the
        // written one can be closed (and its close checked) before the
        // rename while the file stays locked.
        lockFd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened {}, named {};
        const bool mine = lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
                          ::lstat(name.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
                          named.st_dev == opened.st_dev;
        if (mine) {
            temp = name;
            return true;
        }
        // Another run cleaning the folder took the file before we locked it.
        const int lostRace = errno;
        if (lockFd >= 0) ::close(lockFd);
        ::close(fd);
        lockFd = fd = -1;
        if (attempt == 7) return Fail(lostRace);
    }
    return false;
}

bool FileReplacement::State::CommitTemp() {
    // The target's mode and owner as they are now, not as they were when the
    // run began.
    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists) {
        if (keepExisting) return Fail(EEXIST);
        if (S_ISDIR(info.st_mode)) return Fail(EISDIR);
        if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(EACCES);
        // Owner and group where permitted (the superuser; a member of the
        // group); the change is worth trying, not worth failing for.
        if (::fchown(fd, info.st_uid, info.st_gid) != 0 && ::fchown(fd, uid_t(-1), info.st_gid) != 0) {
            // Not permitted: the file keeps our own owner and group.
        }
    }
    // chown may clear set-user-ID bits, so the mode comes after it.
    const mode_t newMode = ownMode ? mode : exists ? (info.st_mode & 07777) : NewFileMode();
    if (::fchmod(fd, newMode) != 0) return Fail(errno);
    if (::fsync(fd) != 0) return Fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return Fail(errno);
    if (keepExisting) {
        // link() refuses an existing name, so a target that appeared since
        // the check is not replaced; the temporary name is removed after.
        if (::link(temp.c_str(), target.c_str()) != 0) return Fail(errno);
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        return Fail(errno);
    }
    temp.clear();
    // The rename itself must survive a power cut too.
    const std::string folder = FolderOf(target);
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void FileReplacement::State::Discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
}

FileReplacement::FileReplacement(const std::string& path, Existing existing) : state_(new State) {
    state_->keepExisting = existing == Existing::kKeep;
    state_->target = path;
    if (!state_->Open(path)) state_->Discard();
}

FileReplacement::~FileReplacement() { state_->Discard(); }

bool FileReplacement::Ready() const { return state_->fd >= 0; }

bool FileReplacement::Write(const char* data, size_t size) {
    State& s = *state_;
    if (s.fd < 0) return s.error ? false : s.Fail(EBADF);
    while (size > 0) {
        const ssize_t n = s.inPlace ? WriteWithoutSigpipe(s.fd, data, size) : ::write(s.fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            s.writeFailed = true;
            return s.Fail(errno);
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool FileReplacement::Commit() {
    State& s = *state_;
    if (s.committed) return true;
    if (s.fd < 0) return s.error ? false : s.Fail(EBADF);
    if (s.writeFailed) {
        s.Discard();  // error and errorText still tell why
        return false;
    }
    bool ok;
    if (s.inPlace) {
        // Nothing to flush on a device or FIFO; a failing close still counts.
        ok = ::close(s.fd) == 0 || s.Fail(errno);
        s.fd = -1;
    } else {
        ok = s.CommitTemp();
    }
    s.Discard();
    s.committed = ok;
    return ok;
}

void FileReplacement::SetPermissions(unsigned mode) {
    state_->ownMode = true;
    state_->mode = mode_t(mode & 07777);
}

std::string FileReplacement::ErrorText() const { return state_->errorText; }

unsigned long FileReplacement::ErrorCode() const { return static_cast<unsigned long>(state_->error); }

const std::string& FileReplacement::TargetPath() const { return state_->target; }

}  // namespace tillwire
