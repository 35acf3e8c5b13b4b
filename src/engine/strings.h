// The system's string table: the network start-up text (103) and the
// diagnosis texts (104-143), byte for byte as operators know them.
//
// Thread use: constant data, any thread.
#pragma once

#include <string>

namespace veltro::engine {

constexpr int kFirstStringId = 103;
constexpr int kLastStringId = 143;

// The text of an id; empty for an id outside the table.
const char* StringText(int id);

// Text 106 is always followed by one of these parts, appended as one piece.
enum PartIndex : int { kPartInternalUart, kPartRam, kPartFlash, kPartPowerRam, kPartPowerFlash, kPartFlashId };
const char* UnexpectedPart(int part);  // "Internal UART\r\n", ...

// Text 125 with the channel number in place of its %d.
std::string AnalogInputText(int channel);

}  // namespace veltro::engine
