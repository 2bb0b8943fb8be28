// The watcher's folder services on Linux: inotify, and poll for the waits.
#include <fcntl.h>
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

// A pipe whose read end a wait also watches: WakeUp writes a byte into it.
// Made once and kept for the life of the process.
class WakePipe {
public:
    WakePipe() {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    int ReadEnd() const { return fds_[0]; }
    void Wake() const {
        const char byte = 1;
        if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);  // a full pipe is awake already
    }
    // True when it was woken; empties it.
    bool Drain() const {
        char buffer[64];
        bool woken = false;
        while (fds_[0] >= 0 && ::read(fds_[0], buffer, sizeof buffer) > 0) woken = true;
        return woken;
    }

private:
    int fds_[2];
};

const WakePipe& Waker() {
    static const WakePipe* const pipe = new WakePipe;  // never destroyed: other threads may still wake it
    return *pipe;
}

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
        const WakePipe& waker = Waker();
        WaitInSlices(timeoutMs, [this, &waker](int slice) {
            pollfd p[2] = {{waker.ReadEnd(), POLLIN, 0}, {fd_, POLLIN, 0}};
            if (::poll(p, fd_ < 0 ? 1 : 2, slice) <= 0) return false;
            bool changed = waker.Drain();
            if (fd_ >= 0 && (p[1].revents & POLLIN)) {
                char buffer[4096];
                while (::read(fd_, buffer, sizeof buffer) > 0) {
                }
                changed = true;
            }
            return changed;
        });
    }

private:
    int fd_ = -1;
};

}  // namespace

void WakeUp() { Waker().Wake(); }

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
