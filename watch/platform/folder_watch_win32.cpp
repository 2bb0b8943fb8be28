// The watcher's folder services on Windows (XP and later): the sharing
// test, change notifications and a tick clock.
#include <windows.h>

#include "folder_watch.h"
#include "sliced_wait.h"

namespace tillwire::watch {

bool OpenableAlone(const std::string& path) {
    // Opening without sharing fails while any other handle has the file
    // open for reading or writing: the shop's program is still writing it,
    // or a virus scanner is reading it. Any other failure is for the claim
    // and the run to meet and report.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION;
    }
    CloseHandle(file);
    return true;
}

namespace {

// An event a wait also watches: WakeUp sets it. Made once, never closed:
// other threads may still set it while the process ends.
HANDLE WakeEvent() {
    static const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event;
}

class NotificationChanges : public FolderChanges {
public:
    explicit NotificationChanges(const std::string& folder)
        : change_(FindFirstChangeNotificationA(
              folder.c_str(), FALSE,
              FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) {}
    ~NotificationChanges() override { Close(); }
    NotificationChanges(const NotificationChanges&) = delete;
    NotificationChanges& operator=(const NotificationChanges&) = delete;

    void Wait(int timeoutMs) override {
        WaitInSlices(timeoutMs, [this](int slice) {
            HANDLE handles[2] = {WakeEvent(), change_};
            const DWORD count = change_ == INVALID_HANDLE_VALUE ? 1 : 2;
            if (handles[0] == nullptr) {
                // No wake event: the folder alone, or a plain sleep.
                if (count == 1) {
                    Sleep(static_cast<DWORD>(slice));
                    return false;
                }
                handles[0] = change_;
            }
            const DWORD waited = handles[0] == change_ ? 1 : count;
            const DWORD result = WaitForMultipleObjects(waited, handles, FALSE, static_cast<DWORD>(slice));
            if (result == WAIT_FAILED) {
                Close();
                return false;
            }
            if (result >= WAIT_OBJECT_0 + waited) return false;  // the time is up
            if (handles[result - WAIT_OBJECT_0] == change_) {
                // Armed again before the caller looks, so that nothing that
                // changes while it looks goes unnoticed. A share, or a folder
                // gone, has no notification: the caller's rescans find the files.
                if (!FindNextChangeNotification(change_)) Close();
            }
            return true;
        });
    }

private:
    void Close() {
        if (change_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change_);
        change_ = INVALID_HANDLE_VALUE;
    }

    HANDLE change_;
};

// GetTickCount64 is not on XP: GetTickCount with its wraps (every 49.7 days)
// counted. The watcher reads the clock at least once per rescan, far more
// often than it wraps.
class TickClock {
public:
    TickClock() { InitializeCriticalSection(&lock_); }

    int64_t Now() {
        EnterCriticalSection(&lock_);
        const DWORD tick = GetTickCount();
        if (tick < last_) ++wraps_;
        last_ = tick;
        const int64_t now = (wraps_ << 32) + static_cast<int64_t>(tick);
        LeaveCriticalSection(&lock_);
        return now;
    }

private:
    CRITICAL_SECTION lock_;
    DWORD last_ = 0;
    int64_t wraps_ = 0;
};

}  // namespace

void WakeUp() {
    if (HANDLE event = WakeEvent()) SetEvent(event);
}

std::unique_ptr<FolderChanges> WatchFolder(const std::string& folder) {
    return std::make_unique<NotificationChanges>(folder);
}

int64_t NowMs() {
    // Never destroyed: a worker thread may still read it while the process
    // ends.
    static TickClock* const clock = new TickClock;
    return clock->Now();
}

void Pause(int ms) {
    WaitInSlices(ms, [](int slice) {
        Sleep(static_cast<DWORD>(slice));
        return false;
    });
}

}  // namespace tillwire::watch
