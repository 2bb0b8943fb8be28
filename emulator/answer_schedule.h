#pragma once
// When each status answer leaves. A register busy printing answers a select
// late (--late, --late-answers). After a command it confirms the command with
// the next status answer, then prints the receipt, and every answer it owes
// meanwhile waits for the print (--hold-after-command): later than any delay
// the driver has seen from it. Answers leave in the order their selects came
// in, as on a serial line: one never overtakes an earlier one. No I/O and no
// clock of its own: the caller passes the time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "bytes.h"

namespace tillwire {

class AnswerSchedule {
public:
    // delaysMs: the n-th answer's delay (the last one repeats; empty: none).
    AnswerSchedule(std::vector<int> delaysMs, int holdAfterCommandMs);

    // True when every answer leaves as soon as its select is complete.
    bool Immediate() const;
    // Queues the answer to a select that came in at nowNs.
    void Add(const Bytes& answer, int64_t nowNs);
    // A command was executed: the answer to the next select leaves on its
    // own time, then the print starts and every later answer waits until
    // the hold has passed after it.
    void CommandExecuted();
    // The answers due by nowNs, in order, taken off the queue.
    std::vector<Bytes> TakeDue(int64_t nowNs);
    // When the next answer is due; -1 when none is queued.
    int64_t NextDueNs() const;
    size_t Owed() const { return queue_.size(); }
    // A register without power sends nothing it still owed.
    void Drop() { queue_.clear(); }

private:
    struct Pending {
        int64_t dueNs;
        Bytes answer;
    };
    const std::vector<int> delaysMs_;
    const int64_t holdNs_;
    size_t answers_ = 0;     // answers queued so far, for the n-th delay
    int64_t lastDueNs_ = 0;  // the latest answer's time: none leaves before it
    int64_t holdUntilNs_ = 0;  // the print's end: no answer leaves before it
    bool printAfterThis_ = false;  // the next answer added starts a print
    std::deque<Pending> queue_;
};

}  // namespace tillwire
