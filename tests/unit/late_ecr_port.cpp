/*
 * Simulates an ECR whose answers take time, on a virtual clock that moves only when the link sends
 * or waits. Send charges the line time of its bytes, then Receive acts on them and applies the
 * faults listed for that select or frame number. Answer queues bytes with their arrival times, and
 * reads advance the clock to meet them.
 */
#include "late_ecr_port.h"

#include <algorithm>

#include "ecr_link.h"

namespace tillwire::fakes {

void LateEcrPort::Purge() {
    // Only what has arrived can be dropped; the rest is still in the ECR.
    while (!input_.empty() && input_.front().at <= now) input_.pop_front();
}

void LateEcrPort::Send(const Bytes& bytes) {
    now += msPerByte * static_cast<double>(bytes.size());
    Receive(bytes);
}

bool LateEcrPort::InputReady(int timeoutMs) {
    if (!input_.empty() && input_.front().at <= now + timeoutMs) {
        // With the clock at 100 and a 55 ms wait, a byte due at 150 moves it to 150. The max keeps
        // it from running backwards for bytes that came earlier.
        now = std::max(now, input_.front().at);
        return true;
    }
    now += timeoutMs;
    return false;
}

uint8_t LateEcrPort::ReadByte(int timeoutMs, size_t) {
    if (!InputReady(timeoutMs)) return 0;
    const char byte = input_.front().byte;
    input_.pop_front();
    return static_cast<uint8_t>(byte);
}

void LateEcrPort::Answer(double startAt, const Bytes& body, bool corrupt) {
    Bytes frame = AnswerFrame(0x0A, body);
    if (corrupt) frame.back() = static_cast<char>(frame.back() ^ 0x5A);
    // Starting after the previous answer has left keeps input_ sorted by time, which Purge and
    // InputReady need since they look only at the front.
    double at = std::max(startAt, lineFreeAt_);
    for (char byte : frame) {
        at += msPerByte;
        input_.push_back({at, byte});
    }
    lineFreeAt_ = at;
}

void LateEcrPort::Receive(const Bytes& sequence) {
    if (sequence == WakeSequence()) {
        asleep_ = false;
        return;
    }
    if (sequence.size() > 15 && sequence[10] == kDc1 && sequence[11] == kDc1) {
        if (std::stoi(sequence.substr(12, sequence.size() - 17)) != address) return;
        ++selects;
        if (asleep_ || ignoreSelects.count(selects)) return;
        // The status is taken when the select comes in; the answer leaves late.
        Answer(now + answerDelayMs, series + ";" + std::to_string(status) + ";", corruptNext_);
        // Cleared only once an answer has gone out, so an ignored select leaves the corruption
        // pending.
        corruptNext_ = false;
        return;
    }
    if (sequence.size() >= 14 && sequence[5] == kLf) {
        const Bytes covered = sequence.substr(6, sequence.size() - 13);
        const CheckCode code = FrameCheckCode(covered);
        if (static_cast<uint8_t>(sequence[sequence.size() - 7]) != code.High ||
            static_cast<uint8_t>(sequence[sequence.size() - 6]) != code.Low) {
            return;  // a broken frame is not a command
        }
        // Only frames with a correct check code are numbered, and a refused frame still takes a
        // number and can still trigger the two answer faults below.
        const int frame = ++commandFrames;
        if (!refuse.count(frame)) {
            ++status;
            executed.push_back(covered.substr(0, covered.size() - 1));
        }
        if (loseAnswer.count(frame)) asleep_ = true;
        if (corruptAnswer.count(frame)) corruptNext_ = true;
    }
}

}  // namespace tillwire::fakes

