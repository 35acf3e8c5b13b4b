/*
 * Tests the 4-byte board float encoding and the fixed-layout status records built on it. A Record
 * is made from a RecordLayout (the CCB status, SB status or FE test result layout) and holds one
 * value per field. Set takes a field name, an array index and a double, and returns an empty
 * string on success or a message on refusal. Encode writes the fields big-endian at fixed offsets,
 * adding up to each layout's wireSize, and reuses the board float encoding for float fields.
 * StatusCheckWord and FillCheckWords compute the check words that sit next to the Startup and
 * Crash values.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board_float.h"
#include "sim/records.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using test::DecodeBoardFloat;

// Bit 7 of the first byte is the sign, as the round-trip test checks. The decoder accepts
// mantissas that are not normalised, such as 00 01, so several byte patterns give one value. 80 00
// 00 0F decodes to negative zero, which EXPECT_EQ counts as equal to 0.0.
TEST(BoardFloat, ReferenceDecoderReadsTheDocumentedExamples) {
    // The decoder the other tests check the encoder with.
    struct Case {
        std::vector<uint8_t> bytes;
        double value;
    } cases[] = {
        {{0x50, 0x00, 0x00, 0x03}, 5.0},         {{0xC0, 0x00, 0x00, 0x0F}, -16384.0},
        {{0x80, 0x05, 0x00, 0x10}, -10.0},       {{0x00, 0x01, 0x00, 0x0F}, 1.0},
        {{0x00, 0x01, 0x00, 0x00}, 1.0 / 32768}, {{0x80, 0x00, 0x00, 0x0F}, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeBoardFloat(c.bytes.data()), c.value) << test::Hex(c.bytes);
    }
}

// The encoder always sets bit 14 of the mantissa word, except for zero. For example, 32767 fills
// the mantissa as 7F FF with 0F in the last byte, but 32768 cannot, so it becomes 40 00 with the
// last byte one step up at 10.
TEST(BoardFloat, EncodesNormalisedMantissas) {
    struct Case {
        double value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {5.0, {0x50, 0x00, 0x00, 0x03}},     {-16384.0, {0xC0, 0x00, 0x00, 0x0F}},
        {-10.0, {0xD0, 0x00, 0x00, 0x04}},  // 80 05 00 10 means the same; ours keeps bit 14 set
        {1.0, {0x40, 0x00, 0x00, 0x01}},     {0.0, {0x00, 0x00, 0x00, 0x0F}},
        {32767.0, {0x7F, 0xFF, 0x00, 0x0F}}, {32768.0, {0x40, 0x00, 0x00, 0x10}},
    };
    for (const Case& c : cases) {
        const auto bytes = EncodeBoardFloat(c.value);
        EXPECT_EQ(test::Hex(std::vector<uint8_t>(bytes.begin(), bytes.end())), test::Hex(c.bytes))
            << c.value;
    }
}

TEST(BoardFloat, RoundTripsWithinFifteenBitsOfPrecision) {
    const double values[] = {3.3,  -3.3, 1.23,   5.25,    4.75,   3.135,  0.001,
                             1e-9, 1e9,  -7.5e4, 32767.4, 0.5e-6, 65535.9};
    for (double v : values) {
        const auto bytes = EncodeBoardFloat(v);
        const double back = DecodeBoardFloat(bytes.data());
        // The allowed error is |v| / 32768, one step of a normalised 15-bit mantissa, which holds
        // from 1e-9 to 1e9.
        EXPECT_NEAR(back, v, std::fabs(v) / 32768.0) << v;
        EXPECT_NE(bytes[0] & 0x40, 0) << "magnitude not normalised for " << v;
        EXPECT_EQ((bytes[0] & 0x80) != 0, v < 0) << v;
    }
}

// Rounding 32767.9 to 15 bits gives 32768, which no longer fits the mantissa. The encoder has to
// renormalise rather than let the mantissa word pass 0x7FFF into the sign bit.
TEST(BoardFloat, RoundingThatCarriesMovesToTheNextExponent) {
    // Just below 2^15 rounds up to 32768, which needs one more exponent step.
    const auto bytes = EncodeBoardFloat(32767.9);
    EXPECT_EQ(DecodeBoardFloat(bytes.data()), 32768.0);
    EXPECT_LE(((bytes[0] & 0x7F) << 8) | bytes[1], 0x7FFF);
}

TEST(Records, WireSizesMatchTheirDescriptions) {
    // Sizes come both from the layout and from an actual Encode, so the description and the
    // encoder must agree.
    EXPECT_EQ(CcbStatusLayout().wireSize(), 161u);
    EXPECT_EQ(SbStatusLayout().wireSize(), 79u);
    EXPECT_EQ(FeTestResultLayout().wireSize(), 36u);
    EXPECT_EQ(Record(CcbStatusLayout()).Encode().size(), 161u);
    EXPECT_EQ(Record(SbStatusLayout()).Encode().size(), 79u);
    EXPECT_EQ(Record(FeTestResultLayout()).Encode().size(), 36u);
}

// One field set on an all-zero record must show up at its wire offset and
// nowhere else.
TEST(Records, FieldsLandAtTheirWireOffsets) {
    // index picks the element of an array field, and its offset follows from a fixed stride:
    // Fe_Vcc index 2 at 92 puts index 0 at 84, and VERSION index 1 at 5 puts index 0 at 3.
    // Negative values are stored as two's complement in the field's width: -1 in two bytes is FF
    // FF, and -128 in one byte is 80.
    struct Case {
        const RecordLayout& layout;
        std::string field;
        size_t index;
        double value;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {SbStatusLayout(), "RSR", 0, 0x81, 0, {0x81}},
        {SbStatusLayout(), "SB_ID", 0, 40000, 1, {0x9C, 0x40}},
        {SbStatusLayout(), "VERSION", 1, 3, 5, {0x00, 0x03}},
        {SbStatusLayout(), "PwrRam", 0, -1, 9, {0xFF, 0xFF}},
        {SbStatusLayout(), "FlashID", 0, 0x1FDA, 17, {0x1F, 0xDA}},
        {SbStatusLayout(), "LinkHyst", 0, 14, 21, {0x00, 0x0E}},
        {SbStatusLayout(), "LinkThr", 0, 0x1234, 25, {0x12, 0x34}},
        {SbStatusLayout(), "SEUCounter", 0, -2, 27, {0xFF, 0xFF, 0xFF, 0xFE}},
        {SbStatusLayout(), "Startup", 0, 0x12345678, 35, {0x12, 0x34, 0x56, 0x78}},
        {SbStatusLayout(), "StartupCrc", 0, 0x4935, 39, {0x49, 0x35}},
        {SbStatusLayout(), "CrashCrc", 0, 0xE62D, 43, {0xE6, 0x2D}},
        {SbStatusLayout(), "PwrAnalog", 0, 1, 45, {0x00, 0x01}},
        {SbStatusLayout(), "Vccin", 0, 5.0, 47, {0x50, 0x00, 0x00, 0x03}},
        {SbStatusLayout(), "Tp1H", 0, 5.0, 63, {0x50, 0x00, 0x00, 0x03}},
        {SbStatusLayout(), "Tp2L", 0, -16384, 75, {0xC0, 0x00, 0x00, 0x0F}},
        {CcbStatusLayout(), "Ccb_ID", 0, 0x0102, 0, {0x01, 0x02}},
        {CcbStatusLayout(), "Version", 1, 7, 4, {0x00, 0x07}},
        {CcbStatusLayout(), "McType", 0, 9, 6, {0x00, 0x09}},
        {CcbStatusLayout(), "PwrTrb", 0, -128, 10, {0x80}},
        {CcbStatusLayout(), "AlrmTempRob", 0, 0x7F, 17, {0x7F}},
        {CcbStatusLayout(), "LoseLockCount", 0, 3, 18, {0x00, 0x00, 0x00, 0x03}},
        {CcbStatusLayout(), "IntRamAddr", 0, 0xBEEF, 30, {0xBE, 0xEF}},
        {CcbStatusLayout(), "SeuTSS", 0, 0xDEADBEEF, 48, {0xDE, 0xAD, 0xBE, 0xEF}},
        {CcbStatusLayout(), "Vccin", 0, 5.0, 52, {0x50, 0x00, 0x00, 0x03}},
        {CcbStatusLayout(), "Tp2H", 0, 5.0, 80, {0x50, 0x00, 0x00, 0x03}},
        {CcbStatusLayout(), "Fe_Vcc", 2, 5.0, 92, {0x50, 0x00, 0x00, 0x03}},
        {CcbStatusLayout(), "Fe_Vdd", 0, 5.0, 96, {0x50, 0x00, 0x00, 0x03}},
        {CcbStatusLayout(), "ExtraWords", 5, 0x0A0B, 154, {0x0A, 0x0B}},
        {CcbStatusLayout(), "ExtraByte", 0, 0xAB, 160, {0xAB}},
        {FeTestResultLayout(), "FeTestI2C", 2, 1, 4, {0x00, 0x01}},
        {FeTestResultLayout(), "SlPresMsk", 1, 8, 8, {0x00, 0x08}},
        {FeTestResultLayout(), "SlBrdPresMsk", 0, 0x01020304, 12, {0x01, 0x02, 0x03, 0x04}},
        {FeTestResultLayout(), "SlExBrdMsk", 2, 0xFFFFFFFF, 32, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Record r(c.layout);
        // An empty string means Set accepted the value; ASSERT keeps a refused value from being
        // compared as if it were set.
        ASSERT_EQ(r.Set(c.field, c.index, c.value), "") << c.field;
        // The untouched record as the background: its zero floats are 00 00 00 0F.
        std::vector<uint8_t> want = Record(c.layout).Encode();
        ASSERT_EQ(want.size(), c.layout.wireSize());
        // Overlays the expected bytes on the untouched encoding, so any stray write elsewhere
        // shows up as a difference.
        std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + static_cast<long>(c.offset));
        EXPECT_EQ(test::Hex(r.Encode()), test::Hex(want)) << c.layout.name() << "." << c.field;
    }
}

// The SB flags fill bytes 7 and 8, and the CCB flags fill bytes 8, 9, 12 and 13. Each flag is one
// bit counted from the low end of its byte.
TEST(Records, FlagsAreBitsOfTheirByte) {
    struct Case {
        const RecordLayout& layout;
        std::string flag;
        size_t byte;
        int bit;
    } cases[] = {
        {SbStatusLayout(), "EUartIRQ", 7, 0},       {SbStatusLayout(), "CpldTtc", 7, 2},
        {SbStatusLayout(), "EnMuxTtcCk", 7, 7},     {SbStatusLayout(), "IUart", 8, 0},
        {SbStatusLayout(), "TTCrxRdy", 8, 6},       {SbStatusLayout(), "LinkAutoset", 8, 7},
        {CcbStatusLayout(), "PwrAn", 8, 0},         {CcbStatusLayout(), "PwrDU", 8, 7},
        {CcbStatusLayout(), "EnTtcCkMuxB1w", 9, 5}, {CcbStatusLayout(), "QPLL2rdy", 9, 7},
        {CcbStatusLayout(), "AlrmPwrCK", 12, 1},    {CcbStatusLayout(), "AlrmQPLL1", 13, 6},
    };
    for (const Case& c : cases) {
        Record r(c.layout);
        ASSERT_EQ(r.Set(c.flag, 0, 1), "");
        const std::vector<uint8_t> bytes = r.Encode();
        EXPECT_EQ(bytes[c.byte], 1 << c.bit) << c.flag;
        // Nothing else changes, the other flag byte of the pair included.
        std::vector<uint8_t> want = Record(c.layout).Encode();
        want[c.byte] = static_cast<uint8_t>(1 << c.bit);
        EXPECT_EQ(test::Hex(bytes), test::Hex(want)) << c.flag;
    }
}

// Each row is refused for a different rule. A flag takes only 0 or 1, and a byte takes -128 to
// 255. Integer fields take only whole numbers in their width, float fields refuse NaN and
// infinity, names must exist, and the index must lie within the field's elements. A scalar such as
// Ccb_ID has only index 0.
TEST(Records, SetRefusesValuesThatDoNotFitAndKeepsTheOldOne) {
    struct Case {
        const RecordLayout& layout;
        std::string field;
        size_t index;
        double value;
    } cases[] = {
        {SbStatusLayout(), "EUartA", 0, 2},         {SbStatusLayout(), "RSR", 0, 256},
        {SbStatusLayout(), "RSR", 0, -129},         {SbStatusLayout(), "FlashID", 0, 65536},
        {SbStatusLayout(), "FlashID", 0, 1.5},      {SbStatusLayout(), "Startup", 0, 4294967296.0},
        {SbStatusLayout(), "Vcc", 0, std::nan("")}, {SbStatusLayout(), "Vcc", 0, INFINITY},
        {SbStatusLayout(), "NoSuchField", 0, 1},    {CcbStatusLayout(), "Fe_Vcc", 3, 1},
        {CcbStatusLayout(), "Ccb_ID", 1, 1},
    };
    for (const Case& c : cases) {
        Record r(c.layout);
        const std::vector<uint8_t> before = r.Encode();
        EXPECT_NE(r.Set(c.field, c.index, c.value), "") << c.field << " = " << c.value;
        // Comparing against the encoding from before Set shows a refusal leaves the record exactly
        // as it was.
        EXPECT_EQ(r.Encode(), before) << c.field;
    }
}

TEST(Records, CheckWordsMatchTheTestersWorkedExamples) {
    // The second argument is the width of the value in bytes: Startup is checked as 4 bytes and
    // Crash as 2. The same pairs appear as field values in the offset test above.
    EXPECT_EQ(StatusCheckWord(0, 4), 0x99CF);
    EXPECT_EQ(StatusCheckWord(1, 4), 0xEF7B);
    EXPECT_EQ(StatusCheckWord(0x12345678, 4), 0x4935);
    EXPECT_EQ(StatusCheckWord(0, 2), 0x1D0F);
    EXPECT_EQ(StatusCheckWord(0x1234, 2), 0xE62D);

    Record sb(SbStatusLayout());
    sb.Set("Startup", 0, 1);
    sb.Set("Crash", 0, 0x1234);
    // The two flags choose which check words to fill: true for the Startup one and false for the
    // Crash one.
    FillCheckWords(sb, true, false);
    EXPECT_EQ(sb.Get("StartupCrc"), 0xEF7B);
    EXPECT_EQ(sb.Get("CrashCrc"), 0);  // left alone when not asked
}

}  // namespace
}  // namespace veltro::sim
