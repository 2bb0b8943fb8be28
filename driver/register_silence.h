#pragma once
// What a run says while the register has stopped answering in the middle of a
// batch. The link keeps to its retries, which with the usual settings take
// minutes; the shop hears within seconds what is going on and what to do, and
// once more when the register answers again. Always in the trace; the Linux
// driver also prints it on standard error, the watcher shows it as its state.
// The Windows driver builds set no sink: a run opens no window of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tillwire {

struct RegisterSilence {
    bool silent = false;      // true: it stopped answering; false: it answers again
    size_t line = 0;          // the line in flight (from 1); 0: none yet
    int64_t silentForMs = 0;  // without an answer until now
    int64_t sinceMs = 0;      // LinkClockMs of the first select it left unanswered
};

using SilenceSink = std::function<void(const RegisterSilence&)>;
// Called on the thread that runs the batch, from within the link's waits: it
// must return quickly and never start an exchange.
void SetSilenceSink(SilenceSink sink);

// The driver's words for it.
std::string SilenceWords(const RegisterSilence& news);

// While one lives (one command pass), the link's silence is said with the
// line in flight.
class SilenceReport {
public:
    SilenceReport();
    ~SilenceReport();
    SilenceReport(const SilenceReport&) = delete;
    SilenceReport& operator=(const SilenceReport&) = delete;
    void LineInFlight(size_t line);
};

}  // namespace tillwire
