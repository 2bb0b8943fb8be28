/*
 * Gives each answer a due time in nanoseconds as it is added, and hands the answers out in order
 * once that time has come.
 */
#include "answer_schedule.h"

#include <algorithm>
#include <utility>

namespace tillwire {

AnswerSchedule::AnswerSchedule(std::vector<int> delaysMs, int holdAfterCommandMs)
    : delaysMs_(std::move(delaysMs)), holdNs_(int64_t(holdAfterCommandMs) * 1000000) {}

bool AnswerSchedule::Immediate() const {
    return holdNs_ == 0 && std::all_of(delaysMs_.begin(), delaysMs_.end(), [](int ms) { return ms == 0; });
}

void AnswerSchedule::Add(const Bytes& answer, int64_t nowNs) {
    // The last delay repeats: with 0 and 50, the first answer waits 0 ms and all later ones 50.
    const int delayMs = delaysMs_.empty() ? 0 : delaysMs_[std::min(answers_, delaysMs_.size() - 1)];
    ++answers_;
    // Never before the previous answer, so the queue stays sorted and TakeDue may stop at the
    // first one not due.
    const int64_t dueNs = std::max({nowNs + int64_t(delayMs) * 1000000, lastDueNs_, holdUntilNs_});
    lastDueNs_ = dueNs;
    queue_.push_back({dueNs, answer});
    // The hold starts after this answer: due at 100 ms with a hold of 30, the next waits until
    // 130.
    if (printAfterThis_) {
        printAfterThis_ = false;
        holdUntilNs_ = dueNs + holdNs_;
    }
}

void AnswerSchedule::CommandExecuted() {
    if (holdNs_ > 0) printAfterThis_ = true;
}

std::vector<Bytes> AnswerSchedule::TakeDue(int64_t nowNs) {
    std::vector<Bytes> due;
    while (!queue_.empty() && queue_.front().dueNs <= nowNs) {
        due.push_back(std::move(queue_.front().answer));
        queue_.pop_front();
    }
    return due;
}

int64_t AnswerSchedule::NextDueNs() const { return queue_.empty() ? -1 : queue_.front().dueNs; }

}  // namespace tillwire
