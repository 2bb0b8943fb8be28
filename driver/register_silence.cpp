/*
 * Turns the link's reports of silence into news that names the line in flight, writes it to the
 * trace and then hands it to the sink, if one is set. The link calls in only while a SilenceReport
 * lives; the sink outlasts it.
 */
#include "register_silence.h"

#include <atomic>

#include "link_silence.h"
#include "trace.h"

namespace tillwire {

namespace {

SilenceSink& Sink() {
    static SilenceSink sink;
    return sink;
}

std::atomic<size_t> g_lineInFlight{0};

// Whole seconds, at least one: "no answer for 0 s" would read as a fault.
std::string Seconds(int64_t ms) { return std::to_string(ms < 1000 ? 1 : (ms + 500) / 1000) + " s"; }

void OnLinkSilence(const LinkSilence& link) {
    RegisterSilence news;
    news.silent = link.silent;
    news.line = g_lineInFlight.load();
    news.silentForMs = link.nowMs - link.sinceMs;
    news.sinceMs = link.sinceMs;
    TraceNote(SilenceWords(news));
    if (Sink()) Sink()(news);
}

}  // namespace

void SetSilenceSink(SilenceSink sink) { Sink() = std::move(sink); }

std::string SilenceWords(const RegisterSilence& news) {
    const std::string where = news.line == 0 ? std::string() : " at line " + std::to_string(news.line);
    if (news.silent) {
        return "the register stopped answering" + where + " (no answer for " + Seconds(news.silentForMs) +
               "): switch it on and check its cable. The driver keeps asking it as Retry and RetryCmd allow, "
               "which can take minutes, and prints no line twice";
    }
    return "the register answers again after " + Seconds(news.silentForMs) + " without an answer; " +
           (news.line == 0 ? std::string("the batch") : "line " + std::to_string(news.line)) + " goes on";
}

SilenceReport::SilenceReport() {
    // Cleared before observing starts, so that no news carries the previous pass's line.
    g_lineInFlight.store(0);
    SetLinkSilenceObserver(OnLinkSilence);
}

// Removes whichever observer is set, so two reports must not overlap.
SilenceReport::~SilenceReport() { SetLinkSilenceObserver(nullptr); }

void SilenceReport::LineInFlight(size_t line) { g_lineInFlight.store(line); }

}  // namespace tillwire
