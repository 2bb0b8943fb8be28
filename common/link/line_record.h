#pragma once
// What the runs on this machine tell each other about one serial device's
// line. A register busy printing answers every select late and keeps
// answering after the driver has closed the port; the next run on the same
// device must read those answers away (or wait for a quiet line) before it
// believes a status answer, or it takes an old status for the status now.
//
// One record per device, whatever port name or configuration reached it:
// - open: a run holds the line (written before its first select). Found by
//   the next run, it tells of a run that was cut off: answers of unknown
//   number may be on their way.
// - closed: the last run let go of the line and left these answers owed.
// A checksum covers the whole text: a file cut short, overwritten or edited
// by hand reads as damaged, and a damaged record is never believed.
#include <cstdint>
#include <string>

#include "bytes.h"
#include "ecr_exchange.h"

namespace tillwire {

struct LineRecord {
    enum class State { Open, Closed };
    State state = State::Closed;
    std::string device;    // the device's identity ("4:64", "\Device\Serial0")
    std::string boot;      // the system start the clock values below count from
    int64_t writtenMs = 0; // LinkClockMs when written
    OwedAnswers owed;      // closed: what the line still holds; open: only the delay hint

    Bytes Text() const;
};

enum class RecordRead { Missing, Damaged, Intact };

// Reads a record's text; anything but a whole, unchanged record is Damaged.
RecordRead ParseLineRecord(const Bytes& text, LineRecord& record);

// What this machine's clock says now.
struct MachineNow {
    std::string boot;    // this system start's identity
    int64_t uptimeMs = 0;  // how long the system has been up
    int64_t clockMs = 0;   // LinkClockMs
};

// What a run may believe of the line when it takes it over.
struct LineVerdict {
    bool known = false;  // false: assume the worst (ExpectUnknownLine)
    OwedAnswers owed;    // known: the answers still coming; either way the delay hint
    std::string why;     // for the trace
};

// longestAnswerMs: the longest any answer may take on this link; a record
// from an earlier system start is believed only once the system has been up
// that long (its owed answers have all come by then).
LineVerdict JudgeLineRecord(RecordRead read, const LineRecord& record, const std::string& device,
                            const MachineNow& now, int64_t longestAnswerMs);

}  // namespace tillwire
