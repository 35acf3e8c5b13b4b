#include "sim/board_float.h"

#include <cmath>

namespace veltro::sim {

namespace {

constexpr int kBias = 15;
constexpr int kMinExponent = -32768;
constexpr int kMaxExponent = 32767;
constexpr double kMaxMagnitude = 32767.0;

}  // namespace

BoardFloatWords EncodeBoardFloatWords(double value) {
    BoardFloatWords words;
    if (!std::isfinite(value) || value == 0.0) {
        if (std::isinf(value)) {
            words.mantissa = static_cast<uint16_t>((value < 0 ? 0x8000 : 0) | 0x7FFF);
            words.exponent = static_cast<uint16_t>(kMaxExponent + kBias);
        }
        return words;
    }
    const bool negative = value < 0;
    const double magnitude = std::fabs(value);
    // magnitude = f * 2^exp with f in [0.5, 1); a 15-bit mantissa with bit 14
    // set is f * 2^15, so the exponent is exp - 15.
    int exp = 0;
    std::frexp(magnitude, &exp);
    int e = exp - 15;
    double m = std::round(std::ldexp(magnitude, -e));
    if (m > kMaxMagnitude) {  // rounding carried into bit 15
        ++e;
        m = std::round(std::ldexp(magnitude, -e));
    }
    if (e > kMaxExponent) {
        e = kMaxExponent;
        m = kMaxMagnitude;
    }
    if (e < kMinExponent) {
        // Denormal side: keep the smallest exponent and let the magnitude shrink.
        e = kMinExponent;
        m = std::round(std::ldexp(magnitude, -e));
        if (m == 0.0) {
            return BoardFloatWords{};
        }
    }
    words.mantissa = static_cast<uint16_t>((negative ? 0x8000u : 0u) | static_cast<uint16_t>(m));
    words.exponent = static_cast<uint16_t>(static_cast<uint32_t>(e + kBias) & 0xFFFFu);
    return words;
}

std::array<uint8_t, 4> EncodeBoardFloat(double value) {
    const BoardFloatWords w = EncodeBoardFloatWords(value);
    return {static_cast<uint8_t>(w.mantissa >> 8), static_cast<uint8_t>(w.mantissa & 0xFF),
            static_cast<uint8_t>(w.exponent >> 8), static_cast<uint8_t>(w.exponent & 0xFF)};
}

}  // namespace veltro::sim
