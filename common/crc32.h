#pragma once
// CRC-32 (IEEE 802.3, reflected, as zip and Ethernet use it): enough to tell
// a small record that was cut short, overwritten or edited from the one its
// writer left. Shared by the batch journals and the line records.
#include <cstdint>

#include "bytes.h"

namespace tillwire {

inline uint32_t Crc32(const Bytes& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace tillwire
