#pragma once
// An append-only file whose contents can be made durable (on the disk, not
// only in the system's cache), with the flush running beside the caller's
// work, and the few path services the batch journal needs. One backend per
// platform (platform/durable_file_posix.cpp, platform/durable_file_win32.cpp).
#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"

namespace tillwire {

class DurableFile {
public:
    virtual ~DurableFile() = default;
    // Appends to the file; durable only after a flush has completed.
    virtual bool Append(const Bytes& bytes) = 0;
    // Starts making everything appended so far durable and returns at once.
    virtual void StartFlush() = 0;
    // Waits for the flush started last; false when it or any flush before it
    // failed: once a flush has failed, what was appended may be lost, and a
    // later flush that works cannot bring it back.
    virtual bool FinishFlush() = 0;
    bool Flush() {
        StartFlush();
        return FinishFlush();
    }
    virtual std::string ErrorText() const = 0;
};

// Opens path for appending (created when missing; the folder entry is made
// durable too). Null, with error set, when that fails.
std::unique_ptr<DurableFile> OpenDurableFile(const std::string& path, std::string& error);

// Cuts an existing file back to its first size bytes (a torn last record
// goes before anything is appended after it); durable with the next flush.
bool CutFile(const std::string& path, uint64_t size);

bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);

// Size and modification time (in ns) of an existing file.
bool FileStamp(const std::string& path, uint64_t& size, int64_t& modifiedNs);

// The absolute form of a path (relative ones against the current folder).
std::string FullPath(const std::string& path);

}  // namespace tillwire
