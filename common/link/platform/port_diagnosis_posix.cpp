// Why a serial port cannot be opened, told the way a user can act on it: the
// device and where its links lead, the system's reason, and for a refused
// permission the device's owner, group and mode with the user's groups and
// the fix; for a missing device the serial devices there are; for a busy one
// who holds it.
#include "platform/port_diagnosis_posix.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/uucp_lock_posix.h"
#include "port_diagnosis.h"
#include "settings.h"

namespace tillwire {
namespace {

// How many processes or devices a line lists before it says how many more.
constexpr size_t kMostListed = 4;
constexpr size_t kMostDevices = 10;

// Tells the process folders of /proc ("1234") from its other entries ("self", "locks"). An empty
// text is refused up front, since the loop alone would let it pass.
bool AllDigits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// The part before the last slash: "/dev/ttyS0" gives "/dev", "/ttyS0" gives "/", and a bare
// "ttyS0" gives ".", so a slash and a name can be appended to the result.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "crw-rw----", as ls shows it.
std::string ModeText(mode_t mode) {
    std::string text = S_ISCHR(mode)    ? "c"
                       : S_ISBLK(mode)  ? "b"
                       : S_ISDIR(mode)  ? "d"
                       : S_ISLNK(mode)  ? "l"
                       : S_ISFIFO(mode) ? "p"
                       : S_ISSOCK(mode) ? "s"
                                        : "-";
    const char letters[] = "rwxrwxrwx";
    // Bit 0 tests 0400, the owner's read, and bit 8 tests 0001, the others' execute, in step with
    // the letters: mode 0660 gives "rw-rw----".
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400u >> bit)) ? letters[bit] : '-';
    return text;
}

// An id without an entry in the user database still gives something to show, such as "uid 1234".
// The name is copied at once because getpwuid may reuse its storage on the next call.
std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry ? std::string(entry->gr_name) : "gid " + std::to_string(gid);
}

// The groups this process runs with.
std::vector<gid_t> OurGroups() {
    std::vector<gid_t> groups;
    // A size of 0 asks only for the count; the second call fills the list. If that one fails, the
    // list is emptied rather than left with made-up zeros, which would read as root's group.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        groups.resize(size_t(count));
        const int got = getgroups(count, groups.data());
        groups.resize(got > 0 ? size_t(got) : 0);
    }
    // POSIX leaves open whether getgroups reports the effective group, so it is put in front when
    // absent.
    const gid_t primary = getegid();
    if (std::find(groups.begin(), groups.end(), primary) == groups.end()) groups.insert(groups.begin(), primary);
    return groups;
}

// Whether the user belongs to group gid by the group file, whatever this
// login's groups say.
bool ListedInGroup(const std::string& user, gid_t gid) {
    // A user's primary group stands in the password entry and is often absent from the group's
    // member list, so both places are looked at.
    if (const passwd* entry = getpwnam(user.c_str())) {
        if (entry->pw_gid == gid) return true;
    }
    const group* entry = getgrgid(gid);
    if (!entry) return false;
    for (char** member = entry->gr_mem; member && *member; ++member) {
        if (user == *member) return true;
    }
    return false;
}

void AddPermissionLines(const std::string& device, const std::string& resolved, std::vector<std::string>& lines) {
    struct stat st {};
    // stat needs no permission on the device itself, only the right to pass through the folders
    // before it. So a refusal here concerns the path, and there is no owner or mode to show.
    if (stat(device.c_str(), &st) != 0) {
        lines.push_back("a folder on the way to " + resolved + " may not be entered by this user");
        return;
    }
    const std::string groupName = GroupName(st.st_gid);
    lines.push_back(resolved + ": " + ModeText(st.st_mode) + " " + UserName(st.st_uid) + " " + groupName);
    const std::string user = UserName(geteuid());
    const std::vector<gid_t> groups = OurGroups();
    std::string names;
    for (const gid_t gid : groups) names += (names.empty() ? "" : ", ") + GroupName(gid);
    lines.push_back("user " + user + ", groups: " + names);

    // A serial port is opened for both reading and writing, so one of the two bits is not enough:
    // with mode 0640 joining the group would not help. Group 0 is root's, and joining it is not
    // offered as a fix either. Both cases lead to the advice to change the device's group and
    // mode.
    const bool groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    const bool inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    if (!groupMayUse || st.st_gid == 0) {
        lines.push_back("fix: have the device given to a group such as dialout with mode 0660 (a udev rule),");
        lines.push_back("then add the user to that group and log in again");
    } else if (!inGroup && ListedInGroup(user, st.st_gid)) {
        // A process gets its groups at login. The group database already names the user but this
        // process lacks the group, so adding the user again would change nothing.
        lines.push_back("the user was added to group " + groupName + " after this login");
        lines.push_back("fix: log in again");
    } else if (!inGroup) {
        lines.push_back("fix: add the user to group " + groupName + ", then log in again");
    } else {
        lines.push_back("the user is in group " + groupName + ": an ACL or a security module refuses it");
    }
}

// Lists the names under by-id first, each with the device it leads to, then the ttyUSB and ttyACM
// nodes that no such name led to. A folder that cannot be opened is passed over.
void AddSerialDevices(std::vector<std::string>& lines) {
    std::vector<std::string> found;
    std::set<std::string> shown;
    const std::string byId = "/dev/serial/by-id";
    if (DIR* folder = opendir(byId.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = byId + "/" + name;
            const std::string target = ResolveDevicePath(path);
            // Remembers the device behind the link, so that /dev/ttyUSB0 is not listed a second
            // time by the scan of /dev below.
            shown.insert(target);
            found.push_back("  " + path + (target != path ? " -> " + target : ""));
        }
    }
    if (DIR* folder = opendir("/dev")) {
        std::vector<std::string> names;
        while (const dirent* entry = readdir(folder)) {
            if (std::strncmp(entry->d_name, "ttyUSB", 6) == 0 || std::strncmp(entry->d_name, "ttyACM", 6) == 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(folder);
        // readdir gives names in no set order; sorting keeps the list the same from one call to
        // the next.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!shown.count("/dev/" + name)) found.push_back("  /dev/" + name);
        }
    }
    if (found.empty()) {
        lines.push_back("no USB serial devices found");
        return;
    }
    lines.push_back("serial devices present:");
    // With 13 devices found, ten are listed and the last line says "and 3 more".
    for (size_t i = 0; i < found.size() && i < kMostDevices; ++i) lines.push_back(found[i]);
    if (found.size() > kMostDevices) lines.push_back("  and " + std::to_string(found.size() - kMostDevices) + " more");
}

std::string HolderText(long pid) {
    PortHolder holder;
    holder.pid = pid;
    holder.command = ProcessName(pid);
    return DescribeHolder(holder);
}

}  // namespace

std::string ResolveDevicePath(const std::string& device) {
    // Given a null buffer, realpath allocates the result, which must be freed here. It fails when
    // a part of the path does not exist, and the loop below takes over.
    if (char* real = realpath(device.c_str(), nullptr)) {
        std::string resolved(real);
        std::free(real);
        return resolved;
    }
    // A link that leads nowhere: follow it by hand as far as it goes.
    std::string path = device;
    // The limit ends the walk when links lead round in a circle.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        // readlink cuts a long target short without an error, so a full buffer may hold only part
        // of it and is not followed. It adds no terminating zero either, hence the explicit length
        // below.
        if (length <= 0 || size_t(length) >= sizeof target) break;
        std::string next(target, size_t(length));
        // A relative target counts from the link's own folder: "../../ttyUSB0" in
        // /dev/serial/by-id becomes "/dev/serial/by-id/../../ttyUSB0". The dots stay in the path.
        if (next[0] != '/') next = FolderOf(path) + "/" + next;
        path = next;
    }
    return path;
}

std::string FlockHolderLine(const std::string& resolved, std::string* holder) {
    struct stat device {};
    if (stat(resolved.c_str(), &device) != 0) return std::string();
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return std::string();
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; waiters have "->".
    char line[512];
    long found = 0;
    while (found == 0 && std::fgets(line, sizeof line, locks)) {
        if (std::strstr(line, "->")) continue;
        char kind[16] = {};
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long inode = 0;
        // The starred fields are skipped and do not count, so a full match is 5. The device
        // numbers are hexadecimal and the inode decimal: "00:05:123" gives 0, 5 and 123.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &devMajor, &devMinor, &inode) != 5) {
            continue;
        }
        // The lock belongs to the file node, so it is matched by the filesystem's device number
        // and the inode (st_dev, st_ino), not by st_rdev as in OpenHoldersLine.
        if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && devMajor == major(device.st_dev) &&
            devMinor == minor(device.st_dev) && inode == device.st_ino) {
            found = pid;
        }
    }
    std::fclose(locks);
    if (found == 0) return std::string();
    const std::string who = HolderText(found);
    // Set only when a holder was found; otherwise the caller's string keeps its value.
    if (holder) *holder = who;
    return "in use by " + who;
}

std::string OpenHoldersLine(const std::string& resolved, std::string* holder) {
    struct stat device {};
    if (stat(resolved.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return std::string();
    DIR* proc = opendir("/proc");
    if (!proc) return std::string();
    std::vector<long> pids;
    while (const dirent* process = readdir(proc)) {
        if (!AllDigits(process->d_name)) continue;
        DIR* fds = opendir(("/proc/" + std::string(process->d_name) + "/fd").c_str());
        if (!fds) continue;  // another user's process: not ours to look into
        while (const dirent* fd = readdir(fds)) {
            struct stat opened {};
            // With flags 0 the entry's link is followed, so this looks at the opened file itself.
            // Comparing st_rdev finds the device even when it was opened through another node or
            // name.
            if (fd->d_name[0] != '.' && fstatat(dirfd(fds), fd->d_name, &opened, 0) == 0 && S_ISCHR(opened.st_mode) &&
                opened.st_rdev == device.st_rdev) {
                pids.push_back(std::strtol(process->d_name, nullptr, 10));
                // One match is enough: a process with the port open twice is still listed once.
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    if (pids.empty()) return std::string();
    std::sort(pids.begin(), pids.end());
    std::string who;
    // Six processes give four descriptions and then "and 2 more".
    for (size_t i = 0; i < pids.size() && i < kMostListed; ++i) who += (i ? ", " : "") + HolderText(pids[i]);
    if (pids.size() > kMostListed) who += " and " + std::to_string(pids.size() - kMostListed) + " more";
    if (holder) *holder = who;
    return "open in " + who;
}

std::string LockHolderLine(const PortHolder& holder, const std::string& lockPath) {
    // LockFileHeld reports a lock as held with pid 0 when it got no PID from the file, so there is
    // no process to describe.
    if (holder.pid == 0) return "locked: lock file " + lockPath + " cannot be read";
    return "in use by " + DescribeHolder(holder) + ", lock file " + lockPath;
}

// The device and the system's reason come first for any error; the switch then adds what belongs
// to that error. An error without a case keeps just those two lines.
std::vector<std::string> OpenFailureLines(const std::string& device, const std::string& resolved, int error,
                                          const std::string& busyLine) {
    std::vector<std::string> lines;
    lines.push_back("device: " + device + (resolved != device ? " -> " + resolved : ""));
    lines.push_back(std::string("reason: ") + std::strerror(error));
    switch (error) {
        case EACCES:
        case EPERM:
            AddPermissionLines(device, resolved, lines);
            break;
        case ENOENT:
            AddSerialDevices(lines);
            break;
        case EBUSY:
            lines.push_back(busyLine.empty() ? "in use by another program (which one could not be found)" : busyLine);
            break;
        case ENXIO:
        case ENODEV:
            lines.push_back("no device answers behind this name (unplugged, or a port without hardware)");
            break;
        default:
            break;
    }
    return lines;
}

std::string LinesAsText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// Works without opening the port: stat tells whether it exists, access whether it may be used, and
// the lock file or /proc/locks who holds it. The why lines stay empty when none of these finds an
// obstacle.
PortDiagnosis DiagnosePort(const std::string& portName) {
    PortDiagnosis diagnosis;
    diagnosis.device = PortDevicePath(portName);
    diagnosis.resolved = ResolveDevicePath(diagnosis.device);
    int error = 0;
    struct stat st {};
    diagnosis.exists = stat(diagnosis.device.c_str(), &st) == 0;
    if (!diagnosis.exists) {
        // errno has to be saved before any further call can overwrite it.
        error = errno;
    } else {
        diagnosis.mayOpen = access(diagnosis.device.c_str(), R_OK | W_OK) == 0;
        if (!diagnosis.mayOpen) error = errno;
    }
    std::string busyLine;
    if (diagnosis.exists) {
        const std::string lockPath = UucpLockPath(diagnosis.resolved);
        PortHolder locker;
        // A lock file that counts as held settles the question; flocks are looked up only without
        // one. An empty lockPath, when there is no lock folder, counts as not held.
        if (LockFileHeld(lockPath, locker)) {
            busyLine = LockHolderLine(locker, lockPath);
            diagnosis.holder = locker.pid ? DescribeHolder(locker) : "lock file " + lockPath;
        } else {
            busyLine = FlockHolderLine(diagnosis.resolved, &diagnosis.holder);
        }
    }
    // A missing device or a refused permission goes before a busy port in the explanation, though
    // the holder stays filled in.
    if (error != 0) {
        diagnosis.why = OpenFailureLines(diagnosis.device, diagnosis.resolved, error);
    } else if (!busyLine.empty()) {
        // No call has failed here, so EBUSY is passed in to give the reason line its text and to
        // select the case that shows busyLine.
        diagnosis.why = OpenFailureLines(diagnosis.device, diagnosis.resolved, EBUSY, busyLine);
    }
    return diagnosis;
}

}  // namespace tillwire
