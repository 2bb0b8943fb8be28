#pragma once
// The watcher's queue: every batch, dropped into the folder or posted over
// HTTP, is a record of its own, made when the batch is taken. The batch's
// bytes are read once, then, into its copy (the file the driver prints and
// its journal names); the copy is flushed first, then the record: only a
// flushed record puts a batch in the queue. Nothing is ever decided from the
// shape of a name a dropper chose: the record says where the batch came from
// and how far it got.
//
// A record's way: "queued" (to print; the journal says how far it got),
// then "printed" (written before its journal closes: it is never printed
// again, whatever delivering its answer meets) or "failed" (nothing of it
// printed); it leaves the queue once its answer and file are where they
// belong: the copy goes first, then the record. So after a kill or a power
// cut a copy without its record is a batch whose record was cut off (taken
// in again), and a record without its copy is one that had finished.
//
// The loop and the HTTP service's threads share it: its list is held under
// a lock, the files of a batch are written outside it.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desk_lock.h"
#include "own_folder.h"

namespace tillwire::watch {

enum class BatchSource { Folder, Http };

struct BatchRecord {
    // "<20 digits>-<name>": the order of arrival, the name of its copy and,
    // for a folder batch, of the claimed file in Printing.
    std::string id;
    BatchSource source = BatchSource::Folder;
    std::string name;   // folder: as dropped; HTTP: what the copy is called
    std::string key;    // HTTP: its Idempotency-Key, for messages
    std::string state;  // "queued", "printed", "failed"
    std::string why;    // failed: why nothing of it was printed
    uint64_t size = 0;       // bytes taken
    int64_t modifiedNs = 0;  // the dropped file's time when it was read
    // A 0 byte ends a batch, as it ends a command file for the driver: the
    // line it is on (from 1) and the bytes after it, when any of them is not
    // a 0 byte too; 0 and 0 otherwise.
    uint64_t cutLine = 0, cutBytes = 0;
    uint64_t lines = 0;  // lines the driver reads (up to a cut)

    bool Printed() const { return state == "printed"; }
    bool Finished() const { return state == "printed" || state == "failed"; }
};

// Where a 0 byte cuts a text short (see BatchRecord), fed piece by piece.
class CutFinder {
public:
    void Add(const char* data, size_t size);
    uint64_t Line() const { return cutLine_; }
    // The lines the driver reads: up to the cut, the last one counted
    // whether it ends or not.
    uint64_t Lines() const { return lineEnds_ + 1; }
    uint64_t BytesAfter() const;

private:
    uint64_t lineEnds_ = 0;
    bool lastWasCr_ = false;
    uint64_t cutLine_ = 0, after_ = 0;
    bool more_ = false;  // a byte other than 0 after the cut
};

class BatchQueue {
public:
    // texts: where the copies are; records: where the records are. Handles of
    // the queue's own.
    BatchQueue(std::unique_ptr<OwnFolder> texts, std::unique_ptr<OwnFolder> records);

    // Reads the queue back at the start. A copy without its record (cut off
    // between the two, or left by a version without records) is taken in
    // again as it is: overHttp tells whether an HTTP key names it. A record
    // whose copy has gone is of a batch that had finished: it goes. What is
    // worth saying goes to notes.
    void Load(const std::function<bool(const std::string& id)>& overHttp, std::vector<std::string>& notes);

    // A batch from bytes at hand (HTTP). Durable and queued on true.
    bool AddText(BatchRecord batch, std::string_view text, std::string& why);

    // The driver holds a batch whole, and a few bytes for every line: a file
    // of more lines than this for each byte of LargestFileMB is refused, so
    // that a batch never takes more than about twice LargestFileMB.
    static constexpr uint64_t kBytesPerLine = 32;

    // A batch read from a file in a held folder, once, no link followed;
    // more than maxBytes, or more lines than maxBytes / kBytesPerLine, are
    // refused.
    enum class Intake {
        Added,       // durable and queued
        Missing,     // the file is not there
        Refused,     // not a regular file with one name, or too large (why)
        Unreadable,  // the file cannot be read (why)
        NotKept,     // its copy or record cannot be written (why): the watcher's own disk
    };
    Intake AddFile(BatchRecord batch, OwnFolder& from, const std::string& name, uint64_t maxBytes,
                   std::string& why);

    // A file was claimed under this id and is being read: it counts in the
    // queue's length and positions (it is in line), but is no batch to print
    // until AddFile has made it one; AddFile ends it however it ends, but
    // for NotKept (the claim waits and is tried again).
    void Claiming(const std::string& id);

    bool Has(const std::string& id) const;
    // In the queue, or held back (a record that cannot be read): never to
    // be taken in again under that id.
    bool Knows(const std::string& id) const;
    bool Find(const std::string& id, BatchRecord& batch) const;
    // The first batch still to print; false when none is.
    bool Next(BatchRecord& batch) const;
    // Batches that are finished and not yet delivered, in order.
    std::vector<BatchRecord> Finished() const;
    // The ids of the batches still to print, in order, with the claims
    // being read.
    std::vector<std::string> ToPrint() const;
    // Every batch in the queue, in order.
    std::vector<BatchRecord> All() const;

    // The batch's new state (and why), durable before it counts.
    bool Mark(const std::string& id, const std::string& state, const std::string& why, std::string& reason);
    // The batch leaves the queue: its copy, then its record.
    bool Remove(const std::string& id, std::string& why);

    // The copy the driver prints.
    std::string TextPath(const std::string& id) const { return texts_->Path() + id; }
    const std::string& RecordsPath() const { return records_->Path(); }

private:
    bool Keep(const BatchRecord& batch, std::string& why);
    Intake ReadFile(BatchRecord& batch, OwnFolder& from, const std::string& name, uint64_t maxBytes,
                    std::string& why);

    mutable DeskLock lock_;
    std::unique_ptr<OwnFolder> texts_, records_;
    std::map<std::string, BatchRecord> batches_;  // by id: the order of arrival
    std::set<std::string> heldBack_;
    std::set<std::string> claiming_;
};

const char* SourceName(BatchSource source);

// A new claimed name: "<20 digits>-<name>", the digits increasing across
// threads and restarts (the system clock in ns, moved on where two meet).
std::string NewClaimName(const std::string& name);
// Whether a name is one NewClaimName made.
bool IsClaimedName(const std::string& name);
// The name a claimed name was made from.
std::string NameInClaim(const std::string& claimed);

}  // namespace tillwire::watch
