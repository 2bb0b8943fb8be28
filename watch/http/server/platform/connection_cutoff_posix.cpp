// civetweb keeps each connection's socket to itself; the socket is the one of
// this process whose two ends are the server's port and the client's address.
#include "connection_cutoff.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tillwire::http {
namespace {

// Any family but IPv4 and IPv6, such as a Unix socket, gives -1, which is no real port.
int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// Compares as text, so numeric must be spelled the way inet_ntop writes it; another family leaves
// text empty.
bool SameHost(const sockaddr_storage& address, const std::string& numeric) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    }
    return numeric == text;
}

bool IsTheConnection(int fd, const ConnectionIdentity& who) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    // Fails for a descriptor that is no socket, and getpeername below fails for a listening one,
    // so both are passed over quietly.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return false;
    return PortOf(local) == who.serverPort && PortOf(peer) == who.peerPort && SameHost(peer, who.peerAddress);
}

}  // namespace

void ShutDownConnection(const ConnectionIdentity& who) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Passes over "." and "..", which are no numbers, and the descriptor of this listing
        // itself.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        if (IsTheConnection(static_cast<int>(fd), who)) {
            // Only the receiving side ends: a thread blocked reading there sees the end of the
            // stream, while the descriptor stays open for its owner to close.
            shutdown(static_cast<int>(fd), SHUT_RD);
            break;
        }
    }
    closedir(fds);
}

void SleepMs(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in pause, so the loop sleeps only the
    // rest.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace tillwire::http
