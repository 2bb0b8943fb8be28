#pragma once
// The one way our programs replace a file: the answer file, Tillwire.ini and
// the installed driver build all go through FileReplacement, so a reader
// never sees half a file and a failure leaves the old file as it was.
// One backend per platform (platform/file_replace_posix.cpp, _win32.cpp).
#include <cstddef>
#include <memory>
#include <string>

#include "bytes.h"

namespace tillwire {

// Replaces the file at a path whole or not at all.
//
// Constructing it proves the target can be written and opens a temporary
// file beside it (same folder, named ".tillwire-<random>.tmp"). A target with
// no write permission at all counts as unwritable, also for the superuser, as
// the read-only flag does on Windows; a folder as target fails. Write appends
// to the temporary file. Commit flushes it to disk, closes it (a failing
// close is a failure), gives it the target's mode (and owner and group where
// permitted) and renames it over the target; on Windows ReplaceFile keeps the
// replaced file's attributes and security, and a sharing violation (a virus
// scanner holding the file) is retried for about two seconds. Destruction
// without a successful Commit removes the temporary file and leaves the
// target as it was.
//
// The target's kind decides how it is written:
// - a regular file, or no file yet: temporary file and rename, as above;
// - a symbolic link: followed to the final file, which is replaced there,
//   so the link stays a link;
// - anything else that can be opened for writing (a device such as
//   /dev/null or NUL, a FIFO): written in place, there is nothing to rename.
//   A FIFO must have its reader already: opening one without a reader fails
//   at once ("No such device or address") rather than blocking the caller
//   until a reader comes, which might be never. Commit on such a target
//   reports a failure, but what was written has gone out.
//
// A temporary file left by a killed run is removed when a later
// FileReplacement is made in the same folder. One that a live process still
// holds is never touched: on POSIX it is locked (flock) while in use; on
// Windows it is held open without delete sharing, and one written to in the
// last two minutes is left alone as well (it may be between its close and its
// rename).
class FileReplacement {
public:
    // What to do when the target already exists.
    enum class Existing {
        kReplace,  // replace it (the usual case)
        kKeep,     // keep it and fail (constructor and Commit) with "file exists"
    };

    explicit FileReplacement(const std::string& path, Existing existing = Existing::kReplace);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The target can be written and the temporary file (or the device) is open.
    bool Ready() const;
    bool Write(const char* data, size_t size);
    bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }
    // False: the target is unchanged (or, for a device, as far as written).
    bool Commit();
    // POSIX permission bits the new file gets in place of the target's (a
    // copy keeps its source's, as the Windows copy keeps its attributes).
    // Ignored on Windows and for a target written in place.
    void SetPermissions(unsigned mode);

    // Why the last step failed (the OS error text), for messages and the trace.
    std::string ErrorText() const;
    // The OS error code of that failure (errno, GetLastError); 0 when none.
    unsigned long ErrorCode() const;
    // The file that is replaced: the path given, or the file a symbolic link
    // leads to.
    const std::string& TargetPath() const;

    struct State;  // the backend's own

private:
    std::unique_ptr<State> state_;
};

}  // namespace tillwire
