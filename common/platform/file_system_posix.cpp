// File services on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

bool ReadWholeFile(const std::string& path, Bytes& contents) {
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
    // Read straight into a buffer of the file's size: the text is the largest
    // thing a run holds, and growing it by doubling would need up to twice as
    // much again. A file the program cannot hold is a failure to load.
    Bytes out;
    try {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        for (;;) {
            if (done == out.size()) out.resize(out.size() + 65536);  // it grew meanwhile
            const ssize_t n = ::read(fd, &out[done], out.size() - done);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail();
                ::close(fd);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        out.resize(done);
    } catch (const std::bad_alloc&) {
        g_lastError = ENOMEM;
        g_lastText = "the file is too large to hold in memory";
        ::close(fd);
        return false;
    }
    ::close(fd);
    contents.swap(out);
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
