#pragma once
// What the runs on this machine tell each other about the line of each port:
// how late its ECR has answered, and the answers it still owed when the last
// run let go of the port. A register busy printing answers every select late
// and keeps sending after the driver has closed the port; the next run must
// read those answers away, or it takes the status they show (from before its
// own commands) for the status now.
//
// Kept as text in "Tillwire-line.state" in the journal place, one line a port:
// port, longest answer delay (ms), answers owed, a broken frame (0/1), and the
// steady-clock time (ms, see LinkClockMs) from which the line is sure to be
// quiet. Changed only under the journals' lock.
#include <map>
#include <string>

#include "bytes.h"
#include "ecr_exchange.h"

namespace tillwire {

class LineMemory {
public:
    // Lines that cannot be read are left out: a port then counts as unknown.
    static LineMemory Parse(const Bytes& text);
    Bytes Text() const;

    bool Knows(const std::string& port) const { return ports_.count(port) != 0; }
    // What the port's line still holds at nowMs: the answers owed only while
    // they may still come (a steady clock that went back means the machine
    // started again since: they have long come).
    OwedAnswers At(const std::string& port, int64_t nowMs) const;
    // A run lets go of the port. The longest delay ever seen is kept.
    void Leave(const std::string& port, const OwedAnswers& owed);
    // An answer delay learnt while a run is going on; true when it is longer
    // than any known for the port.
    bool NoteDelay(const std::string& port, int delayMs);

private:
    std::map<std::string, OwedAnswers> ports_;
};

}  // namespace tillwire
