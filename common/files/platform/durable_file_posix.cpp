// The durable append file on POSIX systems. fdatasync costs milliseconds on
// a real disk, more than a journal record may add to a line on the wire, so
// it runs on a worker thread while the link does its exchange; the caller
// waits for it only just before it must be done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "durable_file.h"

namespace tillwire {
namespace {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixDurableFile : public DurableFile {
public:
    explicit PosixDurableFile(int fd) : fd_(fd), worker_([this] { Work(); }) {}

    ~PosixDurableFile() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        worker_.join();
        ::close(fd_);
    }

    bool Append(const Bytes& bytes) override {
        // A flush in progress only reads the descriptor: appending beside it
        // is safe, and the bytes become durable with the next flush.
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                SetError(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void StartFlush() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requested_;
        }
        wake_.notify_one();  // outside the lock: the worker need not wait for it
    }

    bool FinishFlush() override {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return completed_ >= requested_; });
        return flushOk_;
    }

    std::string ErrorText() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_ ? std::string(std::strerror(error_)) : std::string();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || completed_ < requested_; });
            if (completed_ >= requested_ && quit_) return;
            const unsigned long long target = requested_;
            lock.unlock();
            int result = ::fdatasync(fd_);
            while (result != 0 && errno == EINTR) result = ::fdatasync(fd_);
            const int error = result == 0 ? 0 : errno;
            lock.lock();
            if (error) {
                flushOk_ = false;  // for good: see FinishFlush
                error_ = error;
            }
            completed_ = target;
            done_.notify_all();
        }
    }

    void SetError(int error) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
    }

    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    unsigned long long requested_ = 0;
    unsigned long long completed_ = 0;
    bool flushOk_ = true;
    bool quit_ = false;
    int error_ = 0;
    std::thread worker_;  // last: starts once everything above is ready
};

}  // namespace

std::unique_ptr<DurableFile> OpenDurableFile(const std::string& path, std::string& error) {
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    // Never through a symbolic link someone put at the name: the journals'
    // place is written by name, and a link would carry a journal, or the
    // bytes meant for it, anywhere. O_NONBLOCK keeps a FIFO there from
    // holding the run (a regular file ignores it).
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno == ELOOP ? "it is a symbolic link (not followed)" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (!existed) {
        // A new file survives a power cut only once its folder entry does.
        const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return std::make_unique<PosixDurableFile>(fd);
}

bool CutFile(const std::string& path, uint64_t size) {
    // Through a descriptor of the file itself: truncate() would follow a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool cut = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (cut) {
        int result = ::ftruncate(fd, static_cast<off_t>(size));
        while (result != 0 && errno == EINTR) result = ::ftruncate(fd, static_cast<off_t>(size));
        cut = result == 0;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return cut;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool FileStamp(const std::string& path, uint64_t& size, int64_t& modifiedNs) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
    return std::string(buffer) + "/" + path;
}

}  // namespace tillwire
