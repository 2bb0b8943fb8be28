#pragma once
// The resident watcher: prints the command files a shop's program drops into
// a folder, one at a time in the order they arrived, with the driver's own
// batch pass and journal, and answers each into the Answers folder.
//
// A file's way: dropped into Folder; taken once its size and time have stayed
// unchanged for the settle time (and, on Windows, no one else holds it open);
// claimed by a rename into Printing (under a name of its own, so that two
// drops of the same name and contents are two batches); at once read, once,
// into the watcher's queue (batch_queue.h): its copy beside the journals,
// where no shop's program can reach it, and its record, both flushed. The
// copy is the batch: whatever happens to the dropped file after the claim
// changes nothing that is printed. Batches from the folder and over HTTP are
// printed in the order they came, from their copies; once a batch's answer
// is in the watcher's own folder its record says "printed", before its
// journal closes, so it is never printed again. Then its answer is written
// into Answers and the claimed file moves to Done (a problem with either is
// said once and tried again while the next batches print), or, when it is no
// command file, to Failed with a note why. Killed at any moment, or the power
// cut, the next start finishes the batches from their records, copies and
// journals: no line is printed twice and no file is lost.
//
// Every folder is held open and checked (a folder, the watcher's own, never
// a link); entries are reached through those handles only, so nothing is
// read or written outside the watcher's folders.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch_queue.h"
#include "command_file.h"
#include "folder_watch.h"
#include "http_desk.h"
#include "journal_place.h"
#include "log_message.h"
#include "own_folder.h"
#include "register_silence.h"
#include "said_once.h"
#include "watch_config.h"

namespace tillwire::watch {

// What the user is told; the platform shows it (stderr, the journal, a
// notification icon). Each message says how much it matters.
class WatchUi {
public:
    virtual ~WatchUi() = default;
    // Printing stopped (ready false: the text says why) or goes on again
    // (the text says what came back: "register ready" only after a problem
    // of the register).
    virtual void State(bool ready, Level level, const std::string& text) = 0;
    // One file's fate, or a problem beside the register's state.
    virtual void Note(Level level, const std::string& text) = 0;
    // The state in one line of words (the register, the queue), each time
    // it changes: for a service manager's status.
    virtual void Status(const std::string& line) { (void)line; }
};

// A name as it may be shown in a message: control characters escaped, so a
// name cannot forge a line of the log.
std::string Shown(const std::string& name);

class Watcher {
public:
    Watcher(WatchConfig config, std::string journalFolder, WatchUi& ui);
    ~Watcher();

    // Opens the folders (making them where missing) and takes the folder's
    // lock. False with why (busy: another watcher has the folder).
    bool Start(std::string& why, bool& busy);
    enum class Ended { Stop, Reload };
    // Watches and prints until a stop or a reload is requested (the batch
    // in flight finishes first).
    Ended Run();
    // A notice of the batch pass (a journal that cannot be written, say):
    // said once until printing goes on again or its text changes.
    void Notice(const std::string& text);
    // The state in one line of words: the register's, then the queue's.
    std::string StatusLine() const;
    // No batch in the queue: none waits, none waits for its delivery.
    bool QueueEmpty() const;
    // The HTTP service's way into the queue (after Start).
    http::BatchDesk* Desk() { return desk_.get(); }

    static constexpr int kLongestPauseMs = 30000;
    // After a stop request the transaction in flight has this long to end;
    // then a register that does not answer is given up (its line stays in
    // doubt in the journal, settled at the next start). With the link's own
    // last reads the watcher ends well within kStopBoundMs.
    static constexpr int kStopGraceMs = 3000;
    static constexpr int kStopBoundMs = 10000;
    // The longest dropped name a claim can carry: the claim's stamp is put
    // before it, and a name has at most 255 bytes.
    static constexpr size_t kLongestName = 255 - 21;

private:
    enum class Step { Done, TryAgain, Stop };
    // Whose problem keeps the watcher from printing: what comes back is
    // said in its terms.
    enum class Trouble { None, Register, Folders, Files };
    void WaitToRetry(FolderChanges& changes, int ms);
    // The inbox, its lock and the folders in it, then the watcher's own
    // folder (watcher_home.cpp). False with why (busy: another watcher).
    bool OpenFolders(std::string& why, bool& busy);
    bool FoldersInPlace(std::string& why) const;
    // The queue of batches, read back at the start (after the lock).
    bool OpenQueue(std::string& why);
    // Claims the files that have settled and takes each into the queue;
    // true when it claimed or took one.
    bool ClaimSettledFiles();
    // Every claimed file in Printing that is not yet a batch becomes one.
    bool TakeClaimedFiles();
    // Reads a claimed file into the queue, once; true when it left Printing's
    // waiting claims (a batch now, gone, or moved to Failed).
    bool Take(const std::string& claimed);
    // False (said) when the inbox name of a half-done claim cannot be removed.
    bool FinishInterruptedClaim(const std::string& claimed);
    Step PrintBatch(const BatchRecord& batch);
    // The result of a printed HTTP batch under its key, before its journal
    // closes.
    bool KeepHttpResult(const BatchRecord& batch, const RunReport& report, std::string& why);
    // Finished batches: their answers written and files moved, then out of
    // the queue. A failure waits for the next try (force: now); never holds
    // up the queue. True when one was delivered.
    bool DeliverFinished(bool force);
    bool Deliver(const BatchRecord& batch, std::string& why);
    bool WriteAnswer(const BatchRecord& batch, std::string& why);
    // The batch leaves the queue, its fate said (answered: printed whole
    // and answered into Answers).
    bool Finish(const BatchRecord& batch, bool answered, std::string& why);
    std::string ShownName(const BatchRecord& batch) const;
    std::string CutText(const BatchRecord& batch) const;
    void Track(const BatchRecord& batch, const std::string& state, const std::string& why = std::string());
    bool ToFailed(OwnFolder& from, const std::string& fromName, const std::string& name, const std::string& why);
    // Moves a file to Failed with a note: fate for the log ("not printed
    // (why)"), noteText the note, then the answer of batch answerOf if set.
    bool MoveToFailed(OwnFolder& from, const std::string& fromName, const std::string& name, const std::string& fate,
                      const std::string& noteText, const std::string& answerOf);
    bool MoveAway(OwnFolder& from, const std::string& fromName, OwnFolder& to, const std::string& name,
                  std::string& as, std::string& why);
    // Whether a regular file holds exactly this text (no link followed).
    // Whether Answers' noteName is the note of ours on a cut answer of name.
    bool IsAnswersNote(const std::string& noteName, const std::string& name);
    static bool Holds(OwnFolder& folder, const std::string& name, const std::string& text);
    // words: the state in a few words, for the status line.
    void SetReady(Trouble trouble, const std::string& key, const std::string& text,
                  const std::string& words = std::string());
    void SayOnce(Level level, const std::string& key, const std::string& text);
    void Forget(const std::string& key) { said_.Forget(key); }
    void UpdateStatus();
    std::string WaitText(int code, const RunReport& report) const;
    // The register stopped answering in the middle of the batch printing now,
    // or answers again: said while the link still retries.
    void RegisterSilent(const RegisterSilence& news);
    // The same in a few words, for the status line.
    std::string WaitWords(int code, const RunReport& report) const;

    WatchConfig config_;
    std::string journalFolder_;
    WatchUi& ui_;
    std::unique_ptr<OwnFolder> inbox_, printing_, done_, answers_, failed_;
    // The watcher's private folder inside the inbox (its identity, its
    // lock), and the lock that keeps every other watcher off the inbox.
    std::unique_ptr<OwnFolder> mark_;
    std::unique_ptr<FolderLock> inboxLock_;
    // The watcher's own: the copies that are the batches, their answers
    // until delivered, and its lock, under the journal place.
    std::unique_ptr<OwnFolder> own_, copies_, ownAnswers_;
    std::unique_ptr<FolderLock> lock_;
    // HTTP batches' keys and results.
    std::unique_ptr<OwnFolder> keys_;
    // Every batch, whichever way it came (before the desk, which uses it).
    std::unique_ptr<BatchQueue> queue_;
    std::unique_ptr<HttpDesk> desk_;
    struct Seen {
        uint64_t size;
        int64_t modifiedNs;
        int64_t sinceMs;
    };
    std::map<std::string, Seen> settling_;
    // The dropped file as the settle saw it, by claimed name, until it is
    // read: a change between the two is said.
    std::map<std::string, FolderEntry> taken_;
    SaidOnce said_;
    bool claimsUnsynced_ = true;
    bool ready_ = true;
    Trouble trouble_ = Trouble::None;
    std::string troubleWords_;
    std::string statusSaid_;
    int noticesInBatch_ = 0;
    const BatchRecord* printingNow_ = nullptr;  // during PrintBatch  // notices of the batch pass during the batch printing now
    std::string stateKey_ = "ready";
    int pauseMs_ = 1000;
    // When the deliveries that failed are tried again (0: none waits).
    int64_t deliverAtMs_ = 0;
    int deliverPauseMs_ = 1000;
};

}  // namespace tillwire::watch
