// The watcher's folder services on Linux: inotify, and poll for the waits.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "folder_watch.h"
#include "sliced_wait.h"

namespace tillwire::watch {

bool OpenableAlone(const std::string&) { return true; }

namespace {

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
        WaitInSlices(timeoutMs, [this](int slice) {
            if (fd_ < 0) {
                ::poll(nullptr, 0, slice);
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, slice) <= 0) return false;
            char buffer[4096];
            while (::read(fd_, buffer, sizeof buffer) > 0) {
            }
            return true;
        });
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
    WaitInSlices(ms, [](int slice) {
        ::poll(nullptr, 0, slice);
        return false;
    });
}

}  // namespace tillwire::watch
