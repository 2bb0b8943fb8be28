/*
 * Reads what the last run recorded about a port's line, passes the verdict to the link as
 * expectations, and replaces the record with an open one before the line is used. LetGo later
 * overwrites that open record with a closed one carrying the answers still owed. The two share
 * file_ and held_, so LetGo writes only after a TakeOver that got its own record written.
 */
#include "line_handover.h"

#include "run_notices.h"
#include "trace.h"

namespace tillwire {

bool LineHandover::TakeOver(const std::string& portName, std::string& why, bool makeMissingRecord) {
    held_ = false;
    std::string noRecord;
    file_ = LineRecordFile::ForPort(portName, noRecord);
    const MachineNow now = MachineClockNow();
    LineRecord record;
    const RecordRead read = file_ ? file_->Read(record) : RecordRead::Missing;
    LineVerdict verdict;
    if (file_) {
        verdict = JudgeLineRecord(read, record, file_->Device(), now, LongestAnswerDelayMs());
    } else {
        verdict.why = "no line record is kept: " + noRecord;
    }
    if (read == RecordRead::Damaged) {
        Notice("the line record " + file_->Path() +
               " is damaged; this run waits for a quiet line before it believes the ECR, and writes it anew");
    }
    said_ = (file_ ? file_->Path() : portName) + ": " + verdict.why;
    TraceNote("line of " + portName + ": " + said_);
    if (verdict.known) {
        ExpectAnswersOwed(verdict.owed);
    } else {
        ExpectUnknownLine();
    }
    ExpectAnswerDelay(verdict.owed.answerDelayMs);
    // Dropping file_ makes TakeOver succeed without writing and leaves LetGo nothing to do. A
    // damaged record does not count as missing, so it is still rewritten below.
    if (file_ && read == RecordRead::Missing && !makeMissingRecord) {
        said_ += " (not made by this check)";
        file_.reset();
    }
    if (!file_) return true;

    LineRecord held;
    held.state = LineRecord::State::Open;
    held.device = file_->Device();
    held.boot = now.boot;
    held.writtenMs = LinkClockMs();
    // Carried into the open record so that the delay is still on file if this run never reaches
    // LetGo.
    held.owed.answerDelayMs = verdict.owed.answerDelayMs;
    std::string failure, notice;
    const bool written = file_->Write(held, failure, notice);
    if (!notice.empty()) Notice(notice);
    if (written) {
        held_ = true;
        return true;
    }
    // No record at all tells the next run as much as "held" would.
    std::string stays;
    if (file_->Remove(stays)) {
        TraceNote(failure + "; the line record was removed, the next run waits for a quiet line");
        file_.reset();
        return true;
    }
    why = "the line record of " + portName + " can be neither written nor removed (" + failure + "; " + stays +
          "): were this run cut off, the next would believe it. Remove the file, or let this user write it, "
          "and run again";
    TraceNote(why);
    file_.reset();
    return false;
}

void LineHandover::LetGo(const OwedAnswers& left) {
    if (!file_ || !held_) return;
    // Cleared before the write, so a second call does nothing, even when this write fails.
    held_ = false;
    LineRecord closed;
    closed.state = LineRecord::State::Closed;
    closed.device = file_->Device();
    closed.boot = MachineClockNow().boot;
    closed.writtenMs = LinkClockMs();
    closed.owed = left;
    // With nothing owed, a leftover time would have no meaning, so it is stored as zero.
    if (!left.Any()) closed.owed.quietFromMs = 0;
    std::string failure, notice;
    if (!file_->Write(closed, failure, notice)) {
        TraceNote(failure + "; the line record stays \"held\": the next run waits for a quiet line");
    }
    if (!notice.empty()) Notice(notice);
}

}  // namespace tillwire
