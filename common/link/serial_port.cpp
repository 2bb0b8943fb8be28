// Helpers of the serial component that every backend shares.
#include "serial_port.h"

namespace tillwire {

namespace {
// A port whose speed is unknown is taken for the slowest line in common use,
// so that a bound computed from it is generous rather than short.
constexpr int32_t kSlowestSpeed = 300;
// Time allowed beyond what the bytes need: USB adapters hand bytes on in
// steps of their latency timer, and the system may be busy.
constexpr int64_t kSendMarginMs = 1000;
}  // namespace

bool operator==(const SerialFlags& a, const SerialFlags& b) {
    return a.Binary == b.Binary && a.ParityCheck == b.ParityCheck && a.OutxCtsFlow == b.OutxCtsFlow &&
           a.OutxDsrFlow == b.OutxDsrFlow && a.Dtr == b.Dtr && a.DsrSensitivity == b.DsrSensitivity &&
           a.TxContinueOnXoff == b.TxContinueOnXoff && a.OutX == b.OutX && a.InX == b.InX &&
           a.ErrorChar == b.ErrorChar && a.Null == b.Null && a.Rts == b.Rts && a.AbortOnError == b.AbortOnError;
}

int64_t LineTimeMs(size_t byteCount, int32_t bitsPerSecond) {
    const int64_t speed = bitsPerSecond > 0 ? bitsPerSecond : kSlowestSpeed;
    const int64_t bits = int64_t(byteCount) * 10;
    return (bits * 1000 + speed - 1) / speed;
}

int64_t SendTimeLimitMs(size_t byteCount, int32_t bitsPerSecond) {
    // A quarter more than the line needs covers a clock that runs slow and
    // an adapter that pauses between its packets.
    const int64_t line = LineTimeMs(byteCount, bitsPerSecond);
    return line + line / 4 + kSendMarginMs;
}

}  // namespace tillwire
