// The journal services on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "durable_file.h"
#include "journal_place.h"

namespace tillwire {

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    return FullPath(path);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

std::string UserStateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG path is to be ignored, as the base directory rules say.
    if (state && state[0] == '/') return std::string(state) + "/tillwire";
    const char* home = std::getenv("HOME");
    std::string homeDir = home && home[0] == '/' ? home : "";
    if (homeDir.empty()) {
        if (const passwd* user = ::getpwuid(::getuid())) {
            if (user->pw_dir && user->pw_dir[0] == '/') homeDir = user->pw_dir;
        }
    }
    if (homeDir.empty()) return std::string();
    if (homeDir.size() > 1 && homeDir.back() == '/') homeDir.pop_back();
    return homeDir + "/.local/state/tillwire";
}

bool MakeFolders(const std::string& path, bool shared) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), shared)) return false;
    // Private unless shared: the journals name the shop's files and what
    // they printed.
    return ::mkdir(path.c_str(), shared ? 0777 : 0700) == 0 || errno == EEXIST;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool RenameWithoutReplacing(const std::string& from, const std::string& to, std::string* why) {
    const auto fail = [why] {
        if (why) *why = std::strerror(errno);
        return false;
    };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail();
    // A file system without that flag: link() fails when the new name
    // exists, and the old name goes only then. (It needs write access to the
    // file where links are protected, which the flag does not.)
    if (::link(from.c_str(), to.c_str()) != 0) return fail();
    return ::unlink(from.c_str()) == 0 || fail();
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int result = ::fsync(fd);
    while (result != 0 && errno == EINTR) result = ::fsync(fd);
    ::close(fd);
    return result == 0;
}

bool FileAgeSeconds(const std::string& path, int64_t& seconds) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    return true;
}

namespace {
class PosixFolderLock : public FolderLock {
public:
    explicit PosixFolderLock(int fd) : fd_(fd) {}
    ~PosixFolderLock() override { ::close(fd_); }  // the lock goes with the descriptor

private:
    int fd_;
};
}  // namespace

std::unique_ptr<FolderLock> LockFolder(const std::string& lockPath, bool& busy, std::string& why) {
    busy = false;
    // The lock file is never reached through a symbolic link put at its
    // name (that would create or lock a file anywhere the link leads).
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link (not followed)" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is no regular file";
        ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        why = busy ? "held by another run" : std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFolderLock>(fd);
}

}  // namespace tillwire
