#pragma once
// The facts behind a serial port that cannot be opened, shared by the POSIX
// serial backend (OpenFailureDetail) and DiagnosePort.
#include <string>
#include <vector>

namespace tillwire {

// The device a path names, symbolic links followed (/dev/serial/by-id/... to
// /dev/ttyUSB0). A link that leads nowhere gives the last path it names; a
// path without links comes back as it is.
std::string ResolveDevicePath(const std::string& device);

// Who has the device: the holder of a flock on it (/proc/locks), else the
// processes that have it open (/proc/*/fd, as far as we may read them). One
// line to show, empty when none is found.
std::string FlockHolderLine(const std::string& resolved, std::string* holder = nullptr);
std::string OpenHoldersLine(const std::string& resolved, std::string* holder = nullptr);

// The line for a live UUCP lock (holder.pid 0: a lock file we cannot read).
struct PortHolder;
std::string LockHolderLine(const PortHolder& holder, const std::string& lockPath);

// Why device (resolved: where its links lead) cannot be opened with the OS
// error `error`, a short line a fact: the device, the system's reason, and
// what belongs to that reason (owner, group and mode, the user's groups and
// the fix; the serial devices there are; who holds it: busyLine).
std::vector<std::string> OpenFailureLines(const std::string& device, const std::string& resolved, int error,
                                          const std::string& busyLine = std::string());

// The lines as one text, a line each.
std::string LinesAsText(const std::vector<std::string>& lines);

}  // namespace tillwire
