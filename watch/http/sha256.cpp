/*
 * Hashes a byte string with SHA-256 and compares two strings without stopping at the first
 * difference. Add gathers input into a 64-byte block, and each full block goes through Compress,
 * which mixes it into the eight state words. Hex then pads what is left, runs the last one or two
 * blocks and writes the state as text. Hex alters the block and state it reads, so an object
 * serves one message: all Add calls first, then Hex once.
 */
#include "sha256.h"

#include <array>
#include <cstdint>

namespace tillwire::http {

namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0, the left shift would be by 32, which is undefined for a 32-bit value.
uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256 {
public:
    void Add(std::string_view data) {
        for (const char c : data) {
            block_[filled_++] = static_cast<uint8_t>(c);
            // Emptying the block as soon as it fills keeps filled_ below 64 between calls, so Hex
            // has room for its 0x80 byte.
            if (filled_ == block_.size()) Compress();
        }
        length_ += data.size();
    }

    std::string Hex() {
        const uint64_t bits = length_ * 8;
        // A 1 bit, zeros up to 56 bytes into a block, the length in bits.
        block_[filled_++] = 0x80;
        // The length needs the last 8 bytes. A 55-byte message reaches 56 here and fits one block;
        // a 56-byte one reaches 57, so this block is zero-filled and the length goes into another.
        if (filled_ > 56) {
            while (filled_ < block_.size()) block_[filled_++] = 0;
            Compress();
        }
        while (filled_ < 56) block_[filled_++] = 0;
        for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<uint8_t>(bits >> (8 * i));
        Compress();
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const uint32_t word : state_) {
            // Highest four bits first, leading zeros kept: 0x0000000a gives "0000000a".
            for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(word >> shift) & 15];
        }
        return out;
    }

private:
    void Compress() {
        std::array<uint32_t, 64> w{};
        for (size_t i = 0; i < 16; ++i) {
            // Big-endian on any host: bytes 61 62 63 80 become 0x61626380. Widening first keeps
            // the shift by 24 out of a signed int's top bit.
            w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 |
                   uint32_t{block_[4 * i + 2]} << 8 | uint32_t{block_[4 * i + 3]};
        }
        for (size_t i = 16; i < 64; ++i) {
            const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (size_t i = 0; i < 64; ++i) {
            const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
            const uint32_t choice = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
            const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + majority;
            // The order matters: each variable takes its neighbour's value before that one is
            // overwritten, and e needs the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
        filled_ = 0;
    }

    std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> block_{};
    size_t filled_ = 0;
    uint64_t length_ = 0;
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
    Sha256 hash;
    hash.Add(data);
    return hash.Hex();
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at whatever the earlier ones were.
    unsigned char difference = 0;
    // OR keeps any differing bit: 'a' against 'c' leaves 0x02, which later equal bytes cannot
    // clear.
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace tillwire::http
