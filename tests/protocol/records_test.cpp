/*
 * Tests how board replies are decoded. DecodeFloat turns a mantissa word and an exponent word into
 * a float. DecodeStruct walks a letter description (C, S, L, F, in either case) over a packed
 * big-endian wire block. It stores each field in host order at an offset aligned to that field's
 * size within the record. Wire images come from WireBuilder, so each expected member value can be
 * read straight off the builder calls. A refused decode must raise one recorded message box and
 * throw UserException, keeping only the fields decoded before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/message_box.h"
#include "platform/user_exception.h"
#include "protocol/records.h"
#include "wire_builder.h"

namespace vp = veltro::platform;
namespace proto = veltro::protocol;
using veltro::testing::WireBuilder;

namespace {

// Returns the float DecodeFloat wrote; out starts at 12345 so a call that left it unwritten shows
// up as that value instead of the expected one.
float Decode(uint16_t mantissa, uint16_t exponent) {
    float out = 12345.0f;
    DecodeFloat(mantissa, exponent, out);
    return out;
}

}  // namespace

// The cases fit a sign-and-magnitude mantissa: bit 15 is the sign and the low 15 bits the size,
// scaled by 2 to the power exponent − 15. So 0x8005 with 0x0010 is −5 × 2^1 = −10, and 0x0003 with
// 0x000D is 3 × 2^−2 = 0.75.
TEST(DecodeFloat, Values) {
    struct Case {
        uint16_t mantissa, exponent;
        float expected;
    };
    const Case cases[] = {
        {0x5000, 0x0003, 5.0f},   {0xC000, 0x000F, -16384.0f},
        {0x0001, 0x000F, 1.0f},   {0x0001, 0x0000, std::ldexp(1.0f, -15)},
        {0x8005, 0x0010, -10.0f}, {0x7FFF, 0x000F, 32767.0f},
        {0x0003, 0x000D, 0.75f},
    };
    for (const auto& c : cases) {
        // Exact equality is intended: every expected value is a small integer times a power of
        // two, which a float holds exactly.
        EXPECT_EQ(Decode(c.mantissa, c.exponent), c.expected)
            << std::hex << c.mantissa << " " << c.exponent;
    }
}

// The sign only shows through signbit, because −0 == 0 compares true. A zero magnitude gives +0
// whatever the sign bit, while a nonzero magnitude that underflows keeps its sign as −0.
TEST(DecodeFloat, ZerosKeepTheSignOnlyWhenTheMagnitudeIsNotZero) {
    // Negative zero on the wire is a plain zero.
    EXPECT_EQ(Decode(0x8000, 0x0012), 0.0f);
    EXPECT_FALSE(std::signbit(Decode(0x8000, 0x0012)));
    EXPECT_FALSE(std::signbit(Decode(0x0000, 0x0012)));
    // Exponent 0x8010: e = 0x8001 read as signed = -32767, far below any float.
    EXPECT_EQ(Decode(0x0005, 0x8010), 0.0f);
    EXPECT_FALSE(std::signbit(Decode(0x0005, 0x8010)));
    EXPECT_EQ(Decode(0x8005, 0x8010), 0.0f);
    EXPECT_TRUE(std::signbit(Decode(0x8005, 0x8010)));
}

// Overflow saturates to a signed infinity instead of wrapping. Exponent 0x7FFF gives e = 32752 and
// 0x00A0 gives e = 145, both above the float limit of 127.
TEST(DecodeFloat, ExponentsBeyondTheFloatGiveInfinity) {
    EXPECT_EQ(Decode(0x0001, 0x7FFF), std::numeric_limits<float>::infinity());
    EXPECT_EQ(Decode(0x8001, 0x00A0), -std::numeric_limits<float>::infinity());
    // The largest exponent a float still holds is exact.
    EXPECT_EQ(Decode(0x0001, 127 + 15), std::ldexp(1.0f, 127));
}

// A raw record image: every byte starts as 0xAA so that gaps and bytes the
// decoder must not touch stay visible.
class DecodeStructBytes : public ::testing::Test {
  protected:
    // gtest builds a fresh fixture per test, so each test starts all 0xAA; loops that decode
    // several cases refill the record themselves.
    DecodeStructBytes() { std::memset(record, 0xAA, sizeof record); }
    // recordSize defaults to all 16 bytes. A smaller value makes the record too small while the
    // array stays 16 bytes, so a write past recordSize would still land on visible 0xAA bytes.
    void Decode(const std::vector<uint8_t>& data, const char* description,
                size_t recordSize = sizeof(record)) {
        DecodeStruct(record, recordSize, data.data(), data.size(), description);
    }
    // Copies the first n bytes so a whole prefix, gaps included, is compared at once.
    std::vector<uint8_t> Image(size_t n) const { return {record, record + n}; }
    // Reads through memcpy so any offset works without an unaligned or type-punned access.
    template <typename T>
    T At(size_t offset) const {
        T v;
        std::memcpy(&v, record + offset, sizeof v);
        return v;
    }

    // alignas(4) puts offset 0 on a 4-byte boundary, so the offsets the decoder aligns within the
    // record are aligned addresses too.
    alignas(4) unsigned char record[16];
    // Lives as long as the fixture, so Boxes() counts every box raised by the test, across all
    // loop cases.
    vp::MessageBoxRecorder boxes;
};

TEST_F(DecodeStructBytes, EmptyDescriptionWritesNothing) {
    // Three wire bytes are waiting, yet an empty description decodes no field and raises no box.
    Decode({1, 2, 3}, "");
    EXPECT_EQ(Image(16), std::vector<uint8_t>(16, 0xAA));
    EXPECT_TRUE(boxes.Boxes().empty());
}

// In "SCL" the S fills 0–1 and the C lands at 2. The L, needing a multiple of 4, skips byte 3 and
// starts at 4. The wire stays packed, so wire byte 3 already feeds the L.
TEST_F(DecodeStructBytes, FieldsAlignToTheirOwnSizeWithinTheRecord) {
    struct Case {
        const char* description;
        std::vector<uint8_t> wire;
        std::vector<uint8_t> image;  // expected first bytes of the record (host order)
    };
    const Case cases[] = {
        // C never moves; S after one C skips one byte.
        {"CS", {0x11, 0x12, 0x34}, {0x11, 0xAA, 0x34, 0x12}},
        {"CC", {0x01, 0xFF}, {0x01, 0xFF, 0xAA}},
        // L and F after three Cs skip to offset 4.
        {"CCCL", {1, 2, 3, 0x0A, 0x0B, 0x0C, 0x0D}, {1, 2, 3, 0xAA, 0x0D, 0x0C, 0x0B, 0x0A}},
        {"SCL", {0x00, 0x07, 0x09, 0, 0, 0, 1}, {0x07, 0x00, 0x09, 0xAA, 1, 0, 0, 0}},
        // Lower case means the same.
        {"cs", {0x11, 0x12, 0x34}, {0x11, 0xAA, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        // The record is shared by all cases, so it is refilled to keep one case's bytes from
        // satisfying the next.
        std::memset(record, 0xAA, sizeof record);
        Decode(c.wire, c.description);
        // Only the expected prefix is compared; for "CC" the third byte shows that nothing is
        // written past the last field.
        EXPECT_EQ(Image(c.image.size()), c.image) << c.description;
    }
}

TEST_F(DecodeStructBytes, FloatFieldIsDecodedAndAligned) {
    // Wire byte 0 feeds the c. The next four bytes are mantissa 0x5000 and exponent 0x0003, giving
    // 5.0 at record offset 4 after skipping bytes 1–3.
    Decode({0x7F, 0x50, 0x00, 0x00, 0x03}, "cf");
    EXPECT_EQ(record[0], 0x7F);
    EXPECT_EQ(Image(4), (std::vector<uint8_t>{0x7F, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(At<float>(4), 5.0f);
}

// The first S is stored (0x1234 at 0–1) before X is reached. Nothing after the bad letter is
// written, so bytes 2–3 keep 0xAA.
TEST_F(DecodeStructBytes, BadLetterShowsTheBoxAndAbandonsAfterEarlierFields) {
    EXPECT_THROW(Decode({0x12, 0x34, 0x56, 0x78}, "SXS"), vp::UserException);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Software error: Invalid struct description");
    EXPECT_EQ(boxes.Boxes()[0].flags, vp::kMbOk | vp::kMbIconStop);
    EXPECT_EQ(At<uint16_t>(0), 0x1234);
    EXPECT_EQ(Image(4), (std::vector<uint8_t>{0x34, 0x12, 0xAA, 0xAA}));
}

// Each case stops at its first misfit field. With recordSize 2 the L at 0–3 is refused before any
// write. In "CS" with size 3 the C is stored, but alignment sends the S to 2–3, past the record.
// In "SS" the first S is stored, but only one wire byte is left for the second. Each refusal adds
// one box, hence three.
TEST_F(DecodeStructBytes, OverrunsAreRefusedLikeABadDescription) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        const char* description;
        size_t recordSize;
        std::vector<uint8_t> image;  // the record's first bytes afterwards
    };
    const Case cases[] = {
        {"record too small for L", {1, 2, 3, 4}, "L", 2, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"alignment pushes S past the record", {9, 1, 2}, "CS", 3, {9, 0xAA, 0xAA, 0xAA}},
        {"block too short for the second S", {0, 5, 7}, "SS", 16, {5, 0, 0xAA, 0xAA}},
    };
    for (const auto& c : cases) {
        std::memset(record, 0xAA, sizeof record);
        EXPECT_THROW(Decode(c.wire, c.description, c.recordSize), vp::UserException) << c.what;
        EXPECT_EQ(Image(c.image.size()), c.image) << c.what;
    }
    EXPECT_EQ(boxes.Boxes().size(), 3u);
}

// All three descriptions decode from one zeroed block, so the 200 bytes must be at least as long
// as the largest wire size.
TEST(DecodeStruct, TheThreeDescriptionsMatchTheirRecordSizes) {
    // Decoding a whole block must end exactly inside each record.
    vp::MessageBoxRecorder boxes;
    std::vector<uint8_t> block(200, 0);
    CcbStatus ccb{};
    SbStatus sb{};
    FeTestResult fe{};
    // This form is given the record object itself; the expected lack of any box here shows each
    // description fits its record.
    DecodeStruct(ccb, block.data(), proto::kCcbStatusWireSize, proto::kCcbStatusDescription);
    DecodeStruct(sb, block.data(), proto::kSbStatusWireSize, proto::kSbStatusDescription);
    DecodeStruct(fe, block.data(), proto::kFeTestResultWireSize, proto::kFeTestResultDescription);
    // One byte less of block is a refused decode, not a read past it.
    EXPECT_THROW(
        DecodeStruct(sb, block.data(), proto::kSbStatusWireSize - 1, proto::kSbStatusDescription),
        vp::UserException);
    // The three full decodes must raise no box, so the only box counted is the short block's.
    EXPECT_EQ(boxes.Boxes().size(), 1u);
}

namespace {

// Wire offsets: Ccb_ID, both Version words and McType fill 0–7; the flag bytes are 8–9, PwrTrb 10,
// PwrRob 11, the alarm flag bytes 12–13, then four alarm bytes at 14–17. These match the offsets
// used by EachFlagIsItsOwnBit.
std::vector<uint8_t> CcbWire() {
    WireBuilder w;
    w.S(0xFFFE).S(3).S(14).S(0x0102);
    w.C(0x00).C(0x00).C(0x7F).C(0x80);  // flags, flags, PwrTrb, PwrRob
    // 0x81 and 0xFF come back as −127 and −1, so these alarm bytes are signed in the record.
    w.C(0x00).C(0x00).C(0x81).C(0x01).C(0xFF).C(0x02);
    // The 0xFFFFFFFF and 0x80000000 ends test the sign, reading −1 and INT32_MIN. The lone S
    // between SeuRam and SeuIntRam is IntRamAddr.
    w.L(0xFFFFFFFF).L(0xDEADBEEF).L(7).S(0xBEEF).L(8).L(9).L(10).L(11).L(0x80000000);
    // Vccin .. Tp2H: 1, 2, ... 8 volts; Fe_Vcc 9..11; Fe_Vdd 12..14.
    for (uint16_t v = 1; v <= 14; ++v) {
        // Exponent 15 scales by 2^0, so each float equals v.
        w.F(v, 15);
    }
    for (int i = 0; i < 9; ++i) {
        // Sign bit with magnitude 3 and exponent 14: −3 × 2^−1.
        w.F(0x8003, 14);  // -1.5
    }
    for (uint16_t v = 0; v < 6; ++v) {
        // 0xF000 + v becomes ExtraWords[v]; only the last, 0xF005, is checked, as a negative
        // int16.
        w.S(static_cast<uint16_t>(0xF000 + v));
    }
    // 1 × 2^(16 − 15) = 2.0 goes to ExtraReading, then ExtraByte. The test asserts that the total
    // then equals kCcbStatusWireSize.
    w.F(0x0001, 16).C(0x5A);
    return w.Bytes();
}

std::vector<uint8_t> SbWire() {
    WireBuilder w;
    // RSR is byte 0 and SB_ID bytes 1–2, with no padding on the wire, so the two flag bytes fall
    // at 7 and 8.
    w.C(0x80).S(40000).S(2).S(7).C(0x00).C(0x00);
    for (uint16_t v = 1; v <= 9; ++v) {
        w.S(static_cast<uint16_t>(0x9000 + v));
    }
    // 0x4935 and 0xE62D are the CRCs that CheckWords accepts for Startup 0x12345678 and Crash
    // 0x1234.
    w.L(0xFFFFFFFE).L(0x00ABCDEF).L(0x12345678).S(0x4935).S(0x1234).S(0xE62D).S(0xFFFF);
    for (uint16_t v = 1; v <= 8; ++v) {
        w.F(v, 14);  // v / 2 volts
    }
    return w.Bytes();
}

}  // namespace

TEST(DecodeStruct, CcbStatusFieldsLandOnTheirMembers) {
    const std::vector<uint8_t> wire = CcbWire();
    ASSERT_EQ(wire.size(), proto::kCcbStatusWireSize);
    CcbStatus s{};
    DecodeStruct(s, wire.data(), wire.size(), proto::kCcbStatusDescription);
    EXPECT_EQ(s.Ccb_ID, -2);
    EXPECT_EQ(s.Version[0], 3);
    EXPECT_EQ(s.Version[1], 14);
    EXPECT_EQ(s.McType, 0x0102);
    EXPECT_EQ(s.PwrTrb, 0x7F);
    EXPECT_EQ(s.PwrRob, -128);
    EXPECT_EQ(s.AlrmPwrTrb, -127);
    EXPECT_EQ(s.AlrmPwrRob, 1);
    EXPECT_EQ(s.AlrmTempTrb, -1);
    EXPECT_EQ(s.AlrmTempRob, 2);
    EXPECT_EQ(s.LoseLockCount, -1);
    EXPECT_EQ(s.RamAddr, 0xDEADBEEFu);
    EXPECT_EQ(s.SeuRam, 7);
    EXPECT_EQ(s.IntRamAddr, 0xBEEF);
    EXPECT_EQ(s.SeuIntRam, 8);
    EXPECT_EQ(s.SeuBTI, 9);
    EXPECT_EQ(s.SeuTRACO, 10);
    EXPECT_EQ(s.SeuLUT, 11);
    EXPECT_EQ(s.SeuTSS, INT32_MIN);
    // The eight supply readings decode in wire order as 1 to 8 volts.
    const float volts[] = {s.Vccin, s.Vddin, s.Vcc, s.Vdd, s.Tp1L, s.Tp1H, s.Tp2L, s.Tp2H};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(volts[i], static_cast<float>(i + 1)) << i;
    }
    // Fe_Vcc takes readings 9–11 and Fe_Vdd the next three, so each array is filled whole before
    // the next begins.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.Fe_Vcc[i], 9.0f + i);
        EXPECT_EQ(s.Fe_Vdd[i], 12.0f + i);
    }
    EXPECT_EQ(s.ExtraReadings[8], -1.5f);
    EXPECT_EQ(s.ExtraWords[5], static_cast<int16_t>(0xF005));
    EXPECT_EQ(s.ExtraReading, 2.0f);
    EXPECT_EQ(s.ExtraByte, 0x5A);
}

TEST(DecodeStruct, SbStatusFieldsLandOnTheirMembers) {
    const std::vector<uint8_t> wire = SbWire();
    ASSERT_EQ(wire.size(), proto::kSbStatusWireSize);
    SbStatus s{};
    DecodeStruct(s, wire.data(), wire.size(), proto::kSbStatusDescription);
    EXPECT_EQ(s.RSR, -128);
    EXPECT_EQ(s.SB_ID, 40000);
    EXPECT_EQ(s.VERSION[0], 2);
    EXPECT_EQ(s.VERSION[1], 7);
    // 0x9001 + i all have the top bit set, so each of these words must come back negative.
    const int16_t words[] = {s.PwrRam,  s.ErrRam,   s.vErrRam, s.PwrFlash, s.FlashID,
                             s.LinkOfs, s.LinkHyst, s.LinkAmp, s.LinkThr};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(words[i], static_cast<int16_t>(0x9001 + i)) << i;
    }
    EXPECT_EQ(s.SEUCounter, -2);
    EXPECT_EQ(s.RefreshAddr, 0x00ABCDEFu);
    EXPECT_EQ(s.Startup, 0x12345678u);
    EXPECT_EQ(s.StartupCrc, 0x4935);
    EXPECT_EQ(s.Crash, 0x1234);
    EXPECT_EQ(s.CrashCrc, 0xE62D);
    EXPECT_EQ(s.PwrAnalog, -1);
    // Unlike CcbStatus, the H readings come before the L ones.
    const float volts[] = {s.Vccin, s.Vddin, s.Vcc, s.Vdd, s.Tp1H, s.Tp1L, s.Tp2H, s.Tp2L};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(volts[i], (i + 1) / 2.0f) << i;
    }
}

// Six words then six longs. The words fill FeTestI2C and SlPresMsk, and the longs fill
// SlBrdPresMsk and SlExBrdMsk, each array in index order.
TEST(DecodeStruct, FeTestResultFieldsLandOnTheirMembers) {
    WireBuilder w;
    w.S(0).S(1).S(0xFFFF).S(0x8000).S(0x00FF).S(0x7FFF);
    w.L(0x80000000).L(1).L(0xFFFFFFFF).L(0x12345678).L(0).L(0xCAFEF00D);
    FeTestResult r{};
    // Bytes() returns a reference into w, so its data stays valid for the whole call.
    DecodeStruct(r, w.Bytes().data(), w.Size(), proto::kFeTestResultDescription);
    EXPECT_EQ(r.FeTestI2C[0], 0);
    EXPECT_EQ(r.FeTestI2C[1], 1);
    EXPECT_EQ(r.FeTestI2C[2], -1);
    EXPECT_EQ(r.SlPresMsk[0], INT16_MIN);
    EXPECT_EQ(r.SlPresMsk[1], 0x00FF);
    EXPECT_EQ(r.SlPresMsk[2], 0x7FFF);
    EXPECT_EQ(r.SlBrdPresMsk[0], 0x80000000u);
    EXPECT_EQ(r.SlBrdPresMsk[1], 1u);
    EXPECT_EQ(r.SlBrdPresMsk[2], 0xFFFFFFFFu);
    EXPECT_EQ(r.SlExBrdMsk[0], 0x12345678u);
    EXPECT_EQ(r.SlExBrdMsk[1], 0u);
    EXPECT_EQ(r.SlExBrdMsk[2], 0xCAFEF00Du);
}

// Each flag must read back from exactly its wire byte and bit, and no other
// flag may see that bit.
TEST(DecodeStruct, EachFlagIsItsOwnBit) {
    // Bits count from the least significant bit of the wire byte, since the test sets 1u << bit.
    struct Flag {
        const char* name;
        size_t wireOffset;
        int bit;
    };
    const Flag ccbFlags[] = {
        {"PwrAn", 8, 0},          {"PwrCK", 8, 1},         {"PwrLed", 8, 2},
        {"PwrRpc", 8, 3},         {"PwrTrbBuf", 8, 4},     {"PwrTrbVcc", 8, 5},
        {"PwrSO", 8, 6},          {"PwrDU", 8, 7},         {"PwrDD", 9, 0},
        {"PwrSBCK", 9, 1},        {"PwrTH", 9, 2},         {"TTCrdy", 9, 3},
        {"PwrFlash", 9, 4},       {"EnTtcCkMuxB1w", 9, 5}, {"QPLL1rdy", 9, 6},
        {"QPLL2rdy", 9, 7},       {"AlrmPwrAn", 12, 0},    {"AlrmPwrCK", 12, 1},
        {"AlrmPwrLed", 12, 2},    {"AlrmPwrRpc", 12, 3},   {"AlrmPwrTrbBuf", 12, 4},
        {"AlrmPwrTrbVcc", 12, 5}, {"AlrmPwrSO", 12, 6},    {"AlrmPwrDU", 12, 7},
        {"AlrmPwrDD", 13, 0},     {"AlrmPwrSBCK", 13, 1},  {"AlrmPwrTH", 13, 2},
        {"AlrmTTC", 13, 3},       {"AlrmPwrFlash", 13, 4}, {"AlrmB1w", 13, 5},
        {"AlrmQPLL1", 13, 6},     {"AlrmQPLL2", 13, 7},
    };
    // Same order as ccbFlags, so index i of the expected vector belongs to flag i.
    auto ccbValues = [](const CcbStatus& s) {
        return std::vector<int>{s.PwrAn,         s.PwrCK,         s.PwrLed,     s.PwrRpc,
                                s.PwrTrbBuf,     s.PwrTrbVcc,     s.PwrSO,      s.PwrDU,
                                s.PwrDD,         s.PwrSBCK,       s.PwrTH,      s.TTCrdy,
                                s.PwrFlash,      s.EnTtcCkMuxB1w, s.QPLL1rdy,   s.QPLL2rdy,
                                s.AlrmPwrAn,     s.AlrmPwrCK,     s.AlrmPwrLed, s.AlrmPwrRpc,
                                s.AlrmPwrTrbBuf, s.AlrmPwrTrbVcc, s.AlrmPwrSO,  s.AlrmPwrDU,
                                s.AlrmPwrDD,     s.AlrmPwrSBCK,   s.AlrmPwrTH,  s.AlrmTTC,
                                s.AlrmPwrFlash,  s.AlrmB1w,       s.AlrmQPLL1,  s.AlrmQPLL2};
    };
    for (size_t i = 0; i < std::size(ccbFlags); ++i) {
        std::vector<uint8_t> wire(proto::kCcbStatusWireSize, 0);
        wire[ccbFlags[i].wireOffset] = static_cast<uint8_t>(1u << ccbFlags[i].bit);
        CcbStatus s{};
        DecodeStruct(s, wire.data(), wire.size(), proto::kCcbStatusDescription);
        std::vector<int> expected(std::size(ccbFlags), 0);
        expected[i] = 1;
        EXPECT_EQ(ccbValues(s), expected) << ccbFlags[i].name;
        // PwrTrb (wire byte 10) and McType (6–7) border the flag bytes and must stay 0, so no flag
        // bit spills into a neighbouring field.
        EXPECT_EQ(s.PwrTrb, 0) << ccbFlags[i].name;
        EXPECT_EQ(s.McType, 0) << ccbFlags[i].name;
    }

    const Flag sbFlags[] = {
        {"EUartIRQ", 7, 0}, {"TTCi2c", 7, 1},    {"CpldTtc", 7, 2},   {"QpllARdy", 7, 3},
        {"QpllBRdy", 7, 4}, {"QpllAChng", 7, 5}, {"QpllBChng", 7, 6}, {"EnMuxTtcCk", 7, 7},
        {"IUart", 8, 0},    {"EUartA", 8, 1},    {"EUartB", 8, 2},    {"ExtRam", 8, 3},
        {"Flash", 8, 4},    {"AutoRun", 8, 5},   {"TTCrxRdy", 8, 6},  {"LinkAutoset", 8, 7},
    };
    auto sbValues = [](const SbStatus& s) {
        return std::vector<int>{s.EUartIRQ, s.TTCi2c,    s.CpldTtc,   s.QpllARdy,
                                s.QpllBRdy, s.QpllAChng, s.QpllBChng, s.EnMuxTtcCk,
                                s.IUart,    s.EUartA,    s.EUartB,    s.ExtRam,
                                s.Flash,    s.AutoRun,   s.TTCrxRdy,  s.LinkAutoset};
    };
    for (size_t i = 0; i < std::size(sbFlags); ++i) {
        std::vector<uint8_t> wire(proto::kSbStatusWireSize, 0);
        wire[sbFlags[i].wireOffset] = static_cast<uint8_t>(1u << sbFlags[i].bit);
        SbStatus s{};
        DecodeStruct(s, wire.data(), wire.size(), proto::kSbStatusDescription);
        std::vector<int> expected(std::size(sbFlags), 0);
        expected[i] = 1;
        EXPECT_EQ(sbValues(s), expected) << sbFlags[i].name;
        // VERSION[1] ends at wire byte 6 and PwrRam begins at 9, on either side of the two flag
        // bytes.
        EXPECT_EQ(s.VERSION[1], 0) << sbFlags[i].name;
        EXPECT_EQ(s.PwrRam, 0) << sbFlags[i].name;
    }
}

// Each failing case changes one passing pair slightly: a CRC moved by one, a value moved by one,
// or the crash CRC zeroed. So both the value and its CRC take part in the check.
TEST(CheckWords, StartupAndCrash) {
    struct Case {
        uint32_t startup;
        uint16_t startupCrc;
        bool startupOk;
        uint16_t crash;
        uint16_t crashCrc;
        bool crashOk;
    };
    const Case cases[] = {
        {0x00000000, 0x99CF, true, 0x0000, 0x1D0F, true},
        {0x12345678, 0x4935, true, 0x1234, 0xE62D, true},
        {0x00000000, 0x99CE, false, 0x0000, 0x0000, false},
        {0x12345679, 0x4935, false, 0x1235, 0xE62D, false},
    };
    for (const auto& c : cases) {
        SbStatus s{};
        s.Startup = c.startup;
        s.StartupCrc = c.startupCrc;
        s.Crash = c.crash;
        s.CrashCrc = c.crashCrc;
        EXPECT_EQ(proto::StartupCheckOk(s), c.startupOk) << std::hex << c.startup;
        EXPECT_EQ(proto::CrashCheckOk(s), c.crashOk) << std::hex << c.crash;
    }
}
