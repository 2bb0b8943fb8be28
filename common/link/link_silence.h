#pragma once
// A register that stops answering in the middle of a batch keeps the link
// busy for minutes (every wait runs its Retry attempts, every line its
// RetryCmd transactions) before the run can say anything. A program that
// wants to tell its user at once sets an observer: the exchange's waits report
// what they found to the silence watch below, which calls the observer once
// when selects have gone unanswered for a few seconds on a port where the
// register had answered, and once more when a valid answer comes again.
//
// The observer only looks: nothing here changes what the link sends, how long
// it waits or how often it tries. It is called on the thread that runs the
// exchange, between two waits, never from a signal handler; it must return
// quickly (say it, note it) and never call the exchange itself. The one-shot
// driver's command pass sets one for its run; nothing is set by default.
#include <atomic>
#include <cstdint>

namespace tillwire {

// How long selects go unanswered before it is said. Not stretched by the
// delays the link has learnt from this register: one dark spell teaches it a
// delay as long as the spell, and the next silence would be said that much
// later. A register that takes longer than this to answer a select is said to
// have stopped and, when its answer comes, to answer again.
constexpr int kSilenceNoticeMs = 3000;

struct LinkSilence {
    bool silent = false;     // true: no answer since sinceMs; false: it answers again
    int64_t sinceMs = 0;     // the first select left unanswered (LinkClockMs)
    int64_t nowMs = 0;       // when this is said (LinkClockMs)
};

using LinkSilenceObserver = void (*)(const LinkSilence& news);

// Sets (or, with nullptr, clears) the observer.
void SetLinkSilenceObserver(LinkSilenceObserver observer);

// The clock the watch below reads (nullptr: LinkClockMs). Tests whose
// register keeps a clock of its own hand it in.
using LinkSilenceClock = int64_t (*)();
void SetLinkSilenceClock(LinkSilenceClock clock);

// What the exchange's waits found, for one port at a time. Times are
// LinkClockMs. Kept apart from the exchange so that its rules can be tried
// with times of the test's choosing.
class SilenceWatch {
public:
    // A port was opened: the register has not answered on it yet, and a
    // register that never answered is not said to have stopped.
    void NewPort();
    void SelectSent(int64_t nowMs);
    // A valid answer was read.
    void Heard(int64_t nowMs, LinkSilenceObserver observer);
    // A wait ended without input (or a frame could not be read).
    void Quiet(int64_t nowMs, int64_t noticeMs, LinkSilenceObserver observer);
    bool Said() const { return said_; }

private:
    bool heardOnPort_ = false;
    bool unanswered_ = false;        // a select has gone out since the last answer
    int64_t unansweredSinceMs_ = 0;  // the first of them
    bool said_ = false;
};

// For the exchange (ecr_exchange.cpp): the process's one watch, told about
// every wait of the one thread that runs exchanges, at the watch's clock.
void LinkSilenceNewPort();
void LinkSilenceSelectSent();
void LinkSilenceHeard();
void LinkSilenceQuiet();

}  // namespace tillwire
