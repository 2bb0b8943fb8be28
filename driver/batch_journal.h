#pragma once
// The batch journal: what this run has sent to the ECR, durable on disk
// before each command frame leaves, so that a run that was killed, stopped or
// cut off by a power failure can be resumed without printing a line twice.
//
// The file is a list of text records, each on its own line and carrying its
// own check code:
//   H <batch: command file, size, time, content hash, answer file, ECR address, series>
//   C <line> <status value before the command> <answer delay ms>   a command frame may leave
//   R <line> <O|E> <status value for the answer line>               the line's outcome
// A line with a C record and no R record after it is in doubt: its command
// may have reached the ECR, and only the ECR's status value can tell.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "durable_file.h"

namespace tillwire {

struct BatchIdentity {
    std::string commandFile;  // full path
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    uint64_t contentHash = 0;
    std::string answerFile;   // full path
    int address = 0;
    Bytes series;

    bool operator==(const BatchIdentity& other) const;
};

uint64_t ContentHash(std::string_view text);  // 64 bits, FNV-1a over words

struct JournalLine {
    bool commandSent = false;  // a C record
    Bytes statusBefore;        // of the last C record
    bool resolved = false;     // an R record after the last C record
    bool ok = false;
    Bytes statusValue;         // the value the answer line shows
};

struct JournalContents {
    BatchIdentity batch;
    std::map<size_t, JournalLine> lines;  // by line number, from 1
    int answerDelayMs = 0;

    std::optional<size_t> InDoubt() const;
};

enum class JournalState { Empty, Readable, Damaged };

// Reads journal text. A torn last record (cut off by a power failure) is
// ignored; a bad record with good ones after it, or records without their
// batch, make the journal Damaged.
JournalState ParseJournal(const Bytes& text, JournalContents& contents);

// The record texts, check code included.
Bytes HeaderRecord(const BatchIdentity& batch);
Bytes CommandRecord(size_t line, const Bytes& statusBefore, int answerDelayMs);
Bytes OutcomeRecord(size_t line, bool ok, const Bytes& statusValue);

// The journal of one port, as a run uses it.
using DurableFileOpener = std::unique_ptr<DurableFile> (*)(const std::string& path, std::string& error);

class BatchJournal {
public:
    // open makes the file the records go to (tests hand in one that records
    // what happens when).
    explicit BatchJournal(std::string path, DurableFileOpener open = OpenDurableFile);
    ~BatchJournal();

    // Reads what an earlier run left behind. A journal that cannot be read is
    // set aside under another name, never trusted.
    void Load();
    // The batch of this run. Records of another batch are discarded (the
    // trace says which lines of which file they had printed); records of the
    // same batch are what this run resumes from.
    void Begin(const BatchIdentity& batch);
    // A journal was left behind by an interrupted run (of any batch), and
    // the ECR's answer delay it had seen.
    bool LeftBehind() const { return haveEarlier_; }
    int LeftBehindAnswerDelayMs() const { return haveEarlier_ ? earlier_.answerDelayMs : 0; }
    const JournalLine* Earlier(size_t line) const;
    std::optional<size_t> InDoubt() const;

    // Writes the record of line's command ahead of its transaction, expecting
    // the status value to be expectedBefore, and starts flushing it.
    void PrepareCommand(size_t line, const Bytes& expectedBefore, int answerDelayMs);
    // Just before the frame leaves: the record with the status value really
    // read before it is durable when this returns (false: it is not, and the
    // journal is off for the rest of the run).
    bool CommandLeaving(size_t line, const Bytes& statusBefore, int answerDelayMs);
    // The line's outcome; it becomes durable with the next record.
    void Outcome(size_t line, bool ok, const Bytes& statusValue);
    // Makes every record so far durable (before the run stops or writes).
    void FlushAll();
    // The answer file is written: the journal has done its work.
    void Finish();

    const std::string& Path() const { return path_; }

private:
    bool Write(const Bytes& records, bool wait);
    void Disable(const std::string& why);

    std::string path_;
    DurableFileOpener open_;
    JournalContents earlier_;
    bool haveEarlier_ = false;
    bool sameBatch_ = false;
    BatchIdentity batch_;
    std::unique_ptr<DurableFile> file_;
    bool disabled_ = false;
    bool headerWritten_ = false;
    Bytes unwritten_;  // outcomes waiting to ride with the next record
    std::optional<std::pair<size_t, Bytes>> prepared_;
};

}  // namespace tillwire
