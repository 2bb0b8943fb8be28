/*
 * Queues received bytes behind a read index and predicts from one byte's arrival time when later
 * ones are due.
 */
#include "serial_receive_buffer.h"

namespace tillwire {

void SerialReceiveBuffer::Append(const char* data, size_t count) {
    bytes_.append(data, count);
    received_ += count;
}

uint8_t SerialReceiveBuffer::Take() {
    const uint8_t byte = uint8_t(bytes_[head_++]);
    if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
    }
    return byte;
}

void SerialReceiveBuffer::Drop() {
    bytes_.clear();
    head_ = 0;
    anchorNs_ = 0;
}

void SerialReceiveBuffer::Arrived(int64_t nowNs) {
    anchorNs_ = nowNs;
    anchorBytes_ = received_ - 1;
}

int64_t SerialReceiveBuffer::DueNs(size_t needed, int32_t bitsPerSecond) const {
    if (!pace_ || anchorNs_ == 0 || bitsPerSecond <= 0 || needed == 0) return 0;
    const int64_t byteNs = 10LL * 1000000000 / bitsPerSecond;
    // At 9600 bit/s byteNs is 1041666; right after Arrived, needed = 3 gives 1 + 3 - 1 = 3 byte
    // times past the anchor.
    return anchorNs_ + int64_t(received_ - anchorBytes_ + needed - 1) * byteNs;
}

}  // namespace tillwire
