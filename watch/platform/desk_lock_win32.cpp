// The desk's lock on Windows (XP and later): a critical section.
#include <windows.h>

#include "desk_lock.h"

namespace tillwire::watch {

struct DeskLock::Held {
    CRITICAL_SECTION section;
};

DeskLock::DeskLock() : held_(new Held) { InitializeCriticalSection(&held_->section); }
DeskLock::~DeskLock() {
    DeleteCriticalSection(&held_->section);
    delete held_;
}
void DeskLock::Lock() { EnterCriticalSection(&held_->section); }
void DeskLock::Unlock() { LeaveCriticalSection(&held_->section); }

}  // namespace tillwire::watch
