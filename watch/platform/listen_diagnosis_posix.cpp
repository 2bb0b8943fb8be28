// Why an address cannot be listened on, in the system's words, and which
// program holds a port that is taken: its listening socket's inode in
// /proc/net/tcp (or tcp6), found among the open files of /proc/<pid>/fd.
// Another user's processes cannot be looked into: then it is "another
// program".
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "service_posix.h"

namespace tillwire::watch {

namespace {

constexpr char kListenState[] = "0A";

// Inodes of the sockets that listen on port, from a /proc/net/tcp table.
void ListenersOn(const char* table, int port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != kListenState) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") inodes.insert(inode);
    }
}

// "name (process pid)" of a process that holds one of these sockets.
std::string HolderOf(const std::set<std::string>& inodes) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::string();
    std::string found;
    while (found.empty()) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (fds == nullptr) continue;  // another user's: not ours to see
        while (const dirent* fd = ::readdir(fds)) {
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            const std::string text(target, static_cast<size_t>(length));
            if (text.compare(0, 8, "socket:[") != 0 || inodes.count(text.substr(8, text.size() - 9)) == 0) continue;
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            found = (name.empty() ? "a program" : name) + " (process " + pid + ")";
            break;
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return found;
}

}  // namespace

std::string WhyCannotListen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::string();
    }
    std::string why;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        why = std::string("no socket of its kind can be made: ") + std::strerror(errno);
    } else {
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the server binds
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
            const int error = errno;
            if (error == EADDRINUSE) {
                std::set<std::string> inodes;
                ListenersOn("/proc/net/tcp", port, inodes);
                ListenersOn("/proc/net/tcp6", port, inodes);
                const std::string holder = HolderOf(inodes);
                why = "in use by " + (holder.empty() ? std::string("another program") : holder);
            } else {
                why = std::strerror(error);
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return why;
}

}  // namespace tillwire::watch
