#pragma once
// The batch journal: what a run has sent to the ECR for one batch, durable
// on disk before each command frame leaves, so that a run that was killed,
// stopped or cut off by a power failure can be resumed without printing a
// line twice, whatever runs in between.
//
// The file is a list of text records, each on its own line and carrying its
// own check code:
//   H 2 <command file> <size> <content hash> <ECR address> <series> <begun, s since 1970>
//   C <line> <status value read before the frame> <answer delay ms>   the frame may leave
//   R <line> <O|E> <status value for the answer line>                 the line's outcome
//   N <line>                       the frame did not execute: the line goes again
//   A <size> <content hash>        the answer that is about to replace the command file
//   F                              the batch is finished: never resumed
// A line with a C record and no R or N record after it is in doubt: its
// command may have reached the ECR, and only the ECR's status value can tell.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace tillwire {

// A batch is its command file's contents at its one path: the time it was
// written, the answer target and the port are not part of it.
struct BatchIdentity {
    std::string commandFile;  // the canonical path
    uint64_t size = 0;
    uint64_t contentHash = 0;

    bool operator==(const BatchIdentity& other) const {
        return commandFile == other.commandFile && size == other.size && contentHash == other.contentHash;
    }
    // 16 hex digits that name the batch's journal file.
    std::string Key() const;
};

// 64 bits over the text, FNV-1a over 8-byte words; fed in pieces of any size
// it gives what one call over the whole text gives.
class ContentHasher {
public:
    void Add(std::string_view piece);
    uint64_t Value() const;
    uint64_t Size() const { return size_; }

private:
    uint64_t hash_ = 1469598103934665603ull;
    uint64_t size_ = 0;
    char partial_[8] = {};
    size_t partialSize_ = 0;
};
uint64_t ContentHash(std::string_view text);

struct JournalLine {
    bool commandSent = false;  // a C record not yet settled by N
    Bytes statusBefore;        // of the last C record
    bool resolved = false;     // an R record after the last C record
    bool ok = false;
    Bytes statusValue;         // the value the answer line shows
};

struct JournalContents {
    BatchIdentity batch;
    int address = 0;
    Bytes series;
    int64_t begunSeconds = 0;
    std::map<size_t, JournalLine> lines;  // by line number, from 1
    int answerDelayMs = 0;
    std::optional<std::pair<uint64_t, uint64_t>> answer;  // size and hash of an A record
    bool finished = false;
    // Bytes of whole, good records from the start: what a run appends after.
    uint64_t validBytes = 0;

    std::optional<size_t> InDoubt() const;
    // " 1 2 5" for the lines recorded as printed, " none" when there are none.
    std::string PrintedLines() const;
};

enum class JournalState { Empty, Readable, Damaged };

// Reads journal text. A torn tail (records cut off by a power failure, with
// no good record after them) is left out of validBytes; a bad record with
// good ones after it, or good records without their header, make the journal
// Damaged (contents then hold what came before the damage).
JournalState ParseJournal(const Bytes& text, JournalContents& contents);

// The record texts, check code and line end included.
Bytes HeaderRecord(const JournalContents& batch);
Bytes CommandRecord(size_t line, const Bytes& statusBefore, int answerDelayMs);
Bytes OutcomeRecord(size_t line, bool ok, const Bytes& statusValue);
Bytes NotExecutedRecord(size_t line);
Bytes AnswerRecord(uint64_t size, uint64_t hash);
Bytes FinishedRecord();

}  // namespace tillwire
