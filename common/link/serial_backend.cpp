#include "serial_backend.h"

#include "trace.h"

namespace tillwire {

bool SerialBackend::OutputIdle(int timeoutMs) {
    if (!Usable()) return RefuseOperation(), false;
    // Send returns only once its bytes have left: unless one broke off,
    // nothing of ours can be waiting and there is no need to ask the port.
    if (outputDrained_) {
        Succeed();
        return true;
    }
    if (!DrainWithin({ClockNow(), timeoutMs > 0 ? timeoutMs : 0})) {
        if (lastError_ == timedOutError_) Succeed();  // still busy is an answer, not an error
        return false;
    }
    return true;
}

bool SerialBackend::InputReady(int timeoutMs) {
    if (!input_.Empty()) {
        Succeed();
        return true;
    }
    if (!Usable()) return RefuseOperation(), false;
    return WaitForInput({ClockNow(), timeoutMs > 0 ? timeoutMs : 0});
}

uint8_t SerialBackend::ReadByte(int timeoutMs, size_t atLeast) {
    if (input_.Empty()) {
        if (!Usable()) return RefuseOperation(), 0;
        const WaitBounds bounds{ClockNow(), timeoutMs > 0 ? timeoutMs : 0};
        // The reader needs more bytes than have come: they cannot all be
        // here before the line has carried them, so let it, and take them
        // with one read instead of waking up for each.
        if (atLeast > 1 && WaitForLine(atLeast, bounds)) return TakeByte();
        if (lost_) return 0;
        if (!WaitForInput(bounds)) {
            if (lastError_ == 0) lastError_ = timedOutError_;
            return 0;
        }
    }
    return TakeByte();
}

std::string SerialBackend::LastErrorText() const {
    return lastError_ == 0 ? std::string("OK") : ErrorText(lastError_);
}

void SerialBackend::MarkLost(int64_t error) {
    if (lost_) return;
    lost_ = true;
    lostError_ = error;
    DropBuffer();
    if (TraceOn()) TraceNote("port lost: " + ErrorText(error));
}

}  // namespace tillwire
