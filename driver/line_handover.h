#pragma once
// How one run takes over the line of its port's device from the runs before
// it, and hands it on (see line_record.h): what the last holder left tells
// the link what may still be on its way; nothing trustworthy known makes the
// link wait for a quiet line. The record says "held" from before the first
// select until the run lets go, so a run that is cut off is never taken for
// one that ended cleanly.
#include <memory>
#include <string>

#include "ecr_exchange.h"
#include "line_records.h"

namespace tillwire {

class LineHandover {
public:
    // Right after OpenPort, before the first select. False when the line
    // cannot be marked as held and an older record of it cannot be removed
    // either: a run cut off now would leave that record to be believed, so
    // the run must not use the line (why says what to do).
    // makeMissingRecord false (--check): a record that is not there is not
    // made. The next run, finding none, assumes the worst and waits for a
    // quiet line, as it would after this run; one that is there is kept up to
    // date as by any run, or the next would believe what it said before.
    bool TakeOver(const std::string& portName, std::string& why, bool makeMissingRecord = true);
    // Before ClosePort, with AnswersStillOwed: the record the next run reads.
    void LetGo(const OwedAnswers& left);
    // What TakeOver found: the record and what it was taken for.
    const std::string& Said() const { return said_; }

private:
    std::string said_;
    std::unique_ptr<LineRecordFile> file_;
    bool held_ = false;  // this run's "open" record is there
};

}  // namespace tillwire
