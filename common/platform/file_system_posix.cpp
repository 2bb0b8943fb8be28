// File services on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file_system.h"

namespace tillwire {

namespace {

int g_lastError = 0;

bool Fail() {
    g_lastError = errno;
    return false;
}

bool WriteAll(int fd, const Bytes& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) errno = EISDIR;
        Fail();
        ::close(fd);
        return false;
    }
    Bytes out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail();
            ::close(fd);
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    contents.swap(out);
    return true;
}

bool WriteFileAtomically(const std::string& path, const Bytes& contents) {
    struct stat target {};
    const bool exists = ::lstat(path.c_str(), &target) == 0;
    mode_t mode = 0666;
    if (exists) {
        if (!S_ISREG(target.st_mode)) {
            errno = S_ISDIR(target.st_mode) ? EISDIR : EINVAL;
            return Fail();
        }
        // A rename would replace a file that may not be written; refuse it
        // as a direct write would. A file with no write bit at all counts as
        // read-only even for the superuser, as the read-only flag does on
        // Windows.
        if ((target.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            errno = EACCES;
            return Fail();
        }
        const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return Fail();
        ::close(probe);
        mode = target.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    const std::string temp = DirectoryOf(path) + ".tillwire-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return Fail();
    const bool written = WriteAll(fd, contents) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (!written) Fail();
    if (::close(fd) != 0 && written) Fail();
    if (!written || ::rename(name.data(), path.c_str()) != 0) {
        if (written) Fail();
        ::unlink(name.data());
        return false;
    }
    // Make the rename itself durable.
    const std::string folder = DirectoryOf(path).empty() ? std::string(".") : DirectoryOf(path);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string LastOsErrorText() {
    return g_lastError ? std::string(std::strerror(g_lastError)) : std::string();
}

}  // namespace tillwire
