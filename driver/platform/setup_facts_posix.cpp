// What the review of a set-up asks of a POSIX system: entries, rights,
// users and groups, whether an address is free and who holds it. Nothing
// here makes, locks or writes a file; the only thing opened for more than a
// look is a socket, bound and closed at once, and a connection to the
// address's holder that asks GET /v1/status.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "setup_review.h"

namespace tillwire {

namespace {

// Gives the number as text when the account has no entry or the lookup fails: uid 1050 without an
// entry becomes "1050". The name found points into buffer, so it is copied into the result before
// buffer goes.
std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// Works as UserName does. A group whose record, member list included, does not fit the buffer also
// comes back as its number.
std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

// Drops trailing separators but keeps a lone "/": "/srv/in//" becomes "/srv/in". lstat follows a
// link whose name ends in a slash, so without this Look would report the folder behind the link
// instead of the link.
std::string Bare(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// One socket address of host:port for a listener, as the watcher's server
// resolves it.
bool AddressOf(const std::string& host, int port, sockaddr_storage& address, socklen_t& size, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int failed = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (failed != 0 || !found) {
        why = std::string("the name cannot be resolved: ") + gai_strerror(failed);
        return false;
    }
    // Only the first result is used. It is copied out because freeaddrinfo releases the whole
    // list.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    size = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// The inode of the socket listening on the port, from /proc/net/tcp and tcp6.
unsigned long ListeningInode(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // "  0: 0100007F:20DB 00000000:0000 0A ... uid timeout inode"
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            const size_t colon = local.rfind(':');
            // 0A is the listening state; connections accepted on the same local port stand in the
            // table too and must not be taken for the listener. The port is the hexadecimal part
            // after the last colon: 20DB is 8411.
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return inode;
        }
    }
    return 0;
}

// The process that has the socket open, where this user may see it (every
// process's for root, its own otherwise).
int SocketHolder(unsigned long inode) {
    // 0 means that no listener was found, and it is passed on as "no holder known".
    if (inode == 0) return 0;
    // Each entry of /proc/PID/fd is a link, and for a socket its target reads "socket:[inode]", so
    // comparing the text is enough to match it.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (!processes) return 0;
    int holder = 0;
    while (const dirent* process = readdir(processes)) {
        const int pid = std::atoi(process->d_name);
        // Entries of /proc that are not processes, such as "self" or "net", give 0 here.
        if (pid <= 0) continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* folder = opendir(fds.c_str());
        // Another user's process, or one that has just ended, cannot be opened; the search goes on
        // with the next.
        if (!folder) continue;
        while (const dirent* fd = readdir(folder)) {
            char target[64] = {};
            // readlinkat adds no terminating zero, so the comparison takes exactly the bytes it
            // reports. For "." and ".." it fails, which skips them.
            const ssize_t got = readlinkat(dirfd(folder), fd->d_name, target, sizeof target - 1);
            if (got > 0 && wanted == std::string(target, size_t(got))) {
                holder = pid;
                break;
            }
        }
        closedir(folder);
        if (holder) break;
    }
    closedir(processes);
    return holder;
}

std::string ProgramName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Asks GET /v1/status at the address, within about two seconds: whether
// the answer names the watcher.
bool AnswersAsWatcher(const sockaddr_storage& address, socklen_t size, const std::string& hostHeader) {
    // Non-blocking, so that connecting and receiving can be bounded by the poll in wait instead of
    // hanging on a holder that never answers.
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // One deadline for the whole exchange: connecting and each read draw on the same two seconds,
    // so a holder that sends a byte at a time cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto wait = [&](short events) {
        for (;;) {
            // Worked out afresh on each turn, so a signal that interrupts poll does not start the
            // wait over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, events, 0};
            const int ready = poll(&p, 1, int(left.count()));
            if (ready > 0) return true;
            if (ready == 0 || errno != EINTR) return false;
        }
    };
    bool watcher = false;
    // A non-blocking connect normally reports EINPROGRESS; the socket turns writable once the
    // attempt has ended, well or badly.
    if ((connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) &&
        wait(POLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        // Tells how the connect ended, since poll also returns for a refused connection.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        const std::string request =
            "GET /v1/status HTTP/1.0\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection the holder has already closed into an error return;
        // otherwise SIGPIPE would end this process. A request sent only in part counts as no
        // answer.
        if (error == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            std::string answer;
            char buffer[4096];
            // HTTP/1.0 with "Connection: close" lets the end of the connection mark the end of the
            // answer, so no length is parsed. Reading also stops at the deadline or once 64 KiB
            // have come, and what has arrived by then is still searched.
            while (answer.size() < 65536 && wait(POLLIN)) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                answer.append(buffer, size_t(got));
            }
            // Matched as plain text, so the status answer must keep this exact spelling, with no
            // space after the colon.
            watcher = answer.find("\"program\":\"tillwire-watch\"") != std::string::npos;
        }
    }
    close(fd);
    return watcher;
}

// "process 1234" of /proc/locks for a flock on the file at path.
int FlockHolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    char file[64];
    // Built the way /proc/locks writes a file: device numbers in hexadecimal, inode in decimal.
    // Inode 5678 on device 8:1 gives "08:01:5678".
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        // A process still waiting for a lock is listed with "->" in place of the kind, so it is
        // passed over and only a holder is returned.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> where) || where != file) continue;
        return std::atoi(pid.c_str());
    }
    return 0;
}

// Keeps no state: each method asks the system anew, so two answers can differ if something changes
// in between.
class PosixSetupFacts : public SetupFacts {
public:
    Entry Look(const std::string& path) const override {
        Entry e;
        struct stat st {};
        // lstat describes a link itself, not its target. If the entry cannot be looked at, e goes
        // back with its defaults.
        if (lstat(Bare(path).c_str(), &st) != 0) return e;
        e.kind = S_ISLNK(st.st_mode)  ? Entry::Kind::Link
                 : S_ISDIR(st.st_mode) ? Entry::Kind::Folder
                 : S_ISREG(st.st_mode) ? Entry::Kind::File
                                       : Entry::Kind::Other;
        e.owner = UserName(st.st_uid);
        e.group = GroupName(st.st_gid);
        // Drops the file type bits and keeps the permissions with setuid, setgid and sticky:
        // 0100644 becomes 0644.
        e.mode = unsigned(st.st_mode) & 07777u;
        return e;
    }

    std::string WhyNotWritable(const std::string& path, const std::string&) const override {
        const Entry e = Look(path);
        // Making an entry in a folder takes write and search rights; other entries must be
        // readable and writable. An empty result means that the rights are there.
        const int wanted = e.kind == Entry::Kind::Folder ? W_OK | X_OK : R_OK | W_OK;
        // The effective user's rights, as a run of this process would meet them.
        if (faccessat(AT_FDCWD, Bare(path).c_str(), wanted, AT_EACCESS) == 0) return std::string();
        return std::strerror(errno);
    }

    std::vector<std::string> Names(const std::string& folder) const override {
        std::vector<std::string> names;
        DIR* d = opendir(Bare(folder).c_str());
        // A folder that cannot be opened gives the same empty list as an empty one. The names come
        // in the system's order, unsorted.
        if (!d) return names;
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        return names;
    }

    bool Root() const override { return geteuid() == 0; }
    std::string ThisUser() const override { return UserName(geteuid()); }
    int ThisProcess() const override { return int(getpid()); }

    std::optional<std::vector<std::string>> GroupsOf(const std::string& user) const override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // Nothing means an unknown user or a failed lookup, as distinct from a list of groups.
        if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        std::vector<gid_t> ids(64);
        int count = int(ids.size());
        // When the array is too small, the call fails and puts the number needed in count: with 70
        // groups the first call gives 70, and the second fills the enlarged array. The list
        // includes the user's primary group.
        if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) < 0) {
            ids.resize(size_t(count));
            getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count);
        }
        std::vector<std::string> names;
        for (int i = 0; i < count && size_t(i) < ids.size(); ++i) names.push_back(GroupName(ids[size_t(i)]));
        return names;
    }

    Listener Listen(const std::string& host, int port) const override {
        Listener l;
        sockaddr_storage address{};
        socklen_t size = 0;
        if (!AddressOf(host, port, address, size, l.why)) return l;
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            l.why = std::string("no socket: ") + std::strerror(errno);
            return l;
        }
        // As a server binds: a connection of an earlier listener still
        // closing does not count as taken.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), size);
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(fd);
        if (bound == 0) {
            l.state = Listener::State::Free;
            return l;
        }
        // Any other failure, such as a port reserved for root, says nothing about a holder, so
        // only the reason is filled in.
        if (error != EADDRINUSE) {
            l.why = std::string("this user cannot listen there: ") + std::strerror(error);
            return l;
        }
        l.state = Listener::State::Taken;
        // Stays 0 when the holder belongs to a user whose processes cannot be read here; the
        // address still counts as taken.
        l.holder = SocketHolder(ListeningInode(port));
        if (l.holder) l.holderName = ProgramName(l.holder);
        // An IPv6 address needs brackets to keep its colons apart from the port's: "[::1]:8411".
        const std::string hostHeader = (address.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        l.answersAsWatcher = AnswersAsWatcher(address, size, hostHeader);
        return l;
    }

    int FolderLockHolder(const std::string& folder) const override {
        // On the folder itself; on a share that cannot lock a folder, the
        // file "lock" in the watcher's own folder in it.
        const int holder = FlockHolder(Bare(folder));
        return holder ? holder : FlockHolder(Bare(folder) + "/.tillwire-watch/lock");
    }
};

}  // namespace

std::unique_ptr<SetupFacts> SystemSetupFacts() { return std::make_unique<PosixSetupFacts>(); }

}  // namespace tillwire
