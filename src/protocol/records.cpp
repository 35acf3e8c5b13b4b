#include "protocol/records.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/crc16.h"
#include "platform/message_box.h"
#include "platform/user_exception.h"

namespace {

// A description that does not fit its record or block is our own bug; the
// operator is told once and the command is abandoned.
[[noreturn]] void DescriptionFault() {
    namespace vp = veltro::platform;
    vp::ShowMessageBox("Software error: Invalid struct description", vp::kMbOk | vp::kMbIconStop);
    throw vp::UserException();
}

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t BigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

void DecodeStruct(void* record, size_t recordSize, const uint8_t* data, size_t dataSize,
                  const char* description) {
    if (description == nullptr) {
        DescriptionFault();
    }
    auto* out = static_cast<unsigned char*>(record);
    size_t at = 0;  // offset in the record
    size_t in = 0;  // offset in the wire block
    for (const char* p = description; *p != '\0'; ++p) {
        const size_t width = veltro::protocol::FieldWidth(*p);
        if (width == 0) {
            DescriptionFault();
        }
        // Natural alignment: each field starts on a multiple of its own size.
        at = (at + width - 1) / width * width;
        if (out == nullptr || data == nullptr || at + width > recordSize || in + width > dataSize) {
            DescriptionFault();
        }
        switch (width) {
            case 1:
                out[at] = data[in];
                break;
            case 2: {
                const uint16_t v = BigEndian16(data + in);
                std::memcpy(out + at, &v, sizeof v);
                break;
            }
            default: {
                if (*p == 'F' || *p == 'f') {
                    float v = 0.0f;
                    DecodeFloat(BigEndian16(data + in), BigEndian16(data + in + 2), v);
                    std::memcpy(out + at, &v, sizeof v);
                } else {
                    const uint32_t v = BigEndian32(data + in);
                    std::memcpy(out + at, &v, sizeof v);
                }
                break;
            }
        }
        at += width;
        in += width;
    }
}

void DecodeFloat(uint16_t mantissa, uint16_t exponent, float& out) {
    int32_t magnitude = mantissa & 0x7FFF;
    if (mantissa & 0x8000) {
        magnitude = -magnitude;
    }
    const auto e = static_cast<int16_t>(static_cast<uint16_t>(exponent - 15));
    const double value = std::ldexp(static_cast<double>(magnitude), e);
    // A 15-bit magnitude is exact in a float wherever the float can hold the
    // value at all; beyond that the conversion must not be left to chance.
    if (value > FLT_MAX) {
        out = std::numeric_limits<float>::infinity();
    } else if (value < -FLT_MAX) {
        out = -std::numeric_limits<float>::infinity();
    } else {
        out = static_cast<float>(value);
    }
}

namespace veltro::protocol {

namespace {

uint16_t ComplementCrc(uint32_t word, int bytes) {
    uint16_t crc = 0;
    for (int i = 0; i < bytes; ++i) {
        CrcUpdate(crc, static_cast<uint8_t>(~(word >> (8 * i))));
    }
    return crc;
}

}  // namespace

bool StartupCheckOk(const SbStatus& status) {
    return ComplementCrc(status.Startup, 4) == status.StartupCrc;
}

bool CrashCheckOk(const SbStatus& status) {
    return ComplementCrc(status.Crash, 2) == status.CrashCrc;
}

}  // namespace veltro::protocol
