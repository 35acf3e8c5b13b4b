/*
 * Computes a 16-bit CRC over bytes, most significant bit first, from a 256-entry table built at
 * compile time; passing the previous result as crc continues one checksum across several buffers.
 */
#include "platform/crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t reg = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        }
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

void CrcUpdate(uint16_t& crc, uint8_t byte) {
    // The top byte of crc, combined with the new byte, picks the table entry.
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
}

namespace veltro::platform {

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t crc) {
    for (size_t i = 0; i < length; ++i) {
        CrcUpdate(crc, data[i]);
    }
    return crc;
}

}  // namespace veltro::platform
