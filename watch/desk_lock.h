#pragma once
// A plain lock for what the watcher's loop and the HTTP service's threads
// share. The shipped Windows build has no std::mutex (its compiler's thread
// model), so each platform gives its own (platform/desk_lock_*.cpp).
namespace tillwire::watch {

class DeskLock {
public:
    DeskLock();
    ~DeskLock();
    DeskLock(const DeskLock&) = delete;
    DeskLock& operator=(const DeskLock&) = delete;
    void Lock();
    void Unlock();

private:
    struct Held;
    Held* held_;
};

// Holds a DeskLock for a scope.
class DeskGuard {
public:
    explicit DeskGuard(DeskLock& lock) : lock_(lock) { lock_.Lock(); }
    ~DeskGuard() { lock_.Unlock(); }
    DeskGuard(const DeskGuard&) = delete;
    DeskGuard& operator=(const DeskGuard&) = delete;

private:
    DeskLock& lock_;
};

}  // namespace tillwire::watch
