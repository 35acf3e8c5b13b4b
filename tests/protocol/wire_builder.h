// Builds board replies field by field, big-endian, as the board sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltro::testing {

// Appends fields to a byte vector with no padding, most significant byte first, and returns itself
// so calls chain.
class WireBuilder {
  public:
    WireBuilder& C(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    WireBuilder& S(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        bytes_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // High word first, so 0x12345678 becomes 12 34 56 78.
    WireBuilder& L(uint32_t v) {
        S(static_cast<uint16_t>(v >> 16));
        return S(static_cast<uint16_t>(v));
    }
    // Board float: mantissa word, then exponent word.
    WireBuilder& F(uint16_t mantissa, uint16_t exponent) {
        S(mantissa);
        return S(exponent);
    }
    WireBuilder& Raw(const std::vector<uint8_t>& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    // Copies the characters only, with no terminator or length prefix.
    WireBuilder& Text(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // The reference stays valid only while the builder lives.
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    size_t Size() const { return bytes_.size(); }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace veltro::testing
