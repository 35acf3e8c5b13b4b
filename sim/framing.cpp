/*
 * Turns transport byte streams into command payloads and wraps reply payloads in each transport's
 * frame. Codec owns a buffer with a consumed-prefix mark: Feed compacts and appends, each
 * subclass's Next parses from data()/size() and Consumes what it took, and Bad logs rejected
 * frames at a limited rate, with Tick reporting what was held back. TCP frames resynchronise on a
 * pair of sync bytes. A malformed gateway request header marks the stream lost until Reset. Serial
 * frames carry a CRC, and on an addressed line each data frame must follow an address frame that
 * selects a seat.
 */
#include "sim/framing.h"

#include <algorithm>

#include "platform/crc16.h"

namespace veltro::sim {

namespace {

constexpr uint8_t kSync = 0x55;
// Sync byte, two address bytes and two CRC bytes.
constexpr size_t kAddressFrameSize = 5;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PushBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

}  // namespace

// ---- Codec ----

void Codec::Reset() {
    // Empties the buffer only; badFrames_ keeps counting across connections.
    Clear();
}

void Codec::Feed(const uint8_t* bytes, size_t length, SteadyTime now) {
    // Compacting here, rather than in Consume, keeps pointers from data() valid while Next
    // consumes frame after frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    // lastFeed_ is what the serial frame timeout is measured from. now_ gives Bad a time to
    // rate-limit against without reading the clock.
    lastFeed_ = now;
    now_ = now;
}

void Codec::Consume(size_t n) {
    // Clamped, so consuming too much empties the buffer instead of running past its end.
    head_ += std::min(n, size());
}

void Codec::Clear() {
    buffer_.clear();
    head_ = 0;
}

// The base transport sends nothing ahead of a reply.
std::vector<uint8_t> Codec::Acknowledge(const Response&) {
    return {};
}

void Codec::Tick(SteadyTime now) {
    now_ = now;
    // Flushes the held-back count on a tick too, so it shows even when no further bad frame
    // arrives.
    ReportHeldBack(now);
}

void Codec::ReportHeldBack(SteadyTime now) {
    if (const uint64_t held = limit_.HeldBack(now)) {
        Say(std::to_string(held) + " more bad " + name_ + " frames not shown");
    }
}

void Codec::Bad(const std::string& why) {
    // Every bad frame is numbered, shown or not, so gaps in the logged numbers mark suppressed
    // ones.
    const uint64_t n = ++badFrames_;
    ReportHeldBack(now_);
    if (limit_.Allow(now_)) {
        Say("bad " + name_ + " frame #" + std::to_string(n) + ": " + why);
    }
}

// ---- plain TCP ----

std::optional<std::vector<uint8_t>> TcpCodec::Next() {
    // The 12-byte header is two sync bytes, two bytes unchecked on input, a 4-byte total length
    // that includes the header, and four more unchecked bytes, followed by the payload.
    while (size() >= 2) {
        const uint8_t* d = data();
        if (d[0] != kSync || d[1] != kSync) {
            // Skip to the next pair of sync bytes (or a lone one at the end).
            size_t at = 1;
            // A lone sync byte at the end stops the scan because its partner may come in the next
            // Feed. For 00 01 55 55, at = 2 and two bytes are skipped.
            while (at < size() && !(d[at] == kSync && (at + 1 == size() || d[at + 1] == kSync))) {
                ++at;
            }
            Bad("no sync bytes; skipped " + std::to_string(at) + " bytes");
            Consume(at);
            continue;
        }
        // The length sits at offset 4, so the whole header must be in before it is read.
        if (size() < 12) {
            return std::nullopt;
        }
        const uint32_t total = Be32(d + 4);
        // Tested as total < 12 first so total - 12 cannot wrap. Only the sync pair is dropped, and
        // the scan above then looks for the next one.
        if (total < 12 || total - 12 > kMaxCommand) {
            Bad("total length " + std::to_string(total) + " out of range");
            Consume(2);
            continue;
        }
        const size_t n = total - 12;
        if (size() < 12 + n) {
            return std::nullopt;
        }
        // A total of 13 gives a 1-byte payload at offset 12.
        std::vector<uint8_t> payload(d + 12, d + 12 + n);
        Consume(12 + n);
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
        // 0x5A is not a sync byte, so the receiver's sync check fails on the first byte.
        out[0] = 0x5A;
    } else if (damage == Damage::Check && !payload.empty()) {
        out.back() ^= 0x01;  // no check word on TCP: the data itself arrives damaged
    }
    return out;
}

// ---- gateway ----

void GatewayCodec::Reset() {
    Codec::Reset();
    // A new connection may read again after the previous stream was lost.
    lost_ = false;
}

std::optional<std::vector<uint8_t>> GatewayCodec::Next() {
    // The 10-byte header is a 4-byte timeout, a 4-byte length covering the two marker bytes plus
    // the payload, and the marker EC 00.
    if (lost_ || size() < 10) {
        return std::nullopt;
    }
    const uint8_t* d = data();
    const uint32_t timeout = Be32(d);
    const uint32_t length = Be32(d + 4);
    if (length < 2 || length - 2 > kMaxCommand || d[8] != 0xEC || d[9] != 0x00) {
        // Nothing to resynchronise on: the request stream is lost.
        Bad("request header with length " + std::to_string(length) + " and marker " +
            std::to_string(d[8]) + " " + std::to_string(d[9]));
        lost_ = true;
        Clear();
        return std::nullopt;
    }
    // A length of 3 means an 11-byte request: 8 header bytes, the 2 marker bytes and 1 payload
    // byte.
    if (size() < 8 + size_t{length}) {
        return std::nullopt;
    }
    // Recorded only once the whole request is in, so it always belongs to the payload returned.
    lastTimeoutMs_ = timeout;
    std::vector<uint8_t> payload(d + 10, d + 8 + length);
    Consume(8 + size_t{length});
    return payload;
}

// A refusal is 1, the error number, the text length and the text (9 + text bytes). Every other
// request gets nine zero bytes, the same size as a refusal with empty text.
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
    // The reply's length goes in a single byte, so 255 bytes is the most that can be framed.
    if (payload.size() > 255) {
        Say("a reply of " + std::to_string(payload.size()) +
            " bytes does not fit the gateway's length byte; not sent");
        return {};
    }
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (damage == Damage::Frame) {
        out[0] = static_cast<uint8_t>(out[0] + 1);  // announces a byte that never comes
    } else if (damage == Damage::Check && !payload.empty()) {
        // The length still matches, but the last data byte arrives with its low bit flipped.
        out.back() ^= 0x01;
    }
    return out;
}

// ---- serial line ----

std::vector<uint8_t> SerialDataFrame(const std::vector<uint8_t>& payload) {
    // Sized up front: GCC 12 at -O3 misreads push_back followed by insert
    // as freeing an offset pointer.
    std::vector<uint8_t> out(payload.size() + 4);
    // The length byte counts the payload plus the two CRC bytes: a 3-byte payload gives length 5
    // and a 7-byte frame.
    out[0] = kSync;
    out[1] = static_cast<uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    // The CRC covers the sync byte, the length byte and the payload, and goes out high byte first.
    const uint16_t crc = platform::Crc16(out.data(), payload.size() + 2);
    out[payload.size() + 2] = static_cast<uint8_t>(crc >> 8);
    out[payload.size() + 3] = static_cast<uint8_t>(crc & 0xFF);
    return out;
}

std::vector<uint8_t> SerialAddressFrame(uint16_t address) {
    std::vector<uint8_t> out = {kSync, static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF)};
    // The CRC covers the sync byte and both address bytes.
    const uint16_t crc = platform::Crc16(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    return out;
}

// No address means an empty list, which makes an unaddressed line where every good data frame is
// taken.
SerialCodec::SerialCodec(std::optional<uint16_t> address, std::chrono::milliseconds frameTimeout)
    : SerialCodec(address ? std::vector<uint16_t>{*address} : std::vector<uint16_t>{},
                  frameTimeout) {}

SerialCodec::SerialCodec(std::vector<uint16_t> addresses, std::chrono::milliseconds frameTimeout)
    : Codec("serial"), addresses_(std::move(addresses)), frameTimeout_(frameTimeout) {}

void SerialCodec::Reset() {
    Codec::Reset();
    // After a reset an address frame is awaited first, and no seat is selected.
    expectAddress_ = true;
    selected_.reset();
}

std::optional<size_t> SerialCodec::SeatOf(uint16_t address) const {
    // A seat is the address's position in the list; with a duplicate address, the first position
    // wins.
    const auto at = std::find(addresses_.begin(), addresses_.end(), address);
    if (at == addresses_.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(at - addresses_.begin());
}

bool SerialCodec::AddressFrameAhead() const {
    // A frame is taken as an address frame when the CRC run over all five bytes, its own CRC bytes
    // included, comes to zero.
    return size() >= kAddressFrameSize && platform::Crc16(data(), kAddressFrameSize) == 0;
}

void SerialCodec::TakeAddressFrame() {
    // Address bytes are big-endian. An address not in the list leaves no seat selected, so the
    // data frame that follows is dropped as one for another board.
    selected_ = SeatOf(static_cast<uint16_t>((data()[1] << 8) | data()[2]));
    expectAddress_ = false;
    Consume(kAddressFrameSize);
}

std::optional<std::vector<uint8_t>> SerialCodec::Next() {
    const bool addressed = !addresses_.empty();
    while (size() > 0) {
        const uint8_t* d = data();
        if (d[0] != kSync) {
            // Skips to the next sync byte, or over everything if there is none.
            const auto skipped = static_cast<size_t>(std::find(d, d + size(), kSync) - d);
            Bad(std::to_string(skipped) + " stray bytes before a start byte");
            Consume(skipped);
            continue;
        }
        if (addressed && expectAddress_) {
            if (size() < kAddressFrameSize) {
                return std::nullopt;
            }
            if (AddressFrameAhead()) {
                TakeAddressFrame();
                continue;
            }
            // A whole data frame whose address frame was lost is passed over
            // whole, so that nothing inside it is taken for a frame.
            const size_t length = d[1];
            // The length byte counts the payload and CRC, so the whole frame is 2 + length bytes.
            if (length >= 2 && size() >= 2 + length && platform::Crc16(d, 2 + length) == 0) {
                Bad("data frame without an address frame");
                Consume(2 + length);
                continue;
            }
            Bad("address frame with a bad CRC");
            // Only the sync byte goes, so a frame that starts inside the damaged bytes can still
            // be found.
            Consume(1);
            continue;
        }
        if (size() < 2) {
            return std::nullopt;
        }
        const size_t length = d[1];
        const bool whole = length >= 2 && size() >= 2 + length;
        const bool goodData = whole && platform::Crc16(d, 2 + length) == 0;
        if (addressed && AddressFrameAhead()) {
            // The address frame before came alone. Its data frame was due,
            // but this cannot be it, or it names this board while the
            // other frame named another (then it was a data frame read as
            // an address frame, and the line was one frame out of step).
            const bool ours = SeatOf(static_cast<uint16_t>((d[1] << 8) | d[2])).has_value();
            if (!goodData || (ours && !selected_)) {
                Bad("address frame without a data frame");
                TakeAddressFrame();
                continue;
            }
        }
        if (length < 2) {
            if (addressed && size() < kAddressFrameSize) {
                return std::nullopt;  // may yet be an address frame for 0x00xx or 0x01xx
            }
            // Neither byte can start a frame (0x55 is a valid length), so
            // both go, and the broken frame counts once.
            Bad("length byte " + std::to_string(length));
            Consume(2);
            // After a broken frame, the next thing due is an address frame.
            expectAddress_ = true;
            continue;
        }
        if (!whole) {
            return std::nullopt;
        }
        // Any whole frame, good or bad, ends the address-data pair.
        expectAddress_ = true;
        if (!goodData) {
            Bad("data frame with a bad CRC");
            Consume(2 + length);
            continue;
        }
        // The last two bytes are CRC: a length of 5 gives a 3-byte payload.
        std::vector<uint8_t> payload(d + 2, d + length);
        Consume(2 + length);
        if (addressed && !selected_) {
            // Frames for other boards are dropped without a Bad report; they are normal traffic on
            // a shared line.
            ++framesForOthers_;
            continue;
        }
        // The seat tells the caller which configured address was named; it is 0 on an unaddressed
        // line.
        seat_ = selected_.value_or(0);
        return payload;
    }
    return std::nullopt;
}

std::vector<uint8_t> SerialCodec::Frame(const std::vector<uint8_t>& payload, Damage damage) const {
    // A length byte of at most 255 minus the 2 CRC bytes leaves 253 payload bytes.
    if (payload.size() > 253) {
        Say("a reply of " + std::to_string(payload.size()) +
            " bytes does not fit a serial frame; not sent");
        return {};
    }
    std::vector<uint8_t> out = SerialDataFrame(payload);
    if (damage == Damage::Frame) {
        // 0x54 is not the sync byte, so the receiver skips the frame as stray bytes.
        out[0] = 0x54;
    } else if (damage == Damage::Check) {
        // Inverting the last CRC byte makes the CRC check fail while the frame keeps its size.
        out.back() ^= 0xFF;
    }
    return out;
}

void SerialCodec::Tick(SteadyTime now) {
    Codec::Tick(now);
    // The line has been quiet for less than the frame timeout, so a frame may still be arriving.
    if (now - lastFeed_ <= frameTimeout_) {
        return;
    }
    if (size() > 0) {
        Bad("incomplete frame of " + std::to_string(size()) + " bytes dropped");
        Clear();
    } else if (!expectAddress_) {
        Bad("address frame without a data frame dropped");
    }
    // After a silence, the line starts over: an address frame is awaited and no seat is selected.
    expectAddress_ = true;
    selected_.reset();
}

}  // namespace veltro::sim
