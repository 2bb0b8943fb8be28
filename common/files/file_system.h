#pragma once
// The few file services both programs need. One backend per platform
// (platform/file_system_posix.cpp, platform/file_system_win32.cpp).
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytes.h"

namespace tillwire {

// Path separator used when joining the executable directory with a name.
char PathSeparator();

// Directory of the running executable, with its trailing separator.
std::string ExecutableDirectory();

// True when name designates an existing file that is not a directory.
bool FileExists(const std::string& name);

// A file's bytes, read whole into memory of their own. Large ones get memory
// the system can map in large pages: a command file of tens of megabytes is
// read several times faster than into ordinary memory.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() { std::free(data_); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    FileBytes(FileBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }

    std::string_view View() const { return std::string_view(data_ ? data_ : "", size_); }
    size_t Size() const { return size_; }

    // For the platform backend: takes memory from std::malloc or
    // std::aligned_alloc, and the size of the bytes in it.
    void Adopt(char* data, size_t size) {
        std::free(data_);
        data_ = data;
        size_ = size;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// Reads the whole of a regular file (a FIFO or a device is refused: it may
// have no end). False when it cannot be opened or read, or held in memory;
// LastOsErrorText says why.
bool ReadFileBytes(const std::string& path, FileBytes& bytes);
bool ReadWholeFile(const std::string& path, Bytes& contents);

// Replaces the file at path by contents, or leaves it as it was: writes a
// temporary file in the same folder, flushes it to disk and renames it over
// path. False (and nothing changed) when any step fails, including a target
// that exists but may not be written.
bool WriteFileAtomically(const std::string& path, const Bytes& contents);

// Text of the last OS error, for messages and the trace.
std::string LastOsErrorText();

}  // namespace tillwire
