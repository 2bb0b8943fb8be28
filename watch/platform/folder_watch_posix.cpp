// The watcher's folder services on Linux: inotify, and poll for the waits.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "folder_watch.h"
#include "stop_request.h"

namespace tillwire::watch {

bool OpenableAlone(const std::string&) { return true; }

namespace {

// Waits in slices, so a stop request (a signal, whose handler only sets a
// flag) is noticed within one slice even when the signal came just before
// the wait began.
constexpr int kSliceMs = 100;

class InotifyChanges : public FolderChanges {
public:
    explicit InotifyChanges(const std::string& folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 &&
            ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0) {
            ::close(fd_);
            fd_ = -1;  // no notification: the caller's rescans find the files
        }
    }
    ~InotifyChanges() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void Wait(int timeoutMs) override {
        const int64_t end = NowMs() + timeoutMs;
        for (;;) {
            if (StopRequested()) return;
            const int64_t left = end - NowMs();
            if (left <= 0) return;
            const int slice = static_cast<int>(left < kSliceMs ? left : kSliceMs);
            if (fd_ < 0) {
                ::poll(nullptr, 0, slice);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, slice) > 0) {
                char buffer[4096];
                while (::read(fd_, buffer, sizeof buffer) > 0) {
                }
                return;
            }
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<FolderChanges> WatchFolder(const std::string& folder) {
    return std::make_unique<InotifyChanges>(folder);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Pause(int ms) {
    const int64_t end = NowMs() + ms;
    while (!StopRequested()) {
        const int64_t left = end - NowMs();
        if (left <= 0) return;
        ::poll(nullptr, 0, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    }
}

}  // namespace tillwire::watch
