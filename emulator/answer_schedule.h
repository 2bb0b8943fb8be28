#pragma once
// When each status answer leaves. A register busy printing answers a select
// late (--late, --late-answers), and while it prints a receipt it holds the
// answers it owes (--hold-after-command). Answers leave in the order their
// selects came in, as on a serial line: one never overtakes an earlier one.
// No I/O and no clock of its own: the caller passes the time.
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
    // A command was executed at nowNs: every owed answer, and every answer to
    // a select coming in during the hold, waits until the hold is over.
    // Returns how many owed answers it held back.
    size_t CommandExecuted(int64_t nowNs);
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
    int64_t holdUntilNs_ = 0;
    std::deque<Pending> queue_;
};

}  // namespace tillwire
