// The desk's lock on Linux: a standard mutex.
#include <mutex>

#include "desk_lock.h"

namespace tillwire::watch {

struct DeskLock::Held {
    std::mutex mutex;
};

DeskLock::DeskLock() : held_(new Held) {}
DeskLock::~DeskLock() { delete held_; }
void DeskLock::Lock() { held_->mutex.lock(); }
void DeskLock::Unlock() { held_->mutex.unlock(); }

}  // namespace tillwire::watch
