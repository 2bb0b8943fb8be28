#pragma once
// What the Linux watcher needs of the system around it when it runs as a
// service: whether its standard error is the journal, the service manager's
// notifications, and why an address cannot be listened on.
#include <string>

namespace tillwire::watch {

// Whether standard error is the journal: systemd names the journal's stream
// in JOURNAL_STREAM (<device>:<inode>), which stays in the environment of
// programs started with another standard error, so the stream itself is
// compared.
bool StderrIsJournal();

// Tells the service manager the watcher's state ("READY=1", "STATUS=...",
// "RELOADING=1", "STOPPING=1"); nothing without one (no NOTIFY_SOCKET).
void NotifyServiceManager(const std::string& state);

// The service manager's clock, for RELOADING=1's MONOTONIC_USEC=.
std::string MonotonicUsec();

// Why host:port cannot be listened on, as the system says ("in use by
// tillwire-watch (process 812)", "Address family not supported by protocol");
// empty when the system lets it be listened on now.
std::string WhyCannotListen(const std::string& host, int port);

}  // namespace tillwire::watch
