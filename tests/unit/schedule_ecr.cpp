#include "schedule_ecr.h"

#include <algorithm>
#include <limits>

#include "ecr_exchange.h"
#include "ecr_link.h"

namespace tillwire::fakes {

namespace {

constexpr int kGoneError = 5;  // what a gone device answers (EIO)

}  // namespace

bool ScheduleEcr::Dead() {
    if (stopAtMs >= 0 && now >= stopAtMs) {
        stopAtMs = -1;
        if (onStop) onStop();
    }
    if (killed_) return true;
    if (overrunAtMs >= 0 && now >= overrunAtMs) {
        overran_ = true;
        killed_ = true;
    } else if (killAtMs >= 0 && now >= killAtMs) {
        killed_ = true;
        if (onKill) onKill();
    }
    if (killed_) lastError_ = kGoneError;
    return killed_;
}

void ScheduleEcr::NewRun(double killAt, double overrunAt, double stopAt) {
    killAtMs = killAt;
    stopAtMs = stopAt;
    overrunAtMs = overrunAt;
    killed_ = false;
    overran_ = false;
    lastError_ = 0;
}

void ScheduleEcr::Open(const std::string& name) {
    portName = name;
    open_ = true;
    if (keepWhileClosed) return;
    // What came in while no one held the port went nowhere.
    while (!input_.empty() && input_.front().at <= now) input_.pop_front();
}

void ScheduleEcr::Release() {
    Dead();  // a run killed after its last exchange dies before it writes anything down
    open_ = false;
    releasedLinkMs = LinkClockMs();
    releasedAt = now;
}

void ScheduleEcr::Purge() {
    if (Dead()) return;
    // Only what has arrived can be dropped; the rest is still in the register.
    while (!input_.empty() && input_.front().at <= now) input_.pop_front();
}

bool ScheduleEcr::OutputIdle(int) { return !Dead(); }

void ScheduleEcr::Send(const Bytes& bytes) {
    if (Dead()) return;
    // A write that has started reaches the line, even if the run dies meanwhile.
    now += msPerByte * static_cast<double>(bytes.size());
    Receive(bytes);
}

bool ScheduleEcr::InputReady(int timeoutMs) {
    if (Dead()) return false;
    double deadline = std::numeric_limits<double>::infinity();
    if (killAtMs >= 0) deadline = std::min(deadline, killAtMs);
    if (overrunAtMs >= 0) deadline = std::min(deadline, overrunAtMs);
    const bool comes = !input_.empty() && input_.front().at <= now + timeoutMs;
    const double until = comes ? std::max(now, input_.front().at) : now + timeoutMs;
    if (until >= deadline) {
        now = std::max(now, deadline);
        Dead();
        return false;
    }
    now = until;
    return comes;
}

uint8_t ScheduleEcr::ReadByte(int timeoutMs, size_t) {
    if (!InputReady(timeoutMs)) return 0;
    const char byte = input_.front().byte;
    input_.pop_front();
    return static_cast<uint8_t>(byte);
}

void ScheduleEcr::AnswerSelect(long long select) {
    Bytes frame = AnswerFrame(0x0A, series + ";" + std::to_string(status) + ";");
    if (corruptAnswers.count(select)) frame.back() = static_cast<char>(frame.back() ^ 0x5A);
    if (cutAnswers.count(select)) frame.resize(frame.size() / 2);
    // In order: an answer leaves once the one before it has, and not while
    // the register prints.
    double at = std::max({now + answerDelayMs(select), printingUntil_, lineFreeAt_});
    for (char byte : frame) {
        at += msPerByte;
        input_.push_back({at, byte});
    }
    lineFreeAt_ = at;
}

void ScheduleEcr::Receive(const Bytes& sequence) {
    if (sequence == WakeSequence()) {
        asleep_ = false;
        return;
    }
    if (sequence.size() > 15 && sequence[10] == kDc1 && sequence[11] == kDc1) {
        const long long select = ++selects;
        lastSelectLinkMs = LinkClockMs();
        lastSelectAt = now;
        if (asleep_ || now < darkUntil_ || ignoredSelects.count(select)) return;
        AnswerSelect(select);
        return;
    }
    if (sequence.size() >= 14 && sequence[5] == kLf) {
        const Bytes covered = sequence.substr(6, sequence.size() - 13);
        const CheckCode code = FrameCheckCode(covered);
        if (static_cast<uint8_t>(sequence[sequence.size() - 7]) != code.High ||
            static_cast<uint8_t>(sequence[sequence.size() - 6]) != code.Low) {
            return;  // a broken frame is not a command
        }
        const long long frame = ++commandFrames;
        if (refusedFrames.count(frame)) return;
        executed.push_back({covered.substr(0, covered.size() - 1), status});
        ++status;
        printingUntil_ = now + printMs;
        if (silentAfterFrame.count(frame)) asleep_ = true;
        const auto dark = darkAfterFrame.find(frame);
        if (dark != darkAfterFrame.end()) darkUntil_ = now + dark->second;
    }
}

}  // namespace tillwire::fakes
