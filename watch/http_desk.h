#pragma once
// The watcher's side of its HTTP service: every HTTP batch is kept under its
// key on disk, beside the journals, and queued as a file in the watcher's
// own queue folder, so that one queue, one batch pass and one journal serve
// the folder and HTTP alike.
//
// A key's way: its record is written and flushed (state "queued"); then the
// batch joins the watcher's queue (BatchQueue: its copy and its queue record,
// flushed); the request is answered. The loop prints it like any batch and,
// before its journal closes, writes the result into the key's record
// (flushed). So after a kill or a power cut:
// - key record without result, batch in the queue: it is printed (its
//   journal resumes);
// - key record without result, not in the queue: it never reached it,
//   nothing of it printed; the client's retry queues it again;
// - key record with result: the retry gets that result, never a second print.
// Records are kept for kKeepDays after their batch finished.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch_desk.h"
#include "batch_queue.h"
#include "command_file.h"
#include "desk_lock.h"
#include "own_folder.h"

namespace tillwire::watch {

class HttpDesk : public http::BatchDesk {
public:
    static constexpr int kKeepDays = 7;
    static constexpr size_t kLastBatches = 20;

    // keys: the folder of key records (a handle of the desk's own); queue:
    // the watcher's queue, which must outlive the desk.
    HttpDesk(std::unique_ptr<OwnFolder> keys, BatchQueue& queue);

    // Reads the records (those finished more than kKeepDays ago go). A record
    // that cannot be read is left where it is and said in notes.
    void Load(std::vector<std::string>& notes);

    // Whether a key record names this batch of the queue.
    bool Claims(const std::string& claimed);

    // BatchDesk, for the HTTP service's threads.
    http::Submitted Submit(const std::string& scope, const std::string& key, const std::string& commandText,
                           http::BatchView& view, std::string& why) override;
    bool Find(const std::string& scope, const std::string& key, http::BatchView& view) override;
    bool AwaitFinished(const std::string& scope, const std::string& key, int waitMs, http::BatchView& view) override;
    http::DeskStatus Status() override;

    // For the watcher's loop.
    // The key of an HTTP batch, for messages ("" when unknown).
    std::string KeyOf(const std::string& claimed);
    void Printing(const std::string& claimed);
    // The register is not ready; the batch waits first in line (since it
    // began to wait: a batch that goes on waiting keeps its time).
    void Waiting(const std::string& claimed, int resultCode, const std::string& text, size_t line);
    // The register stopped answering silentForMs ago at line (from 1; 0:
    // none) while the batch prints: it waits for it, the link still asking.
    void Silent(const std::string& claimed, const std::string& text, size_t line, int64_t silentForMs);
    // The register answers again: the batch prints on.
    void AnswersAgain(const std::string& claimed);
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
    // A batch's view as kept, with its live state (printing, waiting, its
    // place in the queue) while it is not finished.
    void Fill(const std::string& claimed, const http::BatchView& kept, http::BatchView& view,
              const std::vector<std::string>& queue) const;
    Record* ByClaimed(const std::string& claimed);
    // The batches still to print, in order (under the lock).
    std::vector<std::string> ToPrint();

    DeskLock lock_;
    std::unique_ptr<OwnFolder> keys_;
    BatchQueue& queue_;
    std::map<std::string, Record> records_;  // by id
    std::string printing_;
    std::string waitingFor_, waitingReason_, waitingText_;
    size_t waitingLine_ = 0;
    int64_t waitingSinceS_ = 0;
    http::RegisterView register_;
    // The last folder batches (claimed name, view), newest last.
    std::vector<std::pair<std::string, http::BatchView>> folderBatches_;
    int64_t lastPruneS_ = 0;
};

}  // namespace tillwire::watch
