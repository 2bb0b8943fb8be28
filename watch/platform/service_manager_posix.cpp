// The service manager's notifications, through libsystemd: a datagram to
// NOTIFY_SOCKET, which sd_notify leaves alone when it is not set.
#include <systemd/sd-daemon.h>
#include <time.h>

#include "service_posix.h"

namespace tillwire::watch {

void NotifyServiceManager(const std::string& state) { (void)sd_notify(0, state.c_str()); }

std::string MonotonicUsec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace tillwire::watch
