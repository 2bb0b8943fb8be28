#pragma once
// The ECR's end of the serial line: the master side of a pseudo-terminal.
// What it sends is paced at the speed the driver set on the line, so that a
// run takes as long as it would on a real cable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.h"

namespace tillwire {

int64_t MonotonicNs();

class PtyLine {
public:
    PtyLine() = default;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;
    ~PtyLine();

    // Creates the pseudo-terminal; false with error set when it cannot.
    bool Open(std::string& error);
    const std::string& SlavePath() const { return slavePath_; }

    // Waits up to timeoutMs for input, with SIGTERM, SIGINT and SIGUSR1 let
    // through only while waiting. Appends what arrived to received; false when
    // nothing came (time-out or a signal).
    bool Receive(int timeoutMs, Bytes& received);

    // Sends bytes one at a time, each when it would have crossed the line at
    // the current speed (10 bits a byte); with a burst of n, n at a time, as
    // a UART with an n-byte receive FIFO hands them on. The last group of an
    // answer goes as soon as its last byte is over.
    void Send(const Bytes& bytes);
    void SetBurst(size_t bytes) { burst_ = bytes > 0 ? bytes : 1; }
    // Closes both sides: the other end's port hangs up, as when a cable is
    // pulled. Nothing can be sent or received afterwards.
    void Close();

    int32_t LineSpeed() const;  // bits per second the driver set
    uint64_t SentBytes() const { return sentBytes_; }
    uint64_t ReceivedBytes() const { return receivedBytes_; }
    double SecondsOnLine() const { return double(lineNs_) / 1e9; }

private:
    int master_ = -1;
    int slave_ = -1;  // held open so that the master never sees a hang-up
    std::string slavePath_;
    int64_t lineFreeNs_ = 0;  // when the last byte sent has left the line
    uint64_t sentBytes_ = 0;
    uint64_t receivedBytes_ = 0;
    int64_t lineNs_ = 0;
    size_t burst_ = 1;
};

// SIGTERM and SIGINT set a flag instead of ending the process; they are
// blocked except inside PtyLine::Receive, so no signal is missed.
void InstallStopSignals();
bool StopRequested();

// SIGUSR1 ("switch the ECR on again") sets a flag the same way, let through
// only inside PtyLine::Receive, which then returns at once. Call after
// InstallStopSignals.
void InstallSwitchOnSignal();
// True once for every switch-on request that arrived since the last call.
bool TakeSwitchOnRequest();

}  // namespace tillwire
