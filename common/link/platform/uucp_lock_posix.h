#pragma once
// UUCP lock files: how the programs that use a serial port the traditional
// way (minicom, cu, gpsd...) tell each other that a port is taken. The file
// LCK..<device name> in the lock folder holds its owner's PID in HDB format:
// ten characters, right-aligned, and a newline ("      1234\n").
#include <string>

namespace tillwire {

// A process that holds a port.
struct PortHolder {
    long pid = 0;
    std::string command;  // its name from /proc/PID/comm; empty when unreadable
};

// "PID 1234 (minicom)", or "PID 1234" when the name cannot be read.
std::string DescribeHolder(const PortHolder& holder);

// The name of process pid from /proc/PID/comm; empty when unreadable.
std::string ProcessName(long pid);

// The lock folder: /run/lock, else /var/lock, whichever exists; empty when
// neither does. The environment variable TILLWIRE_LOCK_DIR overrides it: a
// hook for tests (which must not touch the system's folder) and for
// packagers of systems that keep their locks elsewhere.
std::string UucpLockFolder();

// The lock file of a device, named after the device itself (symbolic links
// already followed, as other programs do): /run/lock/LCK..ttyUSB0. Empty
// when there is no lock folder.
std::string UucpLockPath(const std::string& resolvedDevice);

// What a lock file says, without changing anything: true when it names a
// live process (holder says which) or cannot be read (holder.pid 0); false
// when there is none or it is stale.
bool LockFileHeld(const std::string& lockPath, PortHolder& holder);

// Our lock on one device, kept until Release.
class UucpLock {
public:
    UucpLock() = default;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;
    ~UucpLock() { Release(); }

    // Honours another live process's lock (EBUSY; Holder() says who),
    // removes a stale one (a process that no longer exists, contents that
    // are no PID), then takes the lock when the folder lets us. Without a
    // writable lock folder the port is used without one: 0 all the same.
    int Take(const std::string& resolvedDevice);

    const PortHolder& Holder() const { return holder_; }
    const std::string& Path() const { return path_; }

    // Removes our lock file, if it still holds our PID.
    void Release();

private:
    std::string path_;
    bool held_ = false;
    PortHolder holder_;
};

}  // namespace tillwire
