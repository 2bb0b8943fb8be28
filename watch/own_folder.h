#pragma once
// The watcher's folders, held open for as long as it runs. Everything the
// watcher reads, moves or writes is named relative to a folder it holds, and
// no symbolic link (Windows: no reparse point, neither a symbolic link nor a
// junction) is ever followed inside one: a shop's program, or anyone who may
// write into the inbox, cannot make the watcher read or write anywhere else.
// One backend per platform (platform/own_folder_posix.cpp, _win32.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "journal_place.h"

namespace tillwire::watch {

enum class EntryKind { Regular, Link, Folder, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Regular;
    uint64_t links = 1;
    uint64_t fileId = 0;  // the file's number on its file system; 0 where unknown
    uint64_t size = 0;
    int64_t modifiedNs = 0;
};

// What reading a file found.
enum class ReadOutcome {
    Read,     // every byte went to the sink
    Missing,  // no such entry
    Refused,  // not a regular file with a single name, or too large: why says which
    Failed,   // the system failed (why); the file may be fine later
};

// A file being written into a folder: a temporary file beside its name until
// Commit flushes it and renames it over the name (an entry of that name, a
// symbolic link too, is replaced and never followed). Without Commit the
// temporary file goes.
class NewFile {
public:
    virtual ~NewFile() = default;
    virtual bool Write(const char* data, size_t size) = 0;
    // The time it is to carry (ns since 1970): a copy keeps its source's, so
    // that what changed in the source later can be told after a restart.
    virtual void SetModified(int64_t ns) = 0;
    // Flushed, renamed into place and the folder flushed: durable on true.
    virtual bool Commit(std::string& why) = 0;
    virtual std::string ErrorText() const = 0;
};

class OwnFolder {
public:
    virtual ~OwnFolder() = default;
    // The path it was opened by, with its trailing separator.
    virtual const std::string& Path() const = 0;
    // The folder's number on its file system (POSIX: device and inode;
    // Windows: volume and file index). It changes when the same folder is
    // mounted from another device or restored from a backup, so it names
    // nothing that must last: only the own folders of earlier versions,
    // which were named by it, are found through it.
    virtual std::string Identity() const = 0;
    // False, with why, when the path no longer leads to the folder held (it
    // was moved, removed or replaced, by a symbolic link or anything else).
    virtual bool InPlace(std::string& why) const = 0;
    // Its entries (not "." and ".."), links not followed.
    virtual std::vector<FolderEntry> List() const = 0;
    // One entry, its link not followed; false when there is none.
    virtual bool Look(const std::string& name, FolderEntry& entry) const = 0;
    // Renames an entry into another held folder (or this one), never
    // replacing: false with exists set when toName is taken.
    virtual bool MoveInto(const std::string& name, OwnFolder& to, const std::string& toName, bool& exists,
                          std::string& why) = 0;
    // Makes its entries durable (renames into and out of it).
    virtual bool Sync() = 0;
    // Reads a regular file with one name, no link followed, in pieces of at
    // most a few dozen kilobytes; a file larger than maxBytes is refused.
    // seen receives its size and time as read.
    virtual ReadOutcome Read(const std::string& name, uint64_t maxBytes,
                             const std::function<bool(const char*, size_t)>& sink, FolderEntry& seen,
                             std::string& why) = 0;
    virtual std::unique_ptr<NewFile> Create(const std::string& name, std::string& why) = 0;
    // Removes a file; true when it is gone.
    virtual bool Remove(const std::string& name) = 0;
};

// How a folder is opened.
enum class FolderUse {
    Shared,   // made with the access the umask gives (the shop's programs use it)
    Private,  // made for this user alone (the watcher's copies and lock)
};

// A path's own entry, a link at its last part not followed (parts above it
// are). False when there is none.
bool LookAt(const std::string& path, FolderEntry& entry);

// "process 1234": this process, as another one is told who holds a lock.
std::string ThisProcess();

// Keeps a second watcher off an inbox, whichever configuration or path names
// it, for as long as the lock object lives (and never beyond the process).
// POSIX: flock on a handle of the inbox folder itself, which no one who may
// write into the inbox can remove or replace (on a file system without
// flock on folders, a file in mark, the watcher's private folder inside the
// inbox). Windows: the file "lock" in mark, held open without sharing; mark
// itself is held without delete sharing, so neither can be removed or
// renamed while the watcher runs. busy when another process holds it; why
// then names it ("process 1234") where the system tells.
std::unique_ptr<FolderLock> LockInbox(OwnFolder& inbox, OwnFolder& mark, bool& busy, std::string& why);

// Opens the folder at path (making it and the folders above when missing).
// The last part of the path must be a folder of its own, no link; with
// ownedByUs it must also belong to the user the watcher runs as. Null with
// why (the system's reason, or what is wrong with it) otherwise.
std::unique_ptr<OwnFolder> OpenOwnFolder(const std::string& path, FolderUse use, bool ownedByUs, std::string& why);

}  // namespace tillwire::watch
