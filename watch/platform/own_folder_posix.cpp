// The watcher's folders on Linux: each held by a descriptor opened with
// O_NOFOLLOW, every entry reached through it with the *at calls, never by a
// path that a link could bend.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>

#include "journal_place.h"
#include "own_folder.h"

namespace tillwire::watch {

namespace {

// Gives the watcher file operations that act on an already open folder and explain failures as
// text. OpenOwnFolder creates the folder if need be, opens and checks it, and returns an object
// that owns the descriptor; LockInbox can then take an exclusive lock through it. Reading checks a
// file by name, checks it again once open, and hands it to a callback in pieces. New content goes
// to a temporary file that Commit flushes and renames into place; dropping it uncommitted removes
// the temporary. A new file borrows its folder's descriptor, so the folder object must outlive it.
std::string Errno() { return std::strerror(errno); }

std::string UserName(uid_t uid) {
    // getpwuid returns null for a user without an account entry, so the number stands in, as in
    // "uid 1234".
    if (const passwd* user = ::getpwuid(uid)) return user->pw_name;
    return "uid " + std::to_string(uid);
}

// Link can come out only if the caller's stat did not follow links; fstatat with
// AT_SYMLINK_NOFOLLOW and lstat both see to that.
EntryKind KindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

FolderEntry EntryOf(const std::string& name, const struct stat& st) {
    FolderEntry entry;
    entry.name = name;
    entry.kind = KindOf(st);
    entry.links = static_cast<uint64_t>(st.st_nlink);
    entry.fileId = static_cast<uint64_t>(st.st_ino);
    entry.size = static_cast<uint64_t>(st.st_size);
    // The seconds are widened to 64 bits before multiplying, so a narrower time_t cannot overflow:
    // 1700000000 s and 5 ns give 1700000000000000005.
    entry.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return entry;
}

const char* KindText(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    return "no regular file";
}

// Works for files and folders alike. A signal may interrupt fsync, which is then repeated; on any
// other failure errno is left for the caller to turn into text.
bool SyncDescriptor(int fd) {
    int result = ::fsync(fd);
    while (result != 0 && errno == EINTR) result = ::fsync(fd);
    return result == 0;
}

// Shared by all folders of the process. Together with the process id it keeps temporary names
// apart, even when two threads create files at once.
std::atomic<unsigned> g_temporaryCount{0};

class PosixNewFile : public NewFile {
public:
    PosixNewFile(int folder, std::string name, std::string temporary, int fd)
        : folder_(folder), name_(std::move(name)), temporary_(std::move(temporary)), fd_(fd) {}
    // Before a successful rename this object owns the temporary name and takes it away again. fd_
    // is -1 once Commit has taken the descriptor over.
    ~PosixNewFile() override {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlinkat(folder_, temporary_.c_str(), 0);
    }

    bool Write(const char* data, size_t size) override {
        // write may take less than it was given: if 60 of 100 bytes go out, data moves on by 60
        // and the loop offers the remaining 40.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Fail();
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Only remembered here, because each later Write would set the file's time anew; Commit
    // applies it after the last one. Zero means that no time was asked for.
    void SetModified(int64_t ns) override { modifiedNs_ = ns; }

    bool Commit(std::string& why) override {
        if (modifiedNs_ != 0) {
            // UTIME_OMIT leaves the access time alone. For the modification time,
            // 1700000000500000000 ns splits into 1700000000 s and 500000000 ns.
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {static_cast<time_t>(modifiedNs_ / 1000000000), static_cast<long>(modifiedNs_ % 1000000000)}};
            ::futimens(fd_, times);
        }
        const int fd = fd_;
        // Cleared before the close, so that the destructor cannot close the same number again
        // after the system has given it to another file.
        fd_ = -1;
        // The content must reach the disk before the rename. In the other order a power cut could
        // leave the final name on an empty or partial file.
        const bool written = SyncDescriptor(fd);
        // Some file systems, NFS among them, report a failed write only at close, so this result
        // counts as well.
        const bool closed = ::close(fd) == 0;
        // The rename runs only if flush and close both succeeded, so a failed write leaves an
        // existing file under name_ untouched. renameat replaces that file in one step: a reader
        // finds the old content or the new, never a mixture.
        if (!written || !closed || ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
            Fail();
            why = error_;
            return false;
        }
        // Set right after the rename, since the temporary name no longer exists and the destructor
        // has nothing to remove.
        committed_ = true;
        // The rename is a change to the folder and needs its own flush. If this fails, Commit
        // returns false although the new content already stands under name_.
        if (!SyncDescriptor(folder_)) {
            why = Errno();
            return false;
        }
        return true;
    }

    std::string ErrorText() const override { return error_; }

private:
    bool Fail() {
        error_ = Errno();
        return false;
    }

    int folder_;
    std::string name_, temporary_;
    int fd_;
    int64_t modifiedNs_ = 0;
    bool committed_ = false;
    std::string error_;
};

class PosixOwnFolder : public OwnFolder {
public:
    PosixOwnFolder(std::string path, int fd, const struct stat& st, FolderUse use)
        : path_(std::move(path)), fd_(fd), st_(st), use_(use) {}
    ~PosixOwnFolder() override { ::close(fd_); }

    const std::string& Path() const override { return path_; }

    // Device and inode in hex: device 0x801 with inode 131074 gives "801-20002". Both come from
    // the time of opening, so the text stays the same even if the folder is renamed.
    std::string Identity() const override {
        char text[64];
        std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(st_.st_dev),
                      static_cast<unsigned long long>(st_.st_ino));
        return text;
    }

    // Looks the path up afresh and compares it with the folder held open. The held descriptor
    // keeps the inode in use, so its number cannot be given to a new folder meanwhile.
    bool InPlace(std::string& why) const override {
        struct stat now {};
        // The closing slash has to go: with it the lookup would follow a link that had taken the
        // folder's place, in spite of AT_SYMLINK_NOFOLLOW.
        const std::string bare = path_.size() > 1 ? path_.substr(0, path_.size() - 1) : path_;
        if (::fstatat(AT_FDCWD, bare.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "the folder " + path_ + " is gone (" + Errno() + ")";
            return false;
        }
        if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) {
            why = "the folder " + path_ + " was replaced (now " + (S_ISDIR(now.st_mode) ? "another folder" : KindText(now)) +
                  ") while the watcher held it";
            return false;
        }
        return true;
    }

    std::vector<FolderEntry> List() const override {
        std::vector<FolderEntry> entries;
        // Opening "." makes a new description with its own read position, so each listing starts
        // at the beginning. fdopendir takes this descriptor over and closedir closes it; fd_
        // itself stays open.
        const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return entries;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return entries;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // An entry that vanished since readdir named it is left out.
            if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back(EntryOf(name, st));
        }
        ::closedir(dir);
        return entries;
    }

    bool Look(const std::string& name, FolderEntry& entry) const override {
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        entry = EntryOf(name, st);
        return true;
    }

    bool MoveInto(const std::string& name, OwnFolder& to, const std::string& toName, bool& exists,
                  std::string& why) override {
        // The cast needs a folder made by this file's OpenOwnFolder; no other OwnFolder has this
        // descriptor.
        const int toFd = static_cast<PosixOwnFolder&>(to).fd_;
        exists = false;
        // RENAME_NOREPLACE makes the test for a taken name and the move one step, so a file that
        // turns up at the last moment is not overwritten.
        if (::renameat2(fd_, name.c_str(), toFd, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a new link fails when the name
            // is taken, and the old name goes only then.
            if (::linkat(fd_, name.c_str(), toFd, toName.c_str(), 0) == 0) {
                if (::unlinkat(fd_, name.c_str(), 0) == 0) return true;
            }
        }
        // errno is still that of the last call that failed, be it the rename or the fallback.
        // exists lets the caller tell a taken name from other failures.
        exists = errno == EEXIST;
        why = Errno();
        return false;
    }

    // MoveInto does not flush. For a move to outlast a power cut, both folders need this call.
    bool Sync() override { return SyncDescriptor(fd_); }

    ReadOutcome Read(const std::string& name, uint64_t maxBytes, const std::function<bool(const char*, size_t)>& sink,
                     FolderEntry& seen, std::string& why) override {
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = Errno();
            return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
        }
        // Never opened unless regular: opening a device or a FIFO may block
        // or act.
        if (!Acceptable(st, maxBytes, why)) return ReadOutcome::Refused;
        // The entry may have changed since the check above. O_NOFOLLOW rejects a link put there,
        // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOCTTY keeps a terminal from
        // becoming the controlling one.
        const int fd =
            ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            why = Errno();
            if (errno == ENOENT) return ReadOutcome::Missing;
            return errno == ELOOP ? (why = "a symbolic link", ReadOutcome::Refused) : ReadOutcome::Failed;
        }
        struct stat opened {};
        ReadOutcome outcome = ReadOutcome::Read;
        // These checks count for the file actually opened; the first ones only told what the name
        // stood for a moment earlier.
        if (::fstat(fd, &opened) != 0) {
            why = Errno();
            outcome = ReadOutcome::Failed;
        } else if (!Acceptable(opened, maxBytes, why)) {
            outcome = ReadOutcome::Refused;
        } else {
            seen = EntryOf(name, opened);
            // From here size counts the bytes read, not what stat reported, so that it matches
            // what the sink received when the read succeeds.
            seen.size = 0;
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = Errno();
                    outcome = ReadOutcome::Failed;
                    break;
                }
                if (n == 0) break;
                seen.size += static_cast<uint64_t>(n);
                if (seen.size > maxBytes) {  // it grew while being read
                    why = TooLarge(maxBytes);
                    outcome = ReadOutcome::Refused;
                    break;
                }
                // The sink may already have taken earlier pieces when a read ends as Failed or
                // Refused, so the caller must drop what it kept unless the outcome is Read.
                if (!sink(buffer, static_cast<size_t>(n))) {
                    why = "cannot keep its copy";
                    outcome = ReadOutcome::Failed;
                    break;
                }
            }
        }
        ::close(fd);
        return outcome;
    }

    std::unique_ptr<NewFile> Create(const std::string& name, std::string& why) override {
        // The temporary lies in the same folder as the final name, which keeps the rename within
        // one file system.
        const std::string temporary = ".tillwire-watch-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(g_temporaryCount.fetch_add(1)) + ".tmp";
        // 0666 is still narrowed by the process's umask; 0600 keeps other users out of private
        // files from the moment they exist.
        const mode_t mode = use_ == FolderUse::Private ? 0600 : 0666;
        // O_EXCL fails if the name is taken, so a leftover file is never written into.
        const int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            why = Errno();
            return nullptr;
        }
        return std::make_unique<PosixNewFile>(fd_, name, temporary, fd);
    }

    bool Remove(const std::string& name) override {
        // A file that is already gone counts as removed.
        return ::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
    }

    // Lent to LockInbox; the folder still owns and closes it.
    int Descriptor() const { return fd_; }

private:
    static std::string TooLarge(uint64_t maxBytes) {
        return "larger than the " + std::to_string(maxBytes / (1024 * 1024)) + " MiB the watcher takes (LargestFileMB)";
    }

    static bool Acceptable(const struct stat& st, uint64_t maxBytes, std::string& why) {
        if (!S_ISREG(st.st_mode)) {
            why = KindText(st);
            return false;
        }
        // A count of 0 is refused too: the file was deleted between its opening and the check on
        // the descriptor.
        if (st.st_nlink != 1) {
            why = "a file with " + std::to_string(st.st_nlink) +
                  " names (hard links): through another name it could change while it is printed";
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) > maxBytes) {
            why = TooLarge(maxBytes);
            return false;
        }
        return true;
    }

    std::string path_;
    int fd_;
    // Taken from the open descriptor and never refreshed. Device and inode stay valid; size and
    // times go stale.
    struct stat st_;
    FolderUse use_;
};

// The folder a path is in; empty at the top.
std::string Parent(const std::string& path) {
    // "/a/b" gives "/a", while "/a" gives an empty string, which OpenOwnFolder turns into "/"
    // before flushing.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

class PosixInboxLock : public FolderLock {
public:
    explicit PosixInboxLock(int fd) : fd_(fd) {}
    ~PosixInboxLock() override { ::close(fd_); }  // the lock goes with its descriptor

private:
    int fd_;
};

// Takes flock on a new open description of what fd names (a lock belongs
// to the description, so the folder's own descriptor stays free for its
// work). -1 with errno set when it cannot.
int LockedDescriptor(int folder, const char* name, int flags) {
    // O_CLOEXEC matters for the lock too: a program started by the watcher would otherwise inherit
    // the descriptor and keep the lock after the watcher ends. The mode 0600 applies only when
    // flags contain O_CREAT.
    const int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR) result = ::flock(fd, LOCK_EX | LOCK_NB);
    if (result != 0) {
        // close may change errno, and LockInbox decides by it whether the lock is busy or needs
        // the fallback.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// "process 1234" for the process that holds flock on the file fd names,
// from /proc/locks (the pid of the process that took the lock); empty when
// it cannot be told.
std::string LockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string();
    char file[64];
    // Same form as in /proc/locks: major and minor in hex, the inode in decimal. Device 8:1 with
    // inode 5678 gives "08:01:5678".
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"; "->" marks a waiter.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        // On a waiter's line the second field is "->", so it fails this test and only the holder
        // is reported.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> where) || where != file) continue;
        return "process " + pid;
    }
    return std::string();
}

}  // namespace

bool LookAt(const std::string& path, FolderEntry& entry) {
    // lstat would follow a link written with a closing slash, so the slashes go first; a lone "/"
    // stays. entry.name becomes this whole path, not just its last part.
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st {};
    if (::lstat(bare.c_str(), &st) != 0) return false;
    entry = EntryOf(bare, st);
    return true;
}

std::string ThisProcess() { return "process " + std::to_string(::getpid()); }

std::unique_ptr<FolderLock> LockInbox(OwnFolder& inbox, OwnFolder& mark, bool& busy, std::string& why) {
    busy = false;
    int fd = LockedDescriptor(static_cast<PosixOwnFolder&>(inbox).Descriptor(), ".", O_RDONLY | O_DIRECTORY);
    // EWOULDBLOCK is deliberately not in this list: if another process holds the folder's lock,
    // falling back to the file could let two watchers run at once.
    if (fd < 0 && (errno == EBADF || errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP)) {
        // NFS emulates flock with record locks, which a folder cannot take:
        // the lock is then a file in the watcher's private folder.
        fd = LockedDescriptor(static_cast<PosixOwnFolder&>(mark).Descriptor(), "lock", O_RDWR | O_CREAT);
    }
    if (fd < 0) {
        busy = errno == EWOULDBLOCK;
        why = busy ? "held by another process" : errno == ELOOP ? "its lock file is a symbolic link" : Errno();
        if (busy) {
            const std::string holder = LockHolder(static_cast<PosixOwnFolder&>(inbox).Descriptor());
            if (!holder.empty()) why = holder;
        }
        return nullptr;
    }
    return std::make_unique<PosixInboxLock>(fd);
}

std::unique_ptr<OwnFolder> OpenOwnFolder(const std::string& path, FolderUse use, bool ownedByUs, std::string& why) {
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    struct stat st {};
    if (::fstatat(AT_FDCWD, bare.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The folders above that are missing too: each new entry is flushed
        // into its parent, or a power cut could take a folder of copies
        // (and the batches in it) away again.
        std::vector<std::string> made{bare};
        for (std::string above = Parent(bare); !above.empty() && ::access(above.c_str(), F_OK) != 0;
             above = Parent(above)) {
            made.push_back(above);
        }
        if (!MakeFolders(bare, use == FolderUse::Shared)) {
            why = Errno();
            return nullptr;
        }
        for (const std::string& folder : made) {
            if (!SyncFolder(Parent(folder).empty() ? "/" : Parent(folder))) {
                why = "cannot flush the folder above " + folder + ": " + Errno();
                return nullptr;
            }
        }
    } else if (!S_ISDIR(st.st_mode)) {
        why = std::string("it is ") + KindText(st);
        return nullptr;
    }
    const int fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : errno == ENOTDIR ? "it is no folder" : Errno();
        return nullptr;
    }
    // Fills st for a folder just created, and for an existing one replaces what the path showed
    // with what was really opened. The owner check and the folder's identity rest on this.
    if (::fstat(fd, &st) != 0) {
        why = Errno();
        ::close(fd);
        return nullptr;
    }
    if (ownedByUs && st.st_uid != ::geteuid()) {
        why = "it belongs to " + UserName(st.st_uid) + ", not to " + UserName(::geteuid()) +
              ", the user the watcher runs as";
        ::close(fd);
        return nullptr;
    }
    // The closing slash is part of Path(), and InPlace counts on it when it cuts off the last
    // character.
    return std::make_unique<PosixOwnFolder>(bare + "/", fd, st, use);
}

}  // namespace tillwire::watch
