#pragma once
// The batch journals of a shop: one file per batch, in the first journal
// place that can be written (the program's folder, else the user's state
// folder), locked by one run at a time from reading them until its batch is
// closed.
//
// A batch stays open, its journal on disk, until its answer is written; in
// the meantime other batches may run on the same ECR. Before one of them
// sends anything, an open batch of that ECR whose last line is in doubt is
// settled by the ECR's status value, which nothing else has moved since, and
// the result is recorded in that batch's journal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch_journal.h"
#include "durable_file.h"
#include "journal_place.h"
#include "line_handover.h"

namespace tillwire {

using DurableFileOpener = std::unique_ptr<DurableFile> (*)(const std::string& path, std::string& error);

// How long an open batch waits for its command file to come back.
constexpr int64_t kResumeWithinSeconds = 24 * 3600;       // older: not resumed silently
constexpr int64_t kForgetOpenBatchSeconds = 7 * 24 * 3600;  // older: set aside
constexpr int64_t kKeepSetAsideSeconds = 30 * 24 * 3600;    // then removed

class JournalStore {
public:
    // places: the folders journals may live in, in order of preference.
    explicit JournalStore(std::vector<std::string> places, DurableFileOpener open = OpenDurableFile);
    ~JournalStore();

    // What a step found, beside the result code the run then ends with.
    struct Result {
        int code = 0;     // a ResultCode
        std::string why;  // for the message
    };

    // Before the port opens: proves a place writable, locks it and reads every
    // journal of every place. Ends the run with rcCannotSave when no place
    // can be written, rcCannotOpenPort when another run holds the lock.
    Result Open(int64_t nowSeconds);
    // For --check, instead of Open: the place a run would use and the
    // journals of every place, read only, with nothing made, locked, tidied
    // or written (a run may hold the lock meanwhile). whyNotUsable tells why
    // this user could not keep journals in a folder, as it is or once made
    // (empty: it could). rcCannotSave when no place could be used. After a
    // look only OpenBatches and TakeOverLine may follow.
    Result Look(int64_t nowSeconds, const std::function<std::string(const std::string& folder)>& whyNotUsable);
    const std::string& Place() const { return place_; }
    // The name of the lock file every run takes in its place.
    static const char* LockFileName();
    // Resume this run's batch whatever its age.
    void ResumeAnyAge(bool on) { resumeAnyAge_ = on; }

    // The batch of this run, still before the port opens. Its journal may
    // say that it was answered already (SameFile: the command file is the
    // answer text): rcAlreadyAnswered. A damaged journal of it, or one older
    // than a day, is set aside: rcJournalSetAside, why says which lines it
    // had recorded.
    Result Begin(const BatchIdentity& batch);

    // Right after OpenPort, before the first select: tells the link what
    // earlier runs left on the line of the port's device (LineHandover) and
    // marks it held. A batch with a line in doubt may have left answers of
    // unknown number on their way: the line must then stay quiet for longer
    // than this ECR has answered late. rcCannotOpenPort when the line's
    // record can be neither written nor removed.
    // makeMissingRecord false: a line record that is not there is not made
    // (--check, see LineHandover::TakeOver).
    Result TakeOverLine(const std::string& port, bool makeMissingRecord = true);
    // Before ClosePort, with AnswersStillOwed: what the next run on the
    // device must read away.
    void LetGoOfLine(const OwedAnswers& left);
    // What TakeOverLine found of the line's record (for --check).
    const std::string& LineFound() const { return line_.Said(); }

    // After the opening exchange, before any command frame: settles the
    // lines in doubt of this ECR's open batches (this run's too) by the
    // status value just read, and records it. rcNoEcr when this batch was
    // begun on another ECR, rcCannotSave when a journal cannot be written.
    Result Settle(int address, const Bytes& series, const Bytes& statusNow);

    // What an earlier run of this batch recorded for a line (from 1).
    const JournalLine* Earlier(size_t line) const;

    // The C record of a line's frame, with the status value just read; it
    // starts its way to the disk. CommandLeaving waits until it is there.
    // False: the journal failed and the frame must not leave (why: Failure).
    // A record already written for the same line and status value is not
    // written again: the pass writes it ahead, with the status value the
    // line is expected to find (the one the ECR showed after the line
    // before), so that its flush runs while the status is being read; only
    // when the ECR shows another value does the frame wait for a new record.
    bool CommandComing(size_t line, const Bytes& statusBefore, int answerDelayMs);
    bool CommandLeaving();
    // The line's record went ahead and no frame of it went out after all (its
    // status answer never came whole): the line is not in doubt, and its
    // record says so, durable with the next record, before any later frame.
    // Left open, a later line's print would read as this line's.
    void CommandNotSent(size_t line);
    // A line's outcome; durable with the next record.
    void Outcome(size_t line, bool ok, const Bytes& statusValue);
    // Makes every record so far durable; false when that failed.
    bool FlushAll();
    // The answer that is about to replace the command file (SameFile),
    // durable when this returns true.
    bool AnswerComing(uint64_t size, uint64_t hash);
    // The answer is written: the batch is closed, its journal marked
    // finished and removed.
    void Finish();

    // The open batches found (for --check): one line each.
    std::vector<std::string> OpenBatches() const;

    bool Failed() const { return failed_; }
    const std::string& Failure() const { return failure_; }
    // The journal file of this run's batch (empty before its first record).
    const std::string& JournalPath() const { return journalPath_; }

private:
    struct Found {
        std::string folder;
        std::string name;
        JournalContents contents;
        bool damaged = false;
    };
    std::string PathOf(const Found& found) const { return found.folder + found.name; }
    void ReadPlace(const std::string& folder);
    std::string SetAside(const Found& found);
    bool CutTornTail(const std::string& path, uint64_t validBytes);
    bool AppendTo(const std::string& path, uint64_t validBytes, const Bytes& records);
    bool Write(const Bytes& records, bool wait);
    void Fail(const std::string& why);

    std::vector<std::string> places_;
    DurableFileOpener open_;
    std::string place_;
    int64_t now_ = 0;
    bool resumeAnyAge_ = false;
    bool lookOnly_ = false;  // Look: no journal is tidied, set aside or written
    std::unique_ptr<FolderLock> lock_;
    LineHandover line_;
    std::vector<Found> found_;
    std::optional<size_t> mine_;  // index into found_: this batch's journal
    JournalContents batch_;       // this run's batch, as its header says
    std::string journalPath_;
    std::unique_ptr<DurableFile> file_;
    bool headerWritten_ = false;
    Bytes unwritten_;  // outcomes waiting to ride with the next record
    size_t commandLine_ = 0;  // the line and status value of the last C record
    Bytes commandStatus_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace tillwire
