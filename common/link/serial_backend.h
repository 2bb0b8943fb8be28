#pragma once
// What the serial backends (platform/block_serial_posix.cpp and
// block_serial_win32.cpp) share beyond the system calls, so that they behave
// the same at the edges:
// - every operation sets LastError() to 0 on success or to the OS error; a
//   read that gets no byte within its time sets the time-out error;
// - a port that goes away is lost for good: every later operation fails at
//   once with the error that showed it;
// - Send returns once its bytes have left the port (or breaks off), so only
//   a send that broke off can leave output waiting;
// - received bytes wait in a buffer, and a reader that needs several more
//   (ReadByte's read hint) lets the line carry them before it looks again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "serial_port.h"
#include "serial_receive_buffer.h"

namespace tillwire {

class SerialBackend : public SerialPort {
public:
    bool OutputIdle(int timeoutMs) final;
    bool InputReady(int timeoutMs) final;
    uint8_t ReadByte(int timeoutMs, size_t atLeast = 1) final;
    int LastError() const final { return int(lastError_); }
    std::string LastErrorText() const final;
    bool Lost() const final { return lost_; }

protected:
    // The platform's codes (errno values, Windows error codes) for an
    // operation on a port that is not open and for a read that timed out.
    SerialBackend(int64_t closedError, int64_t timedOutError)
        : closedError_(closedError), timedOutError_(timedOutError) {}

    // A wait's bounds on the backend's own clock: from start, limitMs at most.
    struct WaitBounds {
        int64_t start;
        int64_t limitMs;
    };

    virtual bool IsOpen() const = 0;
    virtual int64_t ClockNow() const = 0;  // the start of a wait
    virtual std::string ErrorText(int64_t error) const = 0;
    // Errors that say the device itself is gone, not that one call went wrong.
    virtual bool MeansPortLost(int64_t error) const = 0;
    // Waits within bounds until all output has left the port; false with
    // the time-out error when the time runs out first.
    virtual bool DrainWithin(const WaitBounds& bounds) = 0;
    // Waits for input within bounds; true once bytes are in input_.
    virtual bool WaitForInput(const WaitBounds& bounds) = 0;
    // With input_ empty and `needed` bytes still to come, waits until the
    // line can have carried them (input_.DueNs), within bounds, and takes
    // what came; false when nothing came or the timing is unknown.
    virtual bool WaitForLine(size_t needed, const WaitBounds& bounds) = 0;

    bool Usable() const { return IsOpen() && !lost_; }
    // The error of an operation on a port that is closed or lost.
    void RefuseOperation() { lastError_ = lost_ ? lostError_ : closedError_; }
    void Fail(int64_t error) {
        lastError_ = error;
        if (MeansPortLost(error)) MarkLost(error);
    }
    void Succeed() { lastError_ = 0; }
    void MarkLost(int64_t error);
    void DropBuffer() { input_.Drop(); }

    int64_t lastError_ = 0;
    bool outputDrained_ = true;  // the last Send completed, drain included
    bool lost_ = false;          // the device went away; lostError_ says how
    int64_t lostError_ = 0;
    SerialReceiveBuffer input_;  // received bytes not yet taken by ReadByte, the line's timing

private:
    uint8_t TakeByte() {
        Succeed();
        return input_.Take();
    }

    const int64_t closedError_;
    const int64_t timedOutError_;
};

}  // namespace tillwire
