#include "sim/framing.h"

#include <algorithm>
#include <iostream>

#include "platform/crc16.h"

namespace veltro::sim {

namespace {

constexpr uint8_t kSync = 0x55;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PushBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void Erase(std::vector<uint8_t>& v, size_t n) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

}  // namespace

// ---- Codec ----

void Codec::Reset() {
    buffer_.clear();
}

void Codec::Feed(const uint8_t* data, size_t length, SteadyTime now) {
    buffer_.insert(buffer_.end(), data, data + length);
    lastFeed_ = now;
}

std::vector<uint8_t> Codec::Acknowledge(const Response&) {
    return {};
}

void Codec::Tick(SteadyTime) {}

void Codec::Bad(const std::string& why) {
    std::cerr << "zar-sim: bad " << name_ << " frame #" << ++badFrames_ << ": " << why << std::endl;
}

// ---- plain TCP ----

std::optional<std::vector<uint8_t>> TcpCodec::Next() {
    while (buffer_.size() >= 2) {
        if (buffer_[0] != kSync || buffer_[1] != kSync) {
            // Skip to the next pair of sync bytes (or a lone one at the end).
            size_t at = 1;
            while (at < buffer_.size() && !(buffer_[at] == kSync && (at + 1 == buffer_.size() ||
                                                                     buffer_[at + 1] == kSync))) {
                ++at;
            }
            Bad("no sync bytes; skipped " + std::to_string(at) + " bytes");
            Erase(buffer_, at);
            continue;
        }
        if (buffer_.size() < 12) {
            return std::nullopt;
        }
        const uint32_t total = Be32(buffer_.data() + 4);
        if (total < 12 || total - 12 > kMaxCommand) {
            Bad("total length " + std::to_string(total) + " out of range");
            Erase(buffer_, 2);
            continue;
        }
        const size_t n = total - 12;
        if (buffer_.size() < 12 + n) {
            return std::nullopt;
        }
        std::vector<uint8_t> payload(buffer_.begin() + 12,
                                     buffer_.begin() + 12 + static_cast<std::ptrdiff_t>(n));
        Erase(buffer_, 12 + n);
        return payload;
    }
    return std::nullopt;
}

std::vector<uint8_t> TcpCodec::Frame(const std::vector<uint8_t>& payload, Damage damage) const {
    std::vector<uint8_t> out = {kSync, kSync, 0xFF, 0xFF};
    PushBe32(out, static_cast<uint32_t>(payload.size() + 12));
    out.insert(out.end(), {0x00, 0x00, 0x07, 0xD0});
    out.insert(out.end(), payload.begin(), payload.end());
    if (damage == Damage::Frame) {
        out[0] = 0x5A;
    } else if (damage == Damage::Check && !payload.empty()) {
        out.back() ^= 0x01;  // no check word on TCP: the data itself arrives damaged
    }
    return out;
}

// ---- gateway ----

void GatewayCodec::Reset() {
    Codec::Reset();
    lost_ = false;
}

std::optional<std::vector<uint8_t>> GatewayCodec::Next() {
    if (lost_ || buffer_.size() < 10) {
        return std::nullopt;
    }
    const uint32_t timeout = Be32(buffer_.data());
    const uint32_t length = Be32(buffer_.data() + 4);
    if (length < 2 || length - 2 > kMaxCommand || buffer_[8] != 0xEC || buffer_[9] != 0x00) {
        // Nothing to resynchronise on: the request stream is lost.
        Bad("request header with length " + std::to_string(length) + " and marker " +
            std::to_string(buffer_[8]) + " " + std::to_string(buffer_[9]));
        lost_ = true;
        buffer_.clear();
        return std::nullopt;
    }
    if (buffer_.size() < 8 + size_t{length}) {
        return std::nullopt;
    }
    lastTimeoutMs_ = timeout;
    std::vector<uint8_t> payload(buffer_.begin() + 10, buffer_.begin() + 8 + length);
    Erase(buffer_, 8 + size_t{length});
    return payload;
}

std::vector<uint8_t> GatewayCodec::Acknowledge(const Response& response) {
    std::vector<uint8_t> out;
    if (response.refusal) {
        const std::string& text = response.refusal->text;
        out.push_back(1);
        PushBe32(out, static_cast<uint32_t>(response.refusal->errorNumber));
        PushBe32(out, static_cast<uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        return out;
    }
    out.assign(9, 0);
    return out;
}

std::vector<uint8_t> GatewayCodec::Frame(const std::vector<uint8_t>& payload, Damage damage) const {
    if (payload.size() > 255) {
        std::cerr << "zar-sim: a reply of " << payload.size()
                  << " bytes does not fit the gateway's length byte; not sent" << std::endl;
        return {};
    }
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (damage == Damage::Frame) {
        out[0] = static_cast<uint8_t>(out[0] + 1);  // announces a byte that never comes
    } else if (damage == Damage::Check && !payload.empty()) {
        out.back() ^= 0x01;
    }
    return out;
}

// ---- serial line ----

std::vector<uint8_t> SerialDataFrame(const std::vector<uint8_t>& payload) {
    // Sized up front: GCC 12 at -O3 misreads push_back followed by insert
    // as freeing an offset pointer.
    std::vector<uint8_t> out(payload.size() + 4);
    out[0] = kSync;
    out[1] = static_cast<uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    const uint16_t crc = platform::Crc16(out.data(), payload.size() + 2);
    out[payload.size() + 2] = static_cast<uint8_t>(crc >> 8);
    out[payload.size() + 3] = static_cast<uint8_t>(crc & 0xFF);
    return out;
}

std::vector<uint8_t> SerialAddressFrame(uint16_t address) {
    std::vector<uint8_t> out = {kSync, static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF)};
    const uint16_t crc = platform::Crc16(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    return out;
}

SerialCodec::SerialCodec(std::optional<uint16_t> address, std::chrono::milliseconds frameTimeout)
    : Codec("serial"), address_(address), frameTimeout_(frameTimeout) {}

void SerialCodec::Reset() {
    Codec::Reset();
    expectAddress_ = true;
    selected_ = false;
}

std::optional<std::vector<uint8_t>> SerialCodec::Next() {
    const bool addressed = address_.has_value();
    while (!buffer_.empty()) {
        if (buffer_[0] != kSync) {
            const auto next = std::find(buffer_.begin(), buffer_.end(), kSync);
            const auto skipped = static_cast<size_t>(next - buffer_.begin());
            Bad(std::to_string(skipped) + " stray bytes before a start byte");
            Erase(buffer_, skipped);
            continue;
        }
        if (addressed && expectAddress_) {
            if (buffer_.size() < 5) {
                return std::nullopt;
            }
            if (platform::Crc16(buffer_.data(), 5) != 0) {
                Bad("address frame with a bad CRC");
                Erase(buffer_, 1);
                continue;
            }
            selected_ = ((buffer_[1] << 8) | buffer_[2]) == *address_;
            expectAddress_ = false;
            Erase(buffer_, 5);
            continue;
        }
        if (buffer_.size() < 2) {
            return std::nullopt;
        }
        const size_t length = buffer_[1];
        if (length < 2) {
            // Neither byte can start a frame (0x55 is a valid length), so
            // both go, and the broken frame counts once.
            Bad("length byte " + std::to_string(length));
            Erase(buffer_, 2);
            expectAddress_ = true;
            continue;
        }
        if (buffer_.size() < 2 + length) {
            return std::nullopt;
        }
        expectAddress_ = true;
        if (platform::Crc16(buffer_.data(), 2 + length) != 0) {
            Bad("data frame with a bad CRC");
            Erase(buffer_, 2 + length);
            continue;
        }
        std::vector<uint8_t> payload(buffer_.begin() + 2,
                                     buffer_.begin() + static_cast<std::ptrdiff_t>(length));
        Erase(buffer_, 2 + length);
        if (addressed && !selected_) {
            ++framesForOthers_;
            continue;
        }
        return payload;
    }
    return std::nullopt;
}

std::vector<uint8_t> SerialCodec::Frame(const std::vector<uint8_t>& payload, Damage damage) const {
    if (payload.size() > 253) {
        std::cerr << "zar-sim: a reply of " << payload.size()
                  << " bytes does not fit a serial frame; not sent" << std::endl;
        return {};
    }
    std::vector<uint8_t> out = SerialDataFrame(payload);
    if (damage == Damage::Frame) {
        out[0] = 0x54;
    } else if (damage == Damage::Check) {
        out.back() ^= 0xFF;
    }
    return out;
}

void SerialCodec::Tick(SteadyTime now) {
    if (!buffer_.empty() && now - lastFeed_ > frameTimeout_) {
        Bad("incomplete frame of " + std::to_string(buffer_.size()) + " bytes dropped");
        buffer_.clear();
        expectAddress_ = true;
    }
}

}  // namespace veltro::sim
