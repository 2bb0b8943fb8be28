#pragma once
// What both serial backends keep of the receiving side, apart from the
// system calls: the bytes read from the port and not yet handed out, and the
// line's timing, which lets a reader that needs several more bytes sleep
// until the line can have carried them and take them with one read instead
// of waking up for each.
#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace tillwire {

class SerialReceiveBuffer {
public:
    bool Empty() const { return head_ == bytes_.size(); }
    size_t Waiting() const { return bytes_.size() - head_; }

    // Bytes read from the port, in the order they came.
    void Append(const char* data, size_t count);
    void Append(char byte) { Append(&byte, 1); }

    // The next byte; the buffer must not be empty.
    uint8_t Take();

    // Drops what has not been handed out, and the line's timing with it.
    void Drop();

    // The last byte read so far has only just arrived (we were waiting when
    // it came): later waits count the line's time from here.
    void Arrived(int64_t nowNs);

    // After the reads that followed a wait: whether the bytes came one at a
    // time, given how many were waiting before. A line that hands over
    // several at once (a UART's FIFO, a USB packet) is not worth pacing.
    void JudgePace(size_t waitingBefore) { pace_ = Waiting() - waitingBefore == 1; }

    // The timing no longer holds (a wait for the line brought nothing).
    void ForgetTiming() { anchorNs_ = 0; }

    // When `needed` more bytes can have arrived on a line of bitsPerSecond
    // (10 bits a byte), on the clock Arrived was given; 0 when the timing is
    // unknown or the line not worth pacing: then the reader waits for the
    // next byte as usual.
    int64_t DueNs(size_t needed, int32_t bitsPerSecond) const;

private:
    Bytes bytes_;          // received bytes not yet handed out
    size_t head_ = 0;      // next byte of bytes_ to hand out
    uint64_t received_ = 0;  // bytes appended since the port opened
    // When a byte arrived while we waited for it, and how many had come by
    // then; bytes that follow come one every 10 bit times. 0 when unknown.
    int64_t anchorNs_ = 0;
    uint64_t anchorBytes_ = 0;
    bool pace_ = false;    // bytes come one at a time: waits follow the line
};

}  // namespace tillwire
