// Line records on POSIX: one file per device in the machine-wide lock
// folder, beside the UUCP locks of the same devices (see line_records.h).
//
// That folder is shared by every user and sticky (/run/lock is drwxrwxrwt):
// only a file's owner may rename over it or remove it. So that a run by any
// user who may drive the device can always mark the line as held, a record
// is made readable and writable by all (0666), and one that belongs to
// another user is rewritten in place. A rewrite cut off half-way reads as
// damaged, which is never believed: the next run then waits for a quiet line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ecr_exchange.h"
#include "line_records.h"
#include "platform/port_diagnosis_posix.h"
#include "platform/uucp_lock_posix.h"
#include "settings.h"

namespace tillwire {

namespace {

// Larger than any record: a bigger file is not one.
constexpr off_t kLargestRecord = 4096;

std::string ErrorText(int error) { return std::strerror(error); }

// Whether this process has the character device `device` open: the record
// is kept only for the device the run's port really is (a test's fake port
// has none, and must leave the machine's records alone).
bool HeldOpen(dev_t device) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool held = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
            held = true;
            break;
        }
    }
    closedir(fds);
    return held;
}

std::string KindOf(mode_t mode, nlink_t links) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (!S_ISREG(mode)) return "a special file";
    return links != 1 ? "a file with " + std::to_string(links) + " names" : "a file";
}

bool WriteAll(int fd, const Bytes& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, off_t(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += size_t(wrote);
    }
    return true;
}

// A new file beside the record, renamed over it. False with errno set.
bool ReplaceByRename(const std::string& path, const Bytes& text) {
    const std::string temporary = path + "." + std::to_string(long(getpid())) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0) {
        // Left by a run of ours that was killed under the same process id.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return false;
    // Not narrowed by the umask: another user's run must rewrite it.
    bool written = fchmod(fd, 0666) == 0 && WriteAll(fd, text);
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (written) error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

// Rewrites the record where it is (another user's, in a sticky folder).
bool RewriteInPlace(const std::string& path, const Bytes& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool done = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (!done) errno = EINVAL;
    done = done && WriteAll(fd, text) && ftruncate(fd, off_t(text.size())) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return done;
}

}  // namespace

std::unique_ptr<LineRecordFile> LineRecordFile::ForPort(const std::string& portName, std::string& why) {
    return ForDevice(PortDevicePath(portName), UucpLockFolder(), why);
}

std::unique_ptr<LineRecordFile> LineRecordFile::ForDevice(const std::string& devicePath, const std::string& folder,
                                                          std::string& why) {
    const std::string resolved = ResolveDevicePath(devicePath);
    struct stat st {};
    if (stat(resolved.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !HeldOpen(st.st_rdev)) {
        why = devicePath + " is no device this run holds open";
        return nullptr;
    }
    if (folder.empty()) {
        why = "there is no lock folder (/run/lock, /var/lock) to keep it in";
        return nullptr;
    }
    const std::string major = std::to_string(major(st.st_rdev));
    const std::string minor = std::to_string(minor(st.st_rdev));
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + "tillwire-line." + major + "." + minor;
    return std::unique_ptr<LineRecordFile>(new LineRecordFile(major + ":" + minor, path));
}

RecordRead LineRecordFile::Read(LineRecord& record) const {
    const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RecordRead::Missing : RecordRead::Damaged;
    struct stat st {};
    Bytes text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= kLargestRecord;
    if (ok) {
        text.resize(size_t(st.st_size));
        ssize_t got;
        do {
            got = pread(fd, text.data(), text.size(), 0);
        } while (got < 0 && errno == EINTR);
        ok = got == st.st_size;
    }
    close(fd);
    return ok ? ParseLineRecord(text, record) : RecordRead::Damaged;
}

bool LineRecordFile::Write(const LineRecord& record, std::string& why, std::string& notice) const {
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        // Never written through: a link would carry the record elsewhere,
        // a second name would let us overwrite someone's file.
        const std::string kind = KindOf(st.st_mode, st.st_nlink);
        if ((S_ISDIR(st.st_mode) ? rmdir(path_.c_str()) : unlink(path_.c_str())) != 0) {
            why = kind + " is at " + path_ + " and cannot be removed: " + ErrorText(errno);
            return false;
        }
        notice = kind + " was found at " + path_ + ", where the line record belongs, and removed";
    }
    const Bytes text = record.Text();
    if (ReplaceByRename(path_, text)) return true;
    const int renameError = errno;
    if (RewriteInPlace(path_, text)) return true;
    why = "cannot write " + path_ + ": " + ErrorText(errno == ENOENT ? renameError : errno);
    return false;
}

bool LineRecordFile::Remove(std::string& why) const {
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;
    if ((S_ISDIR(st.st_mode) ? rmdir(path_.c_str()) : unlink(path_.c_str())) == 0 || errno == ENOENT) return true;
    why = "cannot remove " + path_ + ": " + ErrorText(errno);
    return false;
}

MachineNow MachineClockNow() {
    MachineNow now;
    // A new identity at every start of the system.
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[64] = {};
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got > 0) now.boot.assign(text, size_t(got));
        while (!now.boot.empty() && (now.boot.back() == '\n' || now.boot.back() == ' ')) now.boot.pop_back();
    }
    // The link's clock counts from the system's start.
    now.clockMs = LinkClockMs();
    now.uptimeMs = now.clockMs;
    return now;
}

}  // namespace tillwire
