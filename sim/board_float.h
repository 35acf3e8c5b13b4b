// The board's 4-byte number: a sign-and-magnitude mantissa word (bit 15 sign,
// bits 14-0 magnitude) and an exponent word biased by 15, both big-endian.
#pragma once

#include <array>
#include <cstdint>

namespace veltro::sim {

struct BoardFloatWords {
    uint16_t mantissa = 0;
    uint16_t exponent = 15;
};

// Nearest board float to `value`. The magnitude is normalised (bit 14 set)
// so the 15 bits carry as much precision as they can; zero is 00 00 00 0F.
// Values too small for the exponent word give zero, too large saturate.
BoardFloatWords EncodeBoardFloatWords(double value);

// The four wire bytes, mantissa word first.
std::array<uint8_t, 4> EncodeBoardFloat(double value);

}  // namespace veltro::sim
