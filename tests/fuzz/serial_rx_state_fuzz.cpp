// The serial driver's notification receivers, RxPkt and RxAddr, against any
// bytes arriving in any pieces, data bytes (space parity) and address bytes
// (mark parity, which the driver's line, set to space parity, marks) mixed.
//
// Input: pieces of [how] [length] [bytes]; how: bit 0 the piece is sent with
// mark parity, bit 1 RxAddr runs for it (else RxPkt), bits 2-7 how many of
// the queued bytes the notification announces (0: all).
//
// Checked after every notification: what the receiver handed on (dumps and
// whole frames, in order) is exactly the start of the byte stream, and with
// the bytes it still holds accounts for every byte read; every packet is a
// whole frame with a good CRC whose bytes all carry the mark of its kind; no
// read fails. At the end, the same bytes given in one notification must give
// the same packets and dumps.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/crc16.h"
#include "serial_feed.h"

namespace vp = veltro::platform;
using veltro::fuzz::Bytes;
using veltro::fuzz::FuzzInput;
using veltro::fuzz::Hex;

namespace {

class RecordingPort : public CSerialPort {
  public:
    // What the receiver handed on, in order.
    struct Emitted {
        enum Kind { kDump, kData, kAddress } kind;
        Bytes bytes;  // a dump's bytes, or the whole frame of a packet
        bool operator==(const Emitted& o) const { return kind == o.kind && bytes == o.bytes; }
    };

    void Reset() {
        emitted.clear();
        RxState = RXSTART;
        RxPos = 0;
        RxCount = 0;
        RxCrc = 0;
    }

    void OnPacket(const uint8_t* data, uint32_t len) override {
        // The frame around the payload lies in the receive buffer; its form
        // tells the kind: 55 hi lo, or 55 L payload.
        const bool address = len == 2 && data[-1] == 0x55;
        const size_t header = address ? 1 : 2;
        const uint8_t* frame = data - header;
        const std::string hex = Hex(frame, len + header + 2);
        if (!address) {
            FUZZ_CHECK(frame[0] == 0x55 && frame[1] == len + 2 && len <= kMaxFramePayload, hex);
        }
        FUZZ_CHECK(vp::Crc16(frame, len + header + 2) == 0, hex);
        emitted.push_back(
            {address ? Emitted::kAddress : Emitted::kData, Bytes(frame, frame + len + header + 2)});
    }
    void OnDump(const uint8_t* data, uint32_t len) override {
        FUZZ_CHECK(len <= kSerialRxBufferSize, std::to_string(len));
        emitted.push_back({Emitted::kDump, Bytes(data, data + len)});
    }
    void OnError(const char* text, int32_t code) override {
        FUZZ_CHECK(false, std::string(text) + " " + std::to_string(code));
    }

    // Bytes read and not yet handed on.
    size_t Held() const { return RxState == RXSTART ? 0 : RxPos; }

    std::vector<Emitted> emitted;
};

using Feed = veltro::fuzz::SerialFeed<RecordingPort, 'd'>;

struct Piece {
    bool marked;
    bool rxAddr;
    uint8_t announce;
    Bytes bytes;
};

void CheckState(const RecordingPort& port, const Bytes& stream, const std::vector<bool>& marks,
                size_t read, const std::string& where) {
    FUZZ_CHECK(port.RxPos <= kSerialRxBufferSize, where + ": RxPos " + std::to_string(port.RxPos));
    const int s = port.RxState;
    FUZZ_CHECK(s == RXSTART || s == RXLEN || s == RXDATA || s == RXCRCH || s == RXCRCL || s == DUMP,
               where + ": state " + std::to_string(s));
    size_t at = 0;
    for (const auto& e : port.emitted) {
        FUZZ_CHECK(at + e.bytes.size() <= read, where + ": handed on more than was read");
        FUZZ_CHECK(std::equal(e.bytes.begin(), e.bytes.end(), stream.begin() + at),
                   where + ": handed on " + Hex(e.bytes) + " at " + std::to_string(at));
        if (e.kind != RecordingPort::Emitted::kDump) {
            const bool address = e.kind == RecordingPort::Emitted::kAddress;
            for (size_t i = at; i < at + e.bytes.size(); ++i) {
                FUZZ_CHECK(marks[i] == address,
                           where + ": a frame of mixed marks at " + std::to_string(at));
            }
        }
        at += e.bytes.size();
    }
    FUZZ_CHECK(at + port.Held() == read, where + ": " + std::to_string(at) + " handed on, " +
                                             std::to_string(port.Held()) + " held, " +
                                             std::to_string(read) + " read");
}

void Flush(RecordingPort& port, Feed& feed) {
    while (const uint32_t queued = feed.Queued()) {
        port.RxPkt(queued);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Feed& feed = Feed::Instance();
    RecordingPort& port = feed.Driver();
    // The receivers read only what is queued; the line stays synchronous
    // underneath, so the event thread posts nothing.
    port.SyncMode = 0;

    FuzzInput in(data, size);
    std::vector<Piece> pieces;
    while (!in.Empty()) {
        const uint8_t how = in.Byte();
        pieces.push_back(
            {(how & 1) != 0, (how & 2) != 0, static_cast<uint8_t>(how >> 2), in.Take(in.Byte())});
    }

    // In pieces, one notification each.
    feed.Purge();
    port.Reset();
    Bytes stream;
    std::vector<bool> marks;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        feed.SetBoardParity(p.marked ? vp::Parity::kMark : vp::Parity::kSpace);
        feed.Append(p.bytes);
        stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
        marks.insert(marks.end(), p.bytes.size(), p.marked);
        const uint32_t queued = feed.Queued();
        if (queued == 0) {
            continue;  // no bytes, no notification
        }
        // A notification may announce fewer bytes than are queued by the
        // time the receiver runs, never more.
        const uint32_t count = p.announce == 0 ? queued : 1 + p.announce % queued;
        if (p.rxAddr) {
            port.RxAddr(count);
        } else {
            port.RxPkt(count);
        }
        CheckState(port, stream, marks, stream.size() - feed.Queued(),
                   "piece " + std::to_string(i) + " of " + Hex(stream));
    }
    Flush(port, feed);
    CheckState(port, stream, marks, stream.size(), "end of " + Hex(stream));
    const auto pieced = port.emitted;
    const int piecedState = port.RxState;
    const uint32_t piecedPos = port.RxPos;

    // All queued first, then one notification.
    feed.Purge();
    port.Reset();
    for (const Piece& p : pieces) {
        feed.SetBoardParity(p.marked ? vp::Parity::kMark : vp::Parity::kSpace);
        feed.Append(p.bytes);
    }
    Flush(port, feed);
    CheckState(port, stream, marks, stream.size(), "whole of " + Hex(stream));
    FUZZ_CHECK(port.emitted == pieced, Hex(stream));
    FUZZ_CHECK(port.RxState == piecedState && port.RxPos == piecedPos, Hex(stream));
    return 0;
}
