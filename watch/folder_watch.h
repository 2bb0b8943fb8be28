#pragma once
// What the watcher needs of the system beyond its folders (own_folder.h):
// whether another program still holds a file open, and a wait that ends when
// the folder changes.
// One backend per platform (platform/folder_watch_posix.cpp, _win32.cpp).
#include <cstdint>
#include <memory>
#include <string>

namespace tillwire::watch {

// False while another program holds the file open in a way that keeps
// others from opening it alone (Windows: without sharing); always true where
// the system has no such rule.
bool OpenableAlone(const std::string& path);

// Notices changes in one folder. Wait returns when something in the folder
// may have changed, when the time is up, or when a stop was requested; a
// folder the system cannot watch (a share) simply times out, and the caller
// looks again.
class FolderChanges {
public:
    virtual ~FolderChanges() = default;
    virtual void Wait(int timeoutMs) = 0;
};
std::unique_ptr<FolderChanges> WatchFolder(const std::string& folder);

// Ends the Wait in progress (or the next one) early, from any thread: the
// HTTP service queued a batch, which no folder change announces.
void WakeUp();

// Milliseconds of a steady clock.
int64_t NowMs();
// Sleeps, ending early on a stop request.
void Pause(int ms);

}  // namespace tillwire::watch
