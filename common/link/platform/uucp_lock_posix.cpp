// UUCP lock files in HDB format, honoured always and taken when the lock
// folder lets us (see uucp_lock_posix.h).
#include "platform/uucp_lock_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tillwire {
namespace {

// An empty lock file may be one its owner has just created and not yet
// written its PID into: younger than this it counts as held.
constexpr time_t kFreshEmptyLockSeconds = 5;

enum class LockContents { None, Pid, Unparseable, Unreadable };

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The PID in an HDB lock file: blanks, digits, blanks or a newline.
bool ParsePid(const std::string& text, long& pid) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t digits = at;
    long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        if (value > INT_MAX) return false;
        ++at;
    }
    if (at == digits || value <= 0) return false;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at != text.size()) return false;
    pid = value;
    return true;
}

// Reads the lock file without following a link or waiting on a FIFO that
// someone put there.
LockContents ReadLock(const std::string& path, long& pid, bool& freshEmpty) {
    freshEmpty = false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? LockContents::None : LockContents::Unreadable;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return LockContents::Unreadable;
    }
    char buffer[64];
    ssize_t count;
    do {
        count = read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    close(fd);
    if (count < 0) return LockContents::Unreadable;
    if (count == 0) {
        const time_t age = time(nullptr) - st.st_mtime;
        freshEmpty = age >= 0 && age < kFreshEmptyLockSeconds;
        return LockContents::Unparseable;
    }
    if (count == sizeof buffer) return LockContents::Unparseable;  // far too long for a PID
    return ParsePid(std::string(buffer, size_t(count)), pid) ? LockContents::Pid : LockContents::Unparseable;
}

// kill(pid, 0) tells whether the process exists: EPERM says it does, only
// under another user. Our own PID counts as held too: another port of
// this very process has the device.
bool Alive(long pid) { return kill(pid_t(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::string ProcessName(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE* file = std::fopen(path, "re");
    if (!file) return std::string();
    char name[64] = {};
    const bool got = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!got) return std::string();
    std::string text(name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string DescribeHolder(const PortHolder& holder) {
    std::string text = "PID " + std::to_string(holder.pid);
    if (!holder.command.empty()) text += " (" + holder.command + ")";
    return text;
}

std::string UucpLockFolder() {
    const char* configured = std::getenv("TILLWIRE_LOCK_DIR");
    if (configured && *configured) return configured;
    for (const char* folder : {"/run/lock", "/var/lock"}) {
        if (IsDirectory(folder)) return folder;
    }
    return std::string();
}

std::string UucpLockPath(const std::string& resolvedDevice) {
    const std::string folder = UucpLockFolder();
    if (folder.empty()) return std::string();
    const size_t slash = resolvedDevice.find_last_of('/');
    const std::string name = slash == std::string::npos ? resolvedDevice : resolvedDevice.substr(slash + 1);
    if (name.empty()) return std::string();
    return folder + (folder.back() == '/' ? "" : "/") + "LCK.." + name;
}

bool LockFileHeld(const std::string& lockPath, PortHolder& holder) {
    holder = PortHolder{};
    if (lockPath.empty()) return false;
    long pid = 0;
    bool freshEmpty = false;
    switch (ReadLock(lockPath, pid, freshEmpty)) {
        case LockContents::None: return false;
        case LockContents::Unreadable: return true;
        case LockContents::Unparseable: return freshEmpty;
        case LockContents::Pid: break;
    }
    if (!Alive(pid)) return false;
    holder.pid = pid;
    holder.command = ProcessName(pid);
    return true;
}

int UucpLock::Take(const std::string& resolvedDevice) {
    Release();
    holder_ = PortHolder{};
    path_ = UucpLockPath(resolvedDevice);
    if (path_.empty()) return 0;
    // A few rounds: another program may take or drop the lock between our
    // look and our creating it.
    for (int round = 0; round < 3; ++round) {
        if (LockFileHeld(path_, holder_)) return EBUSY;
        // What is left is stale (or nothing): it goes.
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) return 0;  // cannot remove: go on without a lock
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return 0;  // the folder is not ours to write: go on without a lock
        }
        char text[32];
        const int length = std::snprintf(text, sizeof text, "%10ld\n", long(getpid()));
        const bool written = write(fd, text, size_t(length)) == length;
        close(fd);
        if (!written) {
            unlink(path_.c_str());
            return 0;
        }
        held_ = true;
        return 0;
    }
    return EBUSY;
}

void UucpLock::Release() {
    if (!held_) return;
    held_ = false;
    long pid = 0;
    bool freshEmpty = false;
    if (ReadLock(path_, pid, freshEmpty) == LockContents::Pid && pid == long(getpid())) unlink(path_.c_str());
}

}  // namespace tillwire
