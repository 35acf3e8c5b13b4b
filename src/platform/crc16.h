// CRC-16/XMODEM (polynomial 0x1021, MSB first, initial 0, no reflection, no
// final XOR): the check of serial frames and of the board's status words.
#pragma once

#include <cstddef>
#include <cstdint>

// One byte into the 16-bit register.
void CrcUpdate(uint16_t& crc, uint8_t byte);

namespace veltro::platform {

// The register after feeding `length` bytes into `crc`.
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t crc = 0);

}  // namespace veltro::platform
