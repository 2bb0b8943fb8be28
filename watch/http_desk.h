#pragma once
// The watcher's side of its HTTP service: every HTTP batch is kept under its
// key on disk, beside the journals, and queued as a file in the watcher's
// own queue folder, so that one queue, one batch pass and one journal serve
// the folder and HTTP alike.
//
// A key's way: its record is written and flushed (state "queued"); then the
// batch's file is written and flushed into the queue under a claimed name
// (the loop leaves it alone until then); the request is answered. The loop
// prints it like any claimed file and, before the file goes, writes the
// result into the record (flushed). So after a kill or a power cut:
// - record without result, file there: it is printed (its journal resumes);
// - record without result, no file: it never reached the queue, nothing of
//   it printed; the client's retry queues it again;
// - record with result: the retry gets that result, never a second print.
// Records are kept for kKeepDays after their batch finished.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch_desk.h"
#include "command_file.h"
#include "desk_lock.h"
#include "own_folder.h"

namespace tillwire::watch {

class HttpDesk : public http::BatchDesk {
public:
    static constexpr int kKeepDays = 7;
    static constexpr size_t kLastBatches = 20;

    // keys: the folder of key records; queue: the watcher's copies folder;
    // claimed (may be null): where claimed folder files wait to be copied.
    // Handles of the desk's own.
    HttpDesk(std::unique_ptr<OwnFolder> keys, std::unique_ptr<OwnFolder> queue,
             std::unique_ptr<OwnFolder> claimed = nullptr);

    // Reads the records (those finished more than kKeepDays ago go). A record
    // that cannot be read is left where it is and said in notes.
    void Load(std::vector<std::string>& notes);

    // The claimed names of HTTP batches.
    static bool IsHttpName(const std::string& claimed);

    // BatchDesk, for the HTTP service's threads.
    http::Submitted Submit(const std::string& scope, const std::string& key, const std::string& commandText,
                           http::BatchView& view, std::string& why) override;
    bool Find(const std::string& scope, const std::string& key, http::BatchView& view) override;
    bool AwaitFinished(const std::string& scope, const std::string& key, int waitMs, http::BatchView& view) override;
    http::DeskStatus Status() override;

    // For the watcher's loop.
    // The key of an HTTP batch, for messages ("" when unknown).
    std::string KeyOf(const std::string& claimed);
    // True while the batch's file is still being written: not yet to print.
    bool Committing(const std::string& claimed);
    void Printing(const std::string& claimed);
    // The register is not ready; the batch waits first in line.
    void Waiting(const std::string& claimed, int resultCode, const std::string& text, size_t line);
    // The batch printed: its result into its record, flushed. False (why)
    // when it cannot be kept: the file stays and the batch is delivered again.
    bool Done(const std::string& claimed, const std::string& commandText, const std::string& answer,
              const RunReport& report, std::string& why);
    // Not a command batch: nothing printed.
    bool Failed(const std::string& claimed, const std::string& reason, std::string& why);
    // A folder batch's fate, for the status only (name as dropped).
    void FolderBatch(const std::string& claimed, const std::string& name, const std::string& state,
                     const std::string& why);
    void Register(bool ready, const std::string& text);
    // Removes records finished more than kKeepDays ago; cheap to call often.
    void Prune();

private:
    struct Record {
        std::string id;  // the record's file name without ".json"
        std::string scope, key, bodyHash, claimed;
        int64_t acceptedS = 0, finishedS = 0;  // seconds since 1970 (UTC)
        http::BatchView view;
    };
    static std::string IdOf(const std::string& scope, const std::string& key);
    bool Keep(const Record& record, std::string& why);
    bool QueueFile(Record& record, const std::string& commandText, std::string& why);
    // A batch's view as kept, with its live state (printing, waiting, its
    // place in the queue) while it is not finished.
    void Fill(const std::string& claimed, const http::BatchView& kept, http::BatchView& view,
              const std::vector<std::string>& queue) const;
    std::vector<std::string> QueueNames() const;
    Record* ByClaimed(const std::string& claimed);

    DeskLock lock_;
    std::unique_ptr<OwnFolder> keys_, queue_, claimed_;
    std::map<std::string, Record> records_;  // by id
    std::set<std::string> committing_;
    std::string printing_;
    std::string waitingFor_, waitingReason_, waitingText_;
    size_t waitingLine_ = 0;
    http::RegisterView register_;
    // The last folder batches (claimed name, view), newest last.
    std::vector<std::pair<std::string, http::BatchView>> folderBatches_;
    int64_t lastPruneS_ = 0;
};

// A new claimed name: "<20 digits>-<name>", the digits increasing across
// threads and restarts (the system clock in ns, moved on where two meet).
std::string NewClaimName(const std::string& name);
// Whether a name is one NewClaimName made.
bool IsClaimedName(const std::string& name);

}  // namespace tillwire::watch
