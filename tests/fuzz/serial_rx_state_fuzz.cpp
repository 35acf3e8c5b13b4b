// The serial driver's notification receivers, RxPkt (data frames) and RxAddr
// (address frames), against any bytes arriving in any pieces.
//
// Input: pieces of [how (bit 0: RxAddr, bits 1-7: how many of the queued
// bytes the notification announces)] [length] [bytes].
//
// Checked: every packet handed on is a whole frame with a good CRC inside the
// receive buffer; packets, dumps and the bytes still held account for every
// byte read; no read fails (a notification never announces more than is
// queued); and, for data frames alone, cutting the bytes into pieces changes
// nothing that the receiver hands on.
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
    struct Seen {
        std::vector<Bytes> packets;
        Bytes dumped;
        std::vector<size_t> dumpSizes;
        size_t framed = 0;  // bytes of the frames handed on as packets
        bool addressFrame = false;
    };

    void Reset() {
        seen = Seen{};
        RxState = RXSTART;
        RxPos = 0;
        RxCount = 0;
        RxCrc = 0;
    }

    void OnPacket(const uint8_t* data, uint32_t len) override {
        // The frame around the payload lies in the receive buffer.
        const size_t header = seen.addressFrame ? 1 : 2;
        const uint8_t* frame = data - header;
        FUZZ_CHECK(frame[0] == 0x55, Hex(frame, len + header + 2));
        if (seen.addressFrame) {
            FUZZ_CHECK(len == 2, std::to_string(len));
        } else {
            FUZZ_CHECK(len <= kMaxFramePayload && frame[1] == len + 2, std::to_string(len));
        }
        FUZZ_CHECK(vp::Crc16(frame, len + header + 2) == 0, Hex(frame, len + header + 2));
        seen.packets.emplace_back(data, data + len);
        seen.framed += len + header + 2;
    }
    void OnDump(const uint8_t* data, uint32_t len) override {
        FUZZ_CHECK(len <= kSerialRxBufferSize, std::to_string(len));
        seen.dumped.insert(seen.dumped.end(), data, data + len);
        seen.dumpSizes.push_back(len);
    }
    void OnError(const char* text, int32_t code) override {
        FUZZ_CHECK(false, std::string(text) + " " + std::to_string(code));
    }

    // Bytes read and not yet handed on.
    size_t Held() const { return RxState == RXSTART ? 0 : RxPos; }

    Seen seen;
};

using Feed = veltro::fuzz::SerialFeed<RecordingPort>;

void CheckState(RecordingPort& port, size_t read, const std::string& where) {
    FUZZ_CHECK(port.RxPos <= kSerialRxBufferSize, where + ": RxPos " + std::to_string(port.RxPos));
    const int s = port.RxState;
    FUZZ_CHECK(s == RXSTART || s == RXLEN || s == RXDATA || s == RXCRCH || s == RXCRCL || s == DUMP,
               where + ": state " + std::to_string(s));
    const size_t accounted = port.seen.framed + port.seen.dumped.size() + port.Held();
    FUZZ_CHECK(accounted == read, where + ": " + std::to_string(accounted) + " of " +
                                      std::to_string(read) + " bytes accounted for");
}

struct Piece {
    bool address;
    uint8_t announce;
    Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Feed& feed = Feed::Instance();
    RecordingPort& port = feed.Driver();
    // The notification receivers read only what is queued; the line stays
    // synchronous underneath, so the event thread posts nothing.
    port.SyncMode = 0;

    FuzzInput in(data, size);
    std::vector<Piece> pieces;
    Bytes all;
    bool anyAddress = false;
    while (!in.Empty()) {
        const uint8_t how = in.Byte();
        Piece p{(how & 1) != 0, static_cast<uint8_t>(how >> 1), in.Take(in.Byte())};
        anyAddress = anyAddress || p.address;
        all.insert(all.end(), p.bytes.begin(), p.bytes.end());
        pieces.push_back(std::move(p));
    }

    // In pieces, as notifications would come.
    feed.Purge();
    port.Reset();
    size_t written = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        feed.Append(p.bytes);
        written += p.bytes.size();
        const uint32_t queued = feed.Queued();
        if (queued == 0) {
            continue;  // no bytes, no notification
        }
        // A notification may announce fewer bytes than are queued by the
        // time the receiver runs, never more.
        const uint32_t count = p.announce == 0 ? queued : 1 + p.announce % queued;
        port.seen.addressFrame = p.address;
        if (p.address) {
            port.RxAddr(count);
        } else {
            port.RxPkt(count);
        }
        CheckState(port, written - feed.Queued(), "piece " + std::to_string(i) + " of " + Hex(all));
    }
    if (anyAddress) {
        return 0;
    }

    // The rest of the queue, then the same bytes in one piece: the receiver
    // must hand on the same packets and dumps either way.
    while (const uint32_t queued = feed.Queued()) {
        port.RxPkt(queued);
    }
    const RecordingPort::Seen pieced = port.seen;
    const int piecedState = port.RxState;
    const uint32_t piecedPos = port.RxPos;

    feed.Purge();
    port.Reset();
    feed.Append(all);
    while (const uint32_t queued = feed.Queued()) {
        port.RxPkt(queued);
    }
    CheckState(port, all.size(), "whole of " + Hex(all));
    FUZZ_CHECK(port.seen.packets == pieced.packets, Hex(all));
    FUZZ_CHECK(port.seen.dumped == pieced.dumped, Hex(all));
    FUZZ_CHECK(port.seen.dumpSizes == pieced.dumpSizes, Hex(all));
    FUZZ_CHECK(port.RxState == piecedState && port.RxPos == piecedPos, Hex(all));
    return 0;
}
