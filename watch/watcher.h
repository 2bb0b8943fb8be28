#pragma once
// The resident watcher: prints the command files a shop's program drops into
// a folder, one at a time in the order they arrived, with the driver's own
// batch pass and journal, and answers each into the Answers folder.
//
// A file's way: dropped into Folder; taken once its size and time have stayed
// unchanged for the settle time (and, on Windows, no one else holds it open);
// claimed by a rename into Printing (under a name of its own, so that two
// drops of the same name and contents are two batches); printed; then its
// answer is written and it moves to Done, or, when it is no command file, to
// Failed with a note why. Killed at any moment, the next start finishes the
// claimed files from their journals: no line is printed twice and no file is
// lost.
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "command_file.h"
#include "journal_place.h"
#include "watch_config.h"

namespace tillwire::watch {

// What the user is told; the platform shows it (stderr, a notification icon).
class WatchUi {
public:
    virtual ~WatchUi() = default;
    // The register's state changed: ready is false while files wait for it.
    virtual void State(bool ready, const std::string& text) = 0;
    // One file's fate.
    virtual void Note(const std::string& text) = 0;
};

class Watcher {
public:
    Watcher(WatchConfig config, std::string journalFolder, WatchUi& ui);
    ~Watcher();

    // Makes the folders and takes the folder's lock. False with why (busy:
    // another watcher has the folder).
    bool Start(std::string& why, bool& busy);
    // Watches and prints until a stop is requested.
    void Run();

    static constexpr int kLongestPauseMs = 30000;

private:
    enum class Step { Done, TryAgain, Stop };
    // True when it claimed a file.
    bool ClaimSettledFiles();
    std::vector<std::string> Claimed() const;
    Step PrintClaimed(const std::string& claimedName);
    std::string NewClaimName(const std::string& name);
    bool MoveAway(const std::string& from, const std::string& folder, const std::string& name, std::string& to,
                  std::string* why = nullptr);
    void SetReady(bool ready, const std::string& text);

    WatchConfig config_;
    std::string journalFolder_;
    WatchUi& ui_;
    std::unique_ptr<FolderLock> lock_;
    struct Seen {
        uint64_t size;
        int64_t modifiedNs;
        int64_t sinceMs;
    };
    std::map<std::string, Seen> settling_;
    std::set<std::string> refused_;  // files whose claim failed, said once
    long long lastClaimStamp_ = 0;
    bool ready_ = true;
    std::string state_ = "ready";
    int pauseMs_ = 1000;
};

}  // namespace tillwire::watch
