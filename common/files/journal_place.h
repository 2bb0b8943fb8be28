#pragma once
// The few system services the batch journals need beyond the durable file:
// the one spelling of a path, a per-user folder for state, the files of a
// folder and a lock that one process at a time holds on a folder of journals.
// One backend per platform (platform/journal_place_posix.cpp, _win32.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tillwire {

// The one name of a file, whatever spelling reached it: POSIX resolves it
// (realpath); Windows makes it full and long, turns a mapped network drive
// into its UNC name and folds the letter case. A file that cannot be
// resolved keeps its full path.
std::string CanonicalPath(const std::string& path);

// The per-user folder for state that must outlive a run, without a trailing
// separator: $XDG_STATE_HOME/tillwire, else ~/.local/state/tillwire;
// %LOCALAPPDATA%\Tillwire (on XP the Local Settings application data
// folder). Empty when the system names none.
std::string UserStateFolder();

// True for the system's administrator on POSIX (whose state belongs in
// /var/lib); false on Windows.
bool RunningAsRoot();

// Makes the folder and the folders above it; true when it exists afterwards.
// New folders are private to this user (they hold journals) unless shared,
// which leaves their access to the user's umask (folders other programs use).
bool MakeFolders(const std::string& path, bool shared = false);

// Names (not paths) of the regular files in a folder whose names start with
// prefix; empty when the folder cannot be read.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

// Renames without ever replacing an existing file; false when to exists.
// Needs no write access to the file itself (only to the folders).
// why, when given, receives the system's reason for a failure.
bool RenameWithoutReplacing(const std::string& from, const std::string& to, std::string* why = nullptr);

// Makes the folder's entries durable (a rename into or out of it survives a
// power cut once this returns true). Where the system journals its folders
// itself there is nothing to do.
bool SyncFolder(const std::string& folder);

// Seconds since 1970 of a file's last change; false when it has none.
bool FileAgeSeconds(const std::string& path, int64_t& seconds);

// An exclusive lock held through a file: taken without waiting, released
// when the object goes (or the process ends, however it ends).
class FolderLock {
public:
    virtual ~FolderLock() = default;
};

// Creates or opens lockPath and locks it. Null with why set when the file
// cannot be made or opened (the folder is not writable), or with busy set
// when another process holds it.
std::unique_ptr<FolderLock> LockFolder(const std::string& lockPath, bool& busy, std::string& why);

}  // namespace tillwire
