// The silence watch: selects unanswered for a few seconds on a port where the
// register had answered are said once, a valid answer after them once more.
#include "link_silence.h"

#include "ecr_exchange.h"

namespace tillwire {

namespace {

std::atomic<LinkSilenceObserver> g_observer{nullptr};
std::atomic<LinkSilenceClock> g_clock{nullptr};

int64_t NowMs() {
    const LinkSilenceClock clock = g_clock.load();
    return clock ? clock() : LinkClockMs();
}

SilenceWatch& ProcessWatch() {
    static SilenceWatch watch;
    return watch;
}

}  // namespace

void SetLinkSilenceObserver(LinkSilenceObserver observer) { g_observer.store(observer); }

void SilenceWatch::NewPort() {
    heardOnPort_ = false;
    unanswered_ = false;
    said_ = false;
}

void SilenceWatch::SelectSent(int64_t nowMs) {
    if (unanswered_) return;
    unanswered_ = true;
    unansweredSinceMs_ = nowMs;
}

void SilenceWatch::Heard(int64_t nowMs, LinkSilenceObserver observer) {
    heardOnPort_ = true;
    unanswered_ = false;
    if (!said_) return;
    said_ = false;
    if (observer) observer(LinkSilence{false, unansweredSinceMs_, nowMs});
}

void SilenceWatch::Quiet(int64_t nowMs, int64_t noticeMs, LinkSilenceObserver observer) {
    if (said_ || !heardOnPort_ || !unanswered_) return;
    if (nowMs - unansweredSinceMs_ < noticeMs) return;
    // Said only to an observer: one set later hears of a silence that
    // begins after it was set.
    if (!observer) return;
    said_ = true;
    observer(LinkSilence{true, unansweredSinceMs_, nowMs});
}

void SetLinkSilenceClock(LinkSilenceClock clock) { g_clock.store(clock); }

void LinkSilenceNewPort() { ProcessWatch().NewPort(); }

void LinkSilenceSelectSent() { ProcessWatch().SelectSent(NowMs()); }

void LinkSilenceHeard() { ProcessWatch().Heard(NowMs(), g_observer.load()); }

void LinkSilenceQuiet() { ProcessWatch().Quiet(NowMs(), kSilenceNoticeMs, g_observer.load()); }

}  // namespace tillwire
