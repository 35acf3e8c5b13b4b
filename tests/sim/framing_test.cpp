/*
 * Tests the serial, TCP and gateway codecs that cut payloads out of a byte stream and wrap replies
 * for the wire. Each test pushes bytes in with Feed and a time stamp, then pulls whole payloads
 * with Next. It then reads counters such as badFrames, framesForOthers and buffered. On an
 * addressed serial line an address frame picks which board the next data frame is for, and the
 * codec keeps that selection between calls. Partial input and a lone selection are dropped only
 * when Tick is given a time past the codec's time-out.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "sim/framing.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Hex;

// All times are offsets from this default time point, so only their differences matter to the
// codecs.
const SteadyTime kT0{};

// Hands the whole buffer over in one call; tests that do not involve time-outs leave the time at
// kT0.
void FeedAll(Codec& codec, const Bytes& bytes, SteadyTime at = kT0) {
    codec.Feed(bytes.data(), bytes.size(), at);
}

// The length byte counts the payload plus the two check bytes: an empty payload gives 02 and three
// bytes give 05. An address frame has no length byte, only the big-endian address after the start
// byte and then two check bytes.
TEST(SerialFraming, EncodesTheDocumentedExampleFrames) {
    EXPECT_EQ(Hex(SerialDataFrame({})), Hex({0x55, 0x02, 0xD1, 0x08}));
    EXPECT_EQ(Hex(SerialDataFrame({0xEA})), Hex({0x55, 0x03, 0xEA, 0xBC, 0x09}));
    EXPECT_EQ(Hex(SerialDataFrame({0x01, 0x02, 0x03})),
              Hex({0x55, 0x05, 0x01, 0x02, 0x03, 0xEB, 0x11}));
    EXPECT_EQ(Hex(SerialAddressFrame(0xFFFF)), Hex({0x55, 0xFF, 0xFF, 0xA8, 0x31}));
    EXPECT_EQ(Hex(SerialAddressFrame(0x0001)), Hex({0x55, 0x00, 0x01, 0xA5, 0x1F}));
}

TEST(SerialFraming, LongestPayloadFitsAndOneMoreIsRefused) {
    SerialCodec codec;
    // 253 payload bytes plus start, length and two check bytes make 257, and the length byte is
    // 253 + 2 = 255, the largest it can hold.
    const Bytes longest(253, 0x55);  // start bytes inside the payload need no escaping
    const Bytes frame = codec.Frame(longest, Damage::None);
    ASSERT_EQ(frame.size(), 257u);
    EXPECT_EQ(frame[1], 0xFF);
    FeedAll(codec, frame);
    EXPECT_EQ(codec.Next(), longest);
    // 254 bytes would need a length of 256, which does not fit in a byte, so Frame returns an
    // empty result instead of a frame.
    EXPECT_TRUE(codec.Frame(Bytes(254, 0), Damage::None).empty());
}

TEST(SerialFraming, FramesArriveInAnyPieces) {
    SerialCodec codec;
    // Feeding one byte per call makes the codec keep each partial frame across Feed calls,
    // including the boundary between the two frames.
    const Bytes stream = test::Concat(SerialDataFrame({0xEA}), SerialDataFrame({0x68, 0x00}));
    for (uint8_t b : stream) {
        FeedAll(codec, {b});
    }
    EXPECT_EQ(codec.Next(), (Bytes{0xEA}));
    EXPECT_EQ(codec.Next(), (Bytes{0x68, 0x00}));
    EXPECT_EQ(codec.Next(), std::nullopt);
    EXPECT_EQ(codec.badFrames(), 0u);
}

// A length byte of 0 or 1 cannot even cover the two check bytes. The codec must count a bad frame
// and look again at the start byte that follows, rather than wait for a body that can never be
// valid.
TEST(SerialFraming, ImpossibleLengthBytesAreBadFramesNotWaits) {
    for (uint8_t length : {uint8_t{0}, uint8_t{1}}) {
        SerialCodec codec;
        FeedAll(codec, test::Concat({0x55, length}, SerialDataFrame({0x82})));
        EXPECT_EQ(codec.Next(), (Bytes{0x82})) << int{length};
        EXPECT_EQ(codec.badFrames(), 1u) << int{length};
    }
}

// Bytes fed at kT0 with a 500 ms time-out: at 400 ms the three bytes are still held, and at 600 ms
// they are dropped and counted as one bad frame.
TEST(SerialFraming, IncompleteFrameExpiresOnlyAfterItsTimeOut) {
    SerialCodec codec(std::nullopt, std::chrono::milliseconds(500));
    FeedAll(codec, {0x55, 0x05, 0x01});
    codec.Tick(kT0 + std::chrono::milliseconds(400));
    EXPECT_EQ(codec.buffered(), 3u);
    codec.Tick(kT0 + std::chrono::milliseconds(600));
    EXPECT_EQ(codec.buffered(), 0u);
    EXPECT_EQ(codec.badFrames(), 1u);
}

TEST(SerialFraming, AddressedLineGoesByOrder) {
    // The codec takes only frames addressed to 0x0102.
    SerialCodec codec(uint16_t{0x0102});
    // A data frame with no address frame before it is read as an address
    // frame (55 03 EA BC 09 is one, for 0x03EA), so the data after it is skipped.
    FeedAll(codec, test::Concat(SerialDataFrame({0xEA}), SerialDataFrame({0x68})));
    EXPECT_EQ(codec.Next(), std::nullopt);
    EXPECT_EQ(codec.framesForOthers(), 1u);
    FeedAll(codec, test::Concat(SerialAddressFrame(0x0102), SerialDataFrame({0x82})));
    EXPECT_EQ(codec.Next(), (Bytes{0x82}));
    // A bad address frame selects nobody; the line recovers at the next one.
    Bytes badAddress = SerialAddressFrame(0x0102);
    // Flipping one bit of the last check byte makes the frame fail its check while keeping its
    // length.
    badAddress[4] ^= 0x01;
    FeedAll(codec, test::Concat(badAddress,
                                test::Concat(SerialAddressFrame(0x0102), SerialDataFrame({0x4B}))));
    EXPECT_EQ(codec.Next(), (Bytes{0x4B}));
    // At least one, because how many bad frames are counted while the codec finds its place again
    // is left open.
    EXPECT_GE(codec.badFrames(), 1u);
}

// Several boards on one line: each data frame goes to the board its address
// frame named, and to none when it named another board.
TEST(SerialFraming, SeveralAddressesTellWhichBoardAFrameIsFor) {
    using test::Concat;
    // seat() reports where the selecting address stands in this list, so 5 is seat 0, 0x0106 seat
    // 1 and 7 seat 2. The row for 0x0006 differs from 0x0106 only in its high byte, so it shows
    // that all 16 bits of the address are compared.
    SerialCodec codec(std::vector<uint16_t>{5, 0x0106, 7});
    const struct {
        uint16_t address;
        uint8_t command;
        std::optional<size_t> seat;
    } frames[] = {
        {7, 0x82, 2},
        {5, 0x68, 0},
        {8, 0xEA, std::nullopt},
        {0x0106, 0x69, 1},
        {0x0006, 0x69, std::nullopt},
        {7, 0xEA, 2},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.address);
        FeedAll(codec, Concat(SerialAddressFrame(f.address), SerialDataFrame({f.command})));
        const std::optional<Bytes> request = codec.Next();
        // ASSERT stops this row before *request could be read when nothing came out.
        ASSERT_EQ(request.has_value(), f.seat.has_value());
        if (f.seat) {
            EXPECT_EQ(*request, Bytes{f.command});
            EXPECT_EQ(codec.seat(), *f.seat);
        }
    }
    // The two rows with no seat, addresses 8 and 0x0006.
    EXPECT_EQ(codec.framesForOthers(), 2u);
    EXPECT_EQ(codec.badFrames(), 0u);
}

// Streams on an addressed line that has lost its place: every request for
// this board that follows must still be taken.
TEST(SerialFraming, AddressedLineFindsItsPlaceAgain) {
    using test::Concat;
    const Bytes status = SerialDataFrame({0xEA});  // also a valid address frame, for 0x03EA
    const Bytes dac = SerialDataFrame({0x68});
    // Builds n copies of an address frame followed by the same data frame.
    auto requests = [](uint16_t address, const Bytes& data, int n) {
        Bytes out;
        for (int i = 0; i < n; ++i) {
            out = Concat(Concat(out, SerialAddressFrame(address)), data);
        }
        return out;
    };
    // taken is how many one-byte requests Next must yield for the board at address. In the case
    // where the address frame and the data frame are the same bytes, each pair must still count as
    // one selection and one request, giving 3.
    struct Case {
        const char* name;
        uint16_t address;
        Bytes stream;
        size_t taken;
    } cases[] = {
        {"a lone address frame, then requests", 0xFFFF,
         Concat(SerialAddressFrame(0xFFFF), requests(0xFFFF, status, 20)), 20},
        {"a lone address frame with a high byte below 2", 0x0102,
         Concat(SerialAddressFrame(0x0102), requests(0x0102, dac, 5)), 5},
        {"a data frame without its address frame", 0x0102, Concat(status, requests(0x0102, dac, 5)),
         5},
        {"one-byte commands to an address whose frame is also a data frame", 0x0305,
         Concat(status, requests(0x0305, status, 5)), 5},
        {"another board's request first", 0x0102,
         Concat(requests(0x0001, status, 1), requests(0x0102, dac, 1)), 1},
        {"an address frame that is the same bytes as its data frame", 0x03EA,
         requests(0x03EA, status, 3), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialCodec codec(c.address);
        FeedAll(codec, c.stream);
        size_t taken = 0;
        // Next is drained until empty, so a stray frame taken as a request would raise the count
        // or fail the size check.
        while (std::optional<Bytes> request = codec.Next()) {
            EXPECT_EQ(request->size(), 1u) << Hex(*request);
            ++taken;
        }
        EXPECT_EQ(taken, c.taken);
        // Nothing may be left half-read at the end of any stream.
        EXPECT_EQ(codec.buffered(), 0u);
    }
}

// The 500 ms time-out also applies to a selection made by an address frame that no data frame has
// followed yet.
TEST(SerialFraming, PauseAfterALoneAddressFrameForgetsIt) {
    SerialCodec codec(uint16_t{0x0102}, std::chrono::milliseconds(500));
    FeedAll(codec, SerialAddressFrame(0x0102));
    EXPECT_EQ(codec.Next(), std::nullopt);
    // 600 ms after the address frame is past the time-out, so this Tick drops the selection.
    codec.Tick(kT0 + std::chrono::milliseconds(600));
    // With the selection forgotten, a data frame on its own is for nobody.
    FeedAll(codec, SerialDataFrame({0x68, 0x00}), kT0 + std::chrono::milliseconds(700));
    EXPECT_EQ(codec.Next(), std::nullopt);
    // A new address frame at 800 ms selects the board again, and its data is taken.
    FeedAll(codec, test::Concat(SerialAddressFrame(0x0102), SerialDataFrame({0x82})),
            kT0 + std::chrono::milliseconds(800));
    EXPECT_EQ(codec.Next(), (Bytes{0x82}));
}

TEST(TcpFraming, HeaderFieldsAndReassembly) {
    TcpCodec codec;
    // Header as built by Frame: 55 55, an ignored word, a big-endian 32-bit total length (0x0E is
    // the 12-byte header plus the 2 payload bytes), and then the rest of the header before the
    // payload.
    EXPECT_EQ(Hex(codec.Frame({0xFC, 0xF8}, Damage::None)),
              Hex({0x55, 0x55, 0xFF, 0xFF, 0, 0, 0, 0x0E, 0, 0, 0x07, 0xD0, 0xFC, 0xF8}));
    // The two ignored words may hold anything.
    Bytes frame = test::TcpFrame({0xEA});
    // Bytes 2 and 10 sit in the two ignored words, so changing them must not make the frame bad.
    frame[2] = 0x12;
    frame[10] = 0x34;
    // Cutting after 7 bytes splits the length field itself, so Next has nothing until the rest
    // arrives.
    FeedAll(codec, Bytes(frame.begin(), frame.begin() + 7));
    EXPECT_EQ(codec.Next(), std::nullopt);
    FeedAll(codec, Bytes(frame.begin() + 7, frame.end()));
    EXPECT_EQ(codec.Next(), (Bytes{0xEA}));
    EXPECT_EQ(codec.badFrames(), 0u);
}

TEST(TcpFraming, LengthFieldsBelowTheHeaderOrAboveTheLimitAreRefused) {
    // 0 and 11 are shorter than the 12-byte header, 12 + kMaxCommand + 1 is one byte past the
    // largest frame, and 0xFFFFFFFF is the largest value the field holds. A good frame follows
    // each bad one to show the codec reads on after the refusal.
    for (uint32_t total : {0u, 11u, 12u + static_cast<uint32_t>(kMaxCommand) + 1, 0xFFFFFFFFu}) {
        TcpCodec codec;
        Bytes bad = test::TcpFrame({});
        // Writes total big-endian into bytes 4 to 7, the length field.
        bad[4] = static_cast<uint8_t>(total >> 24);
        bad[5] = static_cast<uint8_t>(total >> 16);
        bad[6] = static_cast<uint8_t>(total >> 8);
        bad[7] = static_cast<uint8_t>(total);
        FeedAll(codec, test::Concat(bad, test::TcpFrame({0x68})));
        EXPECT_EQ(codec.Next(), (Bytes{0x68})) << total;
        EXPECT_GE(codec.badFrames(), 1u) << total;
    }
}

TEST(GatewayFraming, RequestStatusAndReply) {
    GatewayCodec codec;
    // The request carries a time-out of 1234 ms along with its two command bytes; lastTimeoutMs
    // reports it after Next.
    const Bytes request = test::GatewayRequest({0xE2, 0x10}, 1234);
    for (uint8_t b : request) {
        FeedAll(codec, {b});
    }
    EXPECT_EQ(codec.Next(), (Bytes{0xE2, 0x10}));
    EXPECT_EQ(codec.lastTimeoutMs(), 1234u);
    // An empty Response is acknowledged with nine zero bytes.
    EXPECT_EQ(codec.Acknowledge(Response{}), Bytes(9, 0));
    // A gateway reply is one length byte and the payload, so 255 bytes is the most it can carry
    // and 256 gives an empty result.
    EXPECT_EQ(codec.Frame({}, Damage::None), (Bytes{0x00}));
    EXPECT_EQ(codec.Frame({0xFC, 0xF8}, Damage::None), (Bytes{0x02, 0xFC, 0xF8}));
    EXPECT_TRUE(codec.Frame(Bytes(256, 0), Damage::None).empty());
    EXPECT_FALSE(codec.lost());
}

TEST(GatewayFraming, HugeLengthLosesTheStreamInsteadOfWaiting) {
    GatewayCodec codec;
    // The huge length field makes the codec give up on the stream and empty its buffer instead of
    // waiting for bytes that would never come.
    FeedAll(codec, {0, 0, 0x13, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xEC, 0x00, 0xEA});
    EXPECT_EQ(codec.Next(), std::nullopt);
    EXPECT_TRUE(codec.lost());
    EXPECT_EQ(codec.buffered(), 0u);
    // After the stream is lost, only Reset lets the codec read the next request.
    codec.Reset();
    FeedAll(codec, test::GatewayRequest({0xEA}));
    EXPECT_EQ(codec.Next(), (Bytes{0xEA}));
}

}  // namespace
}  // namespace veltro::sim
