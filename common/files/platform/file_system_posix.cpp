// File services on POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "file_replace.h"
#include "file_system.h"

namespace tillwire {

namespace {

int g_lastError = 0;
std::string g_lastText;  // when set, says more than the error code's text

bool Fail() {
    g_lastError = errno;
    g_lastText.clear();
    return false;
}

}  // namespace

char PathSeparator() { return '/'; }

std::string ExecutableDirectory() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "./";
    const std::string path(buffer.data(), static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

bool FileExists(const std::string& name) {
    struct stat st {};
    if (name.empty() || name.back() == '/') return false;
    return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

constexpr size_t kLargePage = size_t(2) << 20;

// Memory for a file's bytes. A large buffer is aligned to the large page
// size and marked for large pages: filling ordinary pages one by one costs
// far more than the reading itself on a virtual machine.
char* AllocateBytes(size_t size) {
    if (size < 2 * kLargePage) return static_cast<char*>(std::malloc(size ? size : 1));
    const size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
    void* memory = std::aligned_alloc(kLargePage, rounded);
    if (memory) ::madvise(memory, rounded, MADV_HUGEPAGE);
    return static_cast<char*>(memory);
}

}  // namespace

bool ReadFileBytes(const std::string& path, FileBytes& bytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Only a regular
    // file has an end to read to; a FIFO or a device could keep the read
    // going (or waiting) for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Fail();
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            Fail();
        } else {
            g_lastError = EINVAL;
            g_lastText = S_ISFIFO(st.st_mode) ? "not a regular file but a FIFO" : "not a regular file but a device";
        }
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        Fail();
        ::close(fd);
        return false;
    }
    auto outOfMemory = [&]() {
        g_lastError = ENOMEM;
        g_lastText = "the file is too large to hold in memory";
        ::close(fd);
        return false;
    };
    // Read straight into memory of the file's size: the text is the largest
    // thing a run holds. A file the program cannot hold is a failure to load.
    size_t capacity = static_cast<size_t>(st.st_size);
    char* data = AllocateBytes(capacity);
    if (!data) return outOfMemory();
    size_t done = 0;
    for (;;) {
        if (done == capacity) {
            // All the size said is in: one more read finds the end, or bytes
            // the file gained meanwhile.
            char more[65536];
            ssize_t extra = ::read(fd, more, sizeof more);
            while (extra < 0 && errno == EINTR) extra = ::read(fd, more, sizeof more);
            if (extra < 0) {
                Fail();
                std::free(data);
                ::close(fd);
                return false;
            }
            if (extra == 0) break;
            char* grown = AllocateBytes(capacity * 2 + sizeof more);
            if (!grown) {
                std::free(data);
                return outOfMemory();
            }
            if (done > 0) std::memcpy(grown, data, done);
            std::free(data);
            data = grown;
            capacity = capacity * 2 + sizeof more;
            std::memcpy(data + done, more, static_cast<size_t>(extra));
            done += static_cast<size_t>(extra);
            continue;
        }
        const ssize_t n = ::read(fd, data + done, capacity - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail();
            std::free(data);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.Adopt(data, done);
    return true;
}

bool ReadWholeFile(const std::string& path, Bytes& contents) {
    FileBytes bytes;
    if (!ReadFileBytes(path, bytes)) return false;
    try {
        contents.assign(bytes.View());
    } catch (const std::bad_alloc&) {
        g_lastError = ENOMEM;
        g_lastText = "the file is too large to hold in memory";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const Bytes& contents) {
    FileReplacement replacement(path);
    if (replacement.Ready() && replacement.Write(contents) && replacement.Commit()) return true;
    g_lastError = int(replacement.ErrorCode());
    g_lastText = replacement.ErrorText();
    return false;
}

std::string LastOsErrorText() {
    if (!g_lastText.empty()) return g_lastText;
    return g_lastError ? std::string(std::strerror(g_lastError)) : std::string();
}

}  // namespace tillwire
