// The ADC/DAC, Bus and TTCrx tests run by the worker against the simulated
// board, one test enabled at a time. Transcripts are compared whole.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/test_state.h"
#include "engine_harness.h"
#include "expected_texts.h"
#include "sim/scenario.h"

namespace ve = veltro::engine;
namespace vs = veltro::sim;
using namespace veltro::testing;

namespace {

using Array32 = std::array<uint16_t, 32>;

// Formats the report's DAC line as four zero-padded upper-case hex digits ending in CRLF, so
// 0x00FF becomes "TESTDAC=00FF\r\n".
std::string DacLine(uint16_t word) {
    char text[32];
    std::snprintf(text, sizeof text, "TESTDAC=%04X\r\n", word);
    return text;
}

// Eight zero-padded hex digits keep leading zeros visible, so 0x0F404515 prints as
// "ID=0F404515\r\n" and not with seven digits.
std::string IdLine(uint32_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "ID=%08X\r\n", id);
    return text;
}

// Concatenates n copies of text. Any n of zero or less gives the empty string, which is how a case
// that expects no text at all is written.
std::string Times(const std::string& text, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) {
        all += text;
    }
    return all;
}

// Closes a progress trail with the final 100 unless it already ends there. A trail ending at 50
// gets 100 appended, while one ending at 100 comes back unchanged. The trail must not be empty,
// because back() is read first.
std::vector<int> WithVerdict(std::vector<int> trail) {
    if (trail.back() != 100) {
        trail.push_back(100);
    }
    return trail;
}

// All 32 channels at zero. This is the noise of a steady board, and also the readings the report
// shows when no reading ever succeeded.
const Array32 kZeros{};

// A RdADC reply carrying `values`.
Bytes AdcReply(const Array32& values) {
    // Builds the reply as the 0x6A byte followed by each channel high byte first, 65 bytes in all.
    // A value of 840 (0x0348) is sent as 0x03 then 0x48.
    Bytes b = {0x6A};
    for (uint16_t v : values) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return b;
}

// The healthy board's inputs.
Array32 DefaultAdc() {
    // The readings of a default-constructed scenario, which the other cases treat as the healthy
    // inputs.
    return vs::Scenario().adc;
}

}  // namespace

// Each DAC word runs on a fresh rig. The inputs stay healthy and steady, so only the info text,
// the diagnoses and the verdict may change. In the table, 0x837F differs from the passing 0x037F
// only in bit 15 and still draws text 135.
TEST(AdcDacRun, DacWordsAreJudgedAsSixteenBits) {
    const std::string allBits =
        T(126) + T(127) + T(128) + T(129) + T(130) + T(131) + T(132) + T(133) + T(134);
    // ids lists the diagnosis text ids in the order they must arrive. An empty list means the word
    // passes.
    const struct {
        uint16_t word;
        std::string info;
        std::vector<int> ids;
    } cases[] = {
        {0x037F, "", {}},
        {0x037E, T(135) + T(126), {135, 126}},
        {0x00FF, T(135) + T(133) + T(134), {135, 133, 134}},
        {0x0000, T(135) + allBits, {135, 126, 127, 128, 129, 130, 131, 132, 133, 134}},
        {0x837F, T(135), {135}},
    };
    for (const auto& c : cases) {
        char name[16];
        // "0x%04X" needs at most seven characters here, so the 16-byte buffer holds it.
        std::snprintf(name, sizeof name, "0x%04X", c.word);
        EngineRig rig;
        vs::Scenario sc;
        sc.dacWord = c.word;
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kAdcDac));
        EXPECT_EQ(s.OutputText, kAdcHeader + DacLine(c.word) + AdcLines(DefaultAdc(), kZeros))
            << name;
        EXPECT_EQ(s.InfoText, c.info) << name;
        // The verdict passes exactly when the case expects no info text.
        ExpectVerdict(s, ve::kAdcDac, c.info.empty(), name);
        EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kAdcDac), Steps(1, 100)) << name;
        std::vector<int> ids;
        // Every diagnosis has to be charged to the ADC/DAC test, whatever its text.
        for (const auto& d : rig.frontEnd.Diagnoses()) {
            ids.push_back(d.textId);
            EXPECT_EQ(d.test, ve::kAdcDac);
        }
        EXPECT_EQ(ids, c.ids) << name;
        // The info text must be exactly the diagnoses joined, with nothing added and nothing
        // dropped.
        EXPECT_EQ(JoinedDiagnoses(rig.frontEnd), s.InfoText) << name;
        // One TestDAC, then the first reading and a hundred more.
        std::vector<uint8_t> codes = {kCmdTestDac};
        // One first reading plus the hundred further ones gives 101 RdADC commands after the
        // single TestDAC.
        codes.insert(codes.end(), 101, kCmdRdAdc);
        EXPECT_EQ(rig.wire->Codes(), codes) << name;
        // The run must not sleep between readings.
        EXPECT_EQ(rig.clock.SleptMs(), 0) << name;
    }
}

// Probes each judged limit just inside and just outside it. Channel 3 passes from 549 to 563
// around ref 556, and channel 26 passes from 410 to 440 around ref 425. Noise passes up to 4.
// Channel 12 passes even at 0 and 65535, so its level draws no finding.
TEST(AdcDacRun, NoiseAndLevelOfEachChannel) {
    const struct {
        const char* name;
        int channel;
        int value;  // -1: the healthy reading
        int noise;
        // The finding text is compared exactly, spacing included, as the report prints it for that
        // channel.
        std::string findings;
        // The last two cases count 2 because noise and level each raise their own text 125.
        int texts125;  // how many times text 125 names the channel
    } cases[] = {
        {"noise 4 is quiet", 5, -1, 4, "", 0},
        {"noise 5 is noisy", 5, -1, 5, "NOISE", 1},
        {"channel 3 at 563", 3, 563, 0, "", 0},
        {"channel 3 at 564", 3, 564, 0, "ERRORVALUE ref=556", 1},
        {"channel 3 at 549", 3, 549, 0, "", 0},
        {"channel 3 at 548", 3, 548, 0, "ERRORVALUE ref=556", 1},
        {"channel 26 at 440", 26, 440, 0, "", 0},
        {"channel 26 at 441", 26, 441, 0, "ERRORVALUEref=425", 1},
        {"channel 26 at 410", 26, 410, 0, "", 0},
        {"channel 26 at 409", 26, 409, 0, "ERRORVALUEref=425", 1},
        {"channel 27 at 440", 27, 440, 0, "ERRORVALUEref=424", 1},
        {"channel 19 at 765", 19, 765, 0, "ERRORVALUE ref=757", 1},
        {"channel 25 at 366", 25, 366, 0, "ERRORVALUE ref=374", 1},
        {"channel 12 at 0", 12, 0, 0, "", 0},
        {"channel 12 at 65535", 12, 65535, 0, "", 0},
        {"channel 12 noisy", 12, -1, 5, "NOISE", 1},
        {"channel 3 noisy and out of range", 3, 570, 6, "NOISEERRORVALUE ref=556", 2},
        {"channel 26 noisy and out of range", 26, 441, 5, "NOISEERRORVALUEref=425", 2},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        // A value of -1 leaves the scenario's own reading for the channel in place.
        if (c.value >= 0) {
            sc.adc[static_cast<size_t>(c.channel)] = static_cast<uint16_t>(c.value);
        }
        // Noise is always written. The level-only cases set it to 0, which keeps the noise finding
        // out.
        sc.adcNoise[static_cast<size_t>(c.channel)] = static_cast<uint16_t>(c.noise);
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kAdcDac));

        // Findings are keyed by channel. A missing key means the channel's row carries no finding.
        std::map<int, std::string> findings;
        if (!c.findings.empty()) {
            findings[c.channel] = c.findings;
        }
        EXPECT_EQ(s.OutputText,
                  kAdcHeader + DacLine(0x037F) + AdcLines(sc.adc, sc.adcNoise, findings))
            << c.name;
        EXPECT_EQ(s.InfoText, Times(Channel(c.channel), c.texts125)) << c.name;
        ExpectVerdict(s, ve::kAdcDac, c.texts125 == 0, c.name);

        const auto diagnoses = rig.frontEnd.Diagnoses();
        // Fatal when the count differs, so the loop below only runs on the number of diagnoses the
        // case expects.
        ASSERT_EQ(diagnoses.size(), static_cast<size_t>(c.texts125)) << c.name;
        for (const auto& d : diagnoses) {
            EXPECT_EQ(d.textId, 125) << c.name;
            EXPECT_EQ(d.param, c.channel) << c.name;
            EXPECT_EQ(d.text, Channel(c.channel)) << c.name;
        }
        // The sink hears the channel's noise and level as they were judged.
        bool noiseSeen = false;
        for (const auto& r : rig.frontEnd.Readings()) {
            EXPECT_EQ(r.test, ve::kAdcDac);
            // The noise reading must hold the judged spread, and it passes exactly when that
            // spread is at most 4, matching the threshold in the table.
            if (r.id == ve::kAdcNoise && r.index == c.channel) {
                noiseSeen = true;
                EXPECT_EQ(r.value, c.noise) << c.name;
                EXPECT_EQ(r.passed, c.noise <= 4) << c.name;
            }
            // The level is reported for any channel, including ones with no level limit such as
            // 12. Its pass flag has to agree with WithinLimit for that id.
            if (r.id == ve::AdcLevelId(c.channel)) {
                EXPECT_EQ(r.value, sc.adc[static_cast<size_t>(c.channel)]) << c.name;
                EXPECT_EQ(r.passed, ve::WithinLimit(r.id, r.value)) << c.name;
            }
        }
        // Even a quiet channel has to report its noise.
        EXPECT_TRUE(noiseSeen) << c.name;
    }
}

// Noise is the largest distance from the first reading, not from the previous one. In the table,
// 840, 843, 846 gives 6; 845 then 840 gives 5; and a single spike to 860 from 840 gives 20, even
// though it returns to 840.
TEST(AdcDacRun, NoiseIsTheLargestSpreadFromTheFirstReading) {
    const struct {
        const char* name;
        std::vector<uint16_t> channel5;  // readings 1, 2, ...; the last repeats
        int noise;
    } cases[] = {
        // Steps of 3 from the previous reading, but 6 from the first one.
        {"drifting away", {840, 843, 846}, 6},
        {"falling by 5", {845, 840}, 5},
        {"falling by 4", {844, 840}, 4},
        {"one spike, then back", {840, 840, 860, 840}, 20},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        // Reading i gets its own reply for one reading. The last value is set for 1000 readings,
        // more than the 101 taken, so it stands for every reading that follows.
        for (size_t i = 0; i < c.channel5.size(); ++i) {
            Array32 values = sc.adc;
            values[5] = c.channel5[i];
            const bool last = i + 1 == c.channel5.size();
            vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdRdAdc, static_cast<uint32_t>(i),
                                  last ? 1000 : 1);
            f.bytes = AdcReply(values);
            sc.faults.push_back(f);
        }
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kAdcDac));
        Array32 noise{};
        noise[5] = static_cast<uint16_t>(c.noise);
        // The report lists the first reading's values, not the later ones, together with the
        // computed noise.
        Array32 first = sc.adc;
        first[5] = c.channel5[0];
        std::map<int, std::string> findings;
        // Only a spread above 4 draws the NOISE finding, the info text and a failed verdict.
        if (c.noise > 4) {
            findings[5] = "NOISE";
        }
        EXPECT_EQ(s.OutputText, kAdcHeader + DacLine(0x037F) + AdcLines(first, noise, findings))
            << c.name;
        EXPECT_EQ(s.InfoText, c.noise > 4 ? Channel(5) : "") << c.name;
        ExpectVerdict(s, ve::kAdcDac, c.noise <= 4, c.name);
    }
}

// A failed RdADC ends the readings without a diagnosis. The report still lists all channels, from
// the first reading if one succeeded, otherwise as zeros. The writes are one TestDAC plus reads 0
// through lastProgress, so a loss at read 50 gives 52 writes.
TEST(AdcDacRun, FailedReadingsStillListTheChannelsAndInventNothing) {
    const struct {
        const char* name;
        vs::Fault fault;
        std::string line;
        bool firstRead;  // the first reading failed: nothing was ever read
        int lastProgress;
    } cases[] = {
        {"first reading lost", FaultOn(vs::Fault::Kind::NoReply, kCmdRdAdc, 0, 1),
         BoardPort::NoReplyText() + "\r\n", true, 0},
        {"first reading busy", FaultOn(vs::Fault::Kind::Busy, kCmdRdAdc, 0, 1),
         "RdADC: Unexpected ZAR BUSY\r\n", true, 0},
        {"50th further reading lost", FaultOn(vs::Fault::Kind::NoReply, kCmdRdAdc, 50, 1),
         BoardPort::NoReplyText() + "\r\n", false, 50},
        {"50th further reading busy", FaultOn(vs::Fault::Kind::Busy, kCmdRdAdc, 50, 1),
         "RdADC: Unexpected ZAR BUSY\r\n", false, 50},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        sc.faults.push_back(c.fault);
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kAdcDac));
        // If the first reading failed, nothing was read, so zeros are shown rather than invented
        // values.
        const Array32 shown = c.firstRead ? kZeros : DefaultAdc();
        EXPECT_EQ(s.OutputText, kAdcHeader + DacLine(0x037F) + c.line + AdcLines(shown, kZeros))
            << c.name;
        EXPECT_EQ(s.InfoText, "") << c.name;
        EXPECT_TRUE(rig.frontEnd.Diagnoses().empty()) << c.name;
        // The verdict fails even though no diagnosis text was raised.
        ExpectVerdict(s, ve::kAdcDac, false, c.name);
        EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kAdcDac),
                  WithVerdict(Steps(1, c.lastProgress)))
            << c.name;
        EXPECT_EQ(rig.wire->WriteCount(), static_cast<size_t>(c.lastProgress + 2)) << c.name;
    }
}

// A failed TestDAC replaces the TESTDAC line with the error line. The readings still run through
// all 101, and progress reaches 100, but the verdict fails.
TEST(AdcDacRun, DacFailureStillReadsTheInputs) {
    const struct {
        const char* name;
        vs::Fault fault;
        std::string line;
    } cases[] = {
        {"busy", FaultOn(vs::Fault::Kind::Busy, kCmdTestDac), "TestDAC: Unexpected ZAR BUSY\r\n"},
        {"no reply", FaultOn(vs::Fault::Kind::NoReply, kCmdTestDac),
         BoardPort::NoReplyText() + "\r\n"},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        sc.faults.push_back(c.fault);
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kAdcDac));
        EXPECT_EQ(s.OutputText, kAdcHeader + c.line + AdcLines(DefaultAdc(), kZeros)) << c.name;
        EXPECT_EQ(s.InfoText, "") << c.name;
        ExpectVerdict(s, ve::kAdcDac, false, c.name);
        EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kAdcDac), Steps(1, 100)) << c.name;
    }
}

// Ten passes, each worth 10 progress. The first failing pass ends the test at its progress, so a
// TestFE busy on the third command (index 2) stops at 30. Several failures print only raw text
// with no diagnosis.
TEST(BusRun, PassesAndTheFirstFailureEndsTheTest) {
    const vs::Scenario healthy;
    vs::Scenario feBad;
    // Mirrors the change made by the front-end mask case, so that the expected report text can be
    // computed before the loop.
    feBad.feTest.Set("SlPresMsk", 1, 9);

    const struct {
        const char* name;
        std::function<void(vs::Scenario&)> change;
        std::string body;  // after the header
        std::string info;
        int lastProgress;
    } cases[] = {
        {"healthy", [](vs::Scenario&) {}, FeText(FeOf(healthy)), "", 100},
        {"LED errors in pass 1",
         [](vs::Scenario& s) {
             s.i2c[0].errors = {0, 3};
         },
         "LEDErr[0]=0\r\nLEDErr[1]=3\r\n", "", 10},
        {"I2C errors in pass 1",
         [](vs::Scenario& s) {
             s.i2c[1].errors = {200, 0};
         },
         "Err[0]=200\r\nErr[1]=0\r\n", "", 10},
        {"CmdI2C busy",
         [](vs::Scenario& s) { s.faults.push_back(FaultOn(vs::Fault::Kind::Busy, kCmdI2cMode0)); },
         "CmdI2C: Unexpected ZAR BUSY\r\n", "", 10},
        {"TestFE busy",
         [](vs::Scenario& s) { s.faults.push_back(FaultOn(vs::Fault::Kind::Busy, kCmdTestFe, 2)); },
         "CmdI2C: Unexpected ZAR BUSY\r\n", "", 30},
        {"TestFE lost",
         [](vs::Scenario& s) { s.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, kCmdTestFe)); },
         BoardPort::NoReplyText() + "\r\n", "", 10},
        {"front-end mask", [](vs::Scenario& s) { s.feTest.Set("SlPresMsk", 1, 9); },
         FeText(FeOf(feBad)), T(123), 10},
        {"fine delay 6", [](vs::Scenario& s) { s.fineDelay = 6; }, "Test Fine Delay=06\r\n", T(142),
         10},
        {"fine delay 0xAB", [](vs::Scenario& s) { s.fineDelay = 0xAB; }, "Test Fine Delay=AB\r\n",
         T(142), 10},
        {"TestFineDly busy in pass 4",
         [](vs::Scenario& s) {
             s.faults.push_back(FaultOn(vs::Fault::Kind::Busy, kCmdFineDly, 3));
         },
         "TestFineDly: Unexpected ZAR BUSY\r\n", "", 40},
        {"CmdI2C mode 1 lost in pass 6",
         [](vs::Scenario& s) {
             s.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, kCmdI2cMode1, 5));
         },
         BoardPort::NoReplyText() + "\r\n", "", 60},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        // Each case edits a fresh default scenario, so the cases do not affect one another.
        c.change(sc);
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kBus));
        EXPECT_EQ(s.OutputText, kBusHeader + c.body) << c.name;
        EXPECT_EQ(s.InfoText, c.info) << c.name;
        // A pass needs all ten passes run, no info text, and the healthy front-end text. This is
        // why the LED and I2C error cases fail even with empty info.
        const bool passed =
            c.lastProgress == 100 && c.info.empty() && c.body == FeText(FeOf(healthy));
        ExpectVerdict(s, ve::kBus, passed, c.name);
        EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kBus),
                  WithVerdict(Steps(10, c.lastProgress)))
            << c.name;
        EXPECT_EQ(JoinedDiagnoses(rig.frontEnd), s.InfoText) << c.name;
    }
}

// Replaces only the tenth TestFE reply (index 9) with 0x4C followed by a record differing in one
// field. The report must show that last record, and since the field is not judged, the verdict
// still passes.
TEST(BusRun, TheReportShowsTheLastFrontEndRecord) {
    vs::Scenario last;
    last.feTest.Set("SlBrdPresMsk", 0, 0x1234);  // not judged
    vs::Scenario sc;
    vs::Fault f = FaultOn(vs::Fault::Kind::Reply, kCmdTestFe, 9, 1);
    f.bytes = {0x4C};
    const Bytes body = last.feTest.Encode();
    f.bytes.insert(f.bytes.end(), body.begin(), body.end());
    sc.faults.push_back(f);
    EngineRig rig;
    rig.StartOnBoard(sc, BoardStart::kQuiet);
    const TestState s = rig.Run(Only(ve::kBus));
    EXPECT_EQ(s.OutputText, kBusHeader + FeText(FeOf(last)));
    ExpectVerdict(s, ve::kBus, true, "last record differs");
}

// Each pass writes both I2C mode words, then TestFE, then the fine-delay command, giving 40 writes
// over ten passes. The two mode words differ only in their first byte.
TEST(BusRun, EachPassSendsTheTwoI2cWordsTheFrontEndTestAndTheFineDelay) {
    EngineRig rig;
    rig.StartOnBoard(vs::Scenario(), BoardStart::kQuiet);
    const TestState s = rig.Run(Only(ve::kBus));
    ExpectVerdict(s, ve::kBus, true, "healthy");
    const Bytes mode0 = {0x66, 0x01, 0x71, 0x0E, 0x00};
    const Bytes mode1 = {0x64, 0x01, 0x71, 0x0E, 0x00};
    std::vector<Bytes> expected;
    for (int pass = 0; pass < 10; ++pass) {
        expected.push_back(mode0);
        expected.push_back(mode1);
        expected.push_back({kCmdTestFe});
        expected.push_back({kCmdFineDly});
    }
    EXPECT_EQ(rig.wire->Writes(), expected);
    // The CmdI2C replies are waited for longer than the others.
    const auto reads = rig.wire->Reads();
    ASSERT_EQ(reads.size(), 40u);
    for (size_t i = 0; i < reads.size(); ++i) {
        // Within each group of four reads, the first two answer the two CmdI2C writes and get 2000
        // ms. TestFE and the fine delay get 1000 ms.
        EXPECT_EQ(reads[i].timeoutMs, i % 4 < 2 ? 2000 : 1000) << i;
    }
    std::vector<int> fineDelayCycles;
    for (const auto& r : rig.frontEnd.Readings()) {
        EXPECT_EQ(r.test, ve::kBus);
        EXPECT_TRUE(r.passed) << ve::Limit(r.id).name;
        // One fine-delay reading per pass, with cycles 1 through 10 and value 7 on the healthy
        // board. 6 and 0xAB fail in the Bus table.
        if (r.id == ve::kFineDelay) {
            fineDelayCycles.push_back(r.cycle);
            EXPECT_EQ(r.value, 7.0);
        }
    }
    EXPECT_EQ(fineDelayCycles, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The identifier is read ten times and then the ten registers. Once an identifier read fails or
// mismatches, no more identifier lines appear, but the register line is still printed. If any
// register read is lost, the line is dropped and CcbId becomes -1.
TEST(TtcrxRun, IdentifierReadsAndRegisters) {
    // Registers 0, 1, 2, 4, 16..21; 17 has its top two bits set, which the
    // identifier must ignore.
    auto withRegisters = [](vs::Scenario& s) {
        s.SetBoardId(0x1234);
        s.ttcValue[0] = 0x0A;
        s.ttcValue[1] = 0xFF;
        s.ttcValue[2] = 0x01;
        s.ttcValue[4] = 0x7E;
        // Register 17 becomes 0x12 | 0xC0 = 0xD2 in the hex line. CcbId stays 0x1234, so only its
        // lower six bits count.
        s.ttcValue[17] = static_cast<uint8_t>(s.ttcValue[17] | 0xC0);
        s.ttcValue[18] = 0x80;
        s.ttcValue[21] = 0x5C;
    };
    // The ten register values in read order: 0, 1, 2, 4, then 16 through 21.
    const std::string hex = HexLine({0x0A, 0xFF, 0x01, 0x7E, 0x34, 0xD2, 0x80, 0x00, 0x00, 0x5C});

    const struct {
        const char* name;
        std::function<void(vs::Scenario&)> change;
        std::string body;
        std::string info;
        int lastProgress;
        // -1 is what CcbId holds when the registers could not all be read.
        int ccbId;
    } cases[] = {
        {"healthy", [](vs::Scenario&) {}, Times(IdLine(0x8F404515), 10) + hex, "", 90, 0x1234},
        {"identifier off by one", [](vs::Scenario& s) { s.jtagId = 0x8F404514; },
         IdLine(0x8F404514) + hex, T(136), 9, 0x1234},
        {"identifier with a leading zero", [](vs::Scenario& s) { s.jtagId = 0x0F404515; },
         "ID=0F404515\r\n" + hex, T(136), 9, 0x1234},
        {"fourth identifier read lost",
         [](vs::Scenario& s) {
             s.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, kCmdJtagRdData, 3));
         },
         Times(IdLine(0x8F404515), 3) + BoardPort::NoReplyText() + "\r\n" + hex, "", 36, 0x1234},
        {"third register lost",
         [](vs::Scenario& s) {
             s.faults.push_back(FaultOn(vs::Fault::Kind::NoReply, kCmdRdTtc, 2));
         },
         Times(IdLine(0x8F404515), 10) + BoardPort::NoReplyText() + "\r\n", "", 90, -1},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        vs::Scenario sc;
        withRegisters(sc);
        c.change(sc);
        rig.StartOnBoard(sc, BoardStart::kQuiet);
        const TestState s = rig.Run(Only(ve::kTtcrx));
        EXPECT_EQ(s.OutputText, kTtcrxHeader + c.body) << c.name;
        EXPECT_EQ(s.InfoText, c.info) << c.name;
        EXPECT_EQ(s.CcbId, c.ccbId) << c.name;
        // A pass needs no info text, all identifier reads done, and a CCB id that was read.
        const bool passed = c.info.empty() && c.lastProgress == 90 && c.ccbId != -1;
        ExpectVerdict(s, ve::kTtcrx, passed, c.name);
        EXPECT_EQ(ProgressTrail(rig.RunSnapshots(), ve::kTtcrx),
                  WithVerdict(Steps(9, c.lastProgress)))
            << c.name;
        EXPECT_EQ(JoinedDiagnoses(rig.frontEnd), s.InfoText) << c.name;
    }
}

// Each of the ten identifier reads sends the same three JTAG frames in order. Then comes one RdTtc
// per register, in ascending order.
TEST(TtcrxRun, ReadsTheIdentifierThenTheTenRegistersInOrder) {
    EngineRig rig;
    rig.StartOnBoard(vs::Scenario(), BoardStart::kQuiet);
    const TestState s = rig.Run(Only(ve::kTtcrx));
    ExpectVerdict(s, ve::kTtcrx, true, "healthy");
    EXPECT_EQ(s.CcbId, 1234);
    std::vector<Bytes> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back({0x55, 3, 0, 1, 0, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0});
        expected.push_back({0x56, 3, 0, 1, 1, 0});
        expected.push_back({0x57, 3, 0, 1, 0});
    }
    for (uint8_t reg : {0, 1, 2, 4, 16, 17, 18, 19, 20, 21}) {
        expected.push_back({kCmdRdTtc, reg});
    }
    EXPECT_EQ(rig.wire->Writes(), expected);
    int idReadings = 0;
    for (const auto& r : rig.frontEnd.Readings()) {
        EXPECT_EQ(r.test, ve::kTtcrx);
        if (r.id == ve::kJtagId) {
            ++idReadings;
            EXPECT_EQ(r.value, static_cast<double>(0x8F404515u));
            // The cycle counts the identifier reads from 1, so the tenth reading carries cycle 10.
            EXPECT_EQ(r.cycle, idReadings);
            EXPECT_TRUE(r.passed);
        }
    }
    EXPECT_EQ(idReadings, 10);
}
