/*
 * Tests scenario loading, which turns a JSON file or object into the settings a simulated Board
 * answers with. LoadScenarioFile reads the file and refuses broken, oversized or deeply nested
 * input with a ScenarioError. That message names the file and shows only a short piece of the bad
 * value. ParseScenario checks every key against what the scenario allows. It reports unknown keys
 * and bad values with their full dotted path, such as faults[0].kind. Most tests build a Board
 * from the result and compare ReplyOf the Board's reply to a command, with record fields read at
 * their wire offset plus 1 for the byte that leads the reply.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "sim/scenario.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Be16;
using test::Be32;
using test::ReplyOf;

// A scenario file in a temporary directory, removed with the fixture.
class ScenarioFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable and then
        // holds the real directory name.
        char dir[] = "/tmp/zar-sim-scenario-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/board.json";
    }
    void TearDown() override {
        // The file goes first because rmdir removes only an empty directory.
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // Each call truncates and rewrites the file, so a test can reuse one path for several cases.
    void Write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(ScenarioFile, GoodFileSetsEveryPartOfTheBoard) {
    Write(R"({
        "board_id": "0x0123",
        "sb_status": {"LinkHyst": 19, "EUartB": 0, "Startup": 1, "Crash": "0x1234", "Vcc": 4.5},
        "ccb_status": {"AlrmQPLL1": true, "Fe_Vcc": [5.0, 4.0, 3.0], "Fe_Vdd[2]": 2.5,
                       "Ccb_ID": 77},
        "fe_test": {"SlPresMsk[1]": 9, "FeTestI2C": [0, 0, 2]},
        "adc": {"values": {"3": 570, "31": 1000}, "noise": {"3": 6}},
        "dac": "0x037E",
        "i2c": {"mode0": {"errors": [0, 3], "data": [170, 187]}, "mode1": {"errors": [1]}},
        "fine_delay": 6,
        "jtag": {"id": "0x12345678", "execute_result": 2},
        "ttcrx": {"registers": {"0": 9, "0x12": 160}, "status": {"2": 1}, "reply_code": "0x29"},
        "rd_error": {"code": 4, "word": "0x0102"},
        "announce_delay_ms": 10,
        "faults": [{"kind": "gateway_refuse", "error": 5, "text": "down", "nth": 3}]
    })");
    Board board(LoadScenarioFile(path_));

    // The offsets match the SB status record tested in records_test: SB_ID at 1, LinkHyst at 21,
    // the flags of byte 8, Startup at 35, StartupCrc at 39, Crash at 41, CrashCrc at 43 and Vcc at
    // 55, each shifted by 1 for the leading reply byte.
    const Bytes sb = ReplyOf(board, {0xEA});
    EXPECT_EQ(Be16(sb, 1 + 1), 0x0123) << "SB_ID follows board_id";
    EXPECT_EQ(Be16(sb, 1 + 21), 19);
    EXPECT_EQ(sb[1 + 8] & 0x04, 0) << "EUartB";
    EXPECT_EQ(sb[1 + 8] & 0x03, 0x03) << "its neighbours keep their defaults";
    EXPECT_EQ(Be32(sb, 1 + 35), 1u);
    // With no check word given in the file, the loader fills both from Startup and Crash: 0xEF7B
    // and 0xE62D are StatusCheckWord(1, 4) and StatusCheckWord(0x1234, 2).
    EXPECT_EQ(Be16(sb, 1 + 39), 0xEF7B) << "check word follows Startup";
    EXPECT_EQ(Be16(sb, 1 + 41), 0x1234);
    EXPECT_EQ(Be16(sb, 1 + 43), 0xE62D) << "check word follows Crash";
    EXPECT_FLOAT_EQ(static_cast<float>(test::DecodeBoardFloat(sb.data() + 1 + 55)), 4.5f);

    EXPECT_EQ(ReplyOf(board, {0x68}), (Bytes{0xFC, 0x68, 0x03, 0x7E}));
    // The two mode0 error values are paired with the two data values in one reply.
    EXPECT_EQ(ReplyOf(board, {0x66, 0x01, 0x71, 0x0E, 0x00}), (Bytes{0x67, 0, 0xAA, 3, 0xBB}));
    EXPECT_EQ(ReplyOf(board, {0x64, 0x01, 0x71, 0x0E, 0x00}), (Bytes{0x65, 1, 0, 0, 0}));
    EXPECT_EQ(ReplyOf(board, {0x82}), (Bytes{0xFC, 0x82, 0x06}));
    EXPECT_EQ(ReplyOf(board, {0x56, 3, 0, 1, 1, 0}), (Bytes{0xFC, 0x56, 0x02}));
    // The JTAG id 0x12345678 comes back in the reply low byte first.
    EXPECT_EQ(ReplyOf(board, {0x57, 3, 0, 1, 0}),
              (Bytes{0x58, 3, 0, 1, 0, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(ReplyOf(board, {0xE2, 0}), (Bytes{0x29, 9, 0}));
    EXPECT_EQ(ReplyOf(board, {0xE2, 2}), (Bytes{0x29, 0, 1}));
    EXPECT_EQ(ReplyOf(board, {0xE2, 18}), (Bytes{0x29, 160, 0}));
    // Registers 16 and 17 are not in the file, so their replies show the board's own values.
    EXPECT_EQ(ReplyOf(board, {0xE2, 16}), (Bytes{0x29, 0x23, 0}));
    EXPECT_EQ(ReplyOf(board, {0xE2, 17}), (Bytes{0x29, 0x01, 0}));
    EXPECT_EQ(ReplyOf(board, {0xF0}), (Bytes{0xF0, 4, 1, 2}));

    const Bytes fe = ReplyOf(board, {0x4B});
    // FeTestI2C index 2 is at offset 4 and SlPresMsk index 1 at 8. SlPresMsk index 0 at offset 6
    // keeps its default of 8, so setting one element leaves its neighbours alone.
    EXPECT_EQ(Be16(fe, 1 + 4), 2);
    EXPECT_EQ(Be16(fe, 1 + 8), 9);
    EXPECT_EQ(Be16(fe, 1 + 6), 8);

    const Bytes adc1 = ReplyOf(board, {0x69});
    const Bytes adc2 = ReplyOf(board, {0x69});
    // Each ADC channel takes two bytes, so channel 3 is at 6 and channel 31 at 62. With a noise of
    // 6 on channel 3, the second read comes back 6 higher at 576.
    EXPECT_EQ(Be16(adc1, 1 + 6), 570);
    EXPECT_EQ(Be16(adc2, 1 + 6), 576);
    EXPECT_EQ(Be16(adc1, 1 + 62), 1000);

    // After this command, the same 0xEA request is answered with the CCB status record, which has
    // Ccb_ID at offset 0 and AlrmQPLL1 as bit 6 of byte 13.
    EXPECT_EQ(ReplyOf(board, {0xEE, 0x08, 0x02, 0x00, 's', 'b', 0}), (Bytes{0xEE, 0x01}));
    const Bytes ccb = ReplyOf(board, {0xEA});
    EXPECT_EQ(Be16(ccb, 1 + 0), 77) << "an explicit field wins over board_id";
    EXPECT_EQ(ccb[1 + 13], 0x40) << "AlrmQPLL1";
    // Fe_Vcc was given as a whole array of three: index 1 at 88 and index 2 at 92. Fe_Vdd[2] at
    // 104 was set by its own indexed key.
    EXPECT_FLOAT_EQ(static_cast<float>(test::DecodeBoardFloat(ccb.data() + 1 + 88)), 4.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(test::DecodeBoardFloat(ccb.data() + 1 + 92)), 3.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(test::DecodeBoardFloat(ccb.data() + 1 + 104)), 2.5f);

    ASSERT_EQ(board.scenario().faults.size(), 1u);
    const Fault& f = board.scenario().faults[0];
    EXPECT_EQ(f.kind, Fault::Kind::GatewayRefuse);
    // "nth": 3 is counted from 1, so it is stored as two requests to skip and then one to hit.
    EXPECT_EQ(f.skip, 2u);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.text, "down");
    EXPECT_EQ(board.scenario().announceDelayMs, 10u);
}

TEST_F(ScenarioFile, ExplicitCheckWordIsKept) {
    // An explicit StartupCrc is not replaced by the check word computed from Startup.
    Write(R"({"sb_status": {"Startup": 1, "StartupCrc": "0x1111"}})");
    Board board(LoadScenarioFile(path_));
    EXPECT_EQ(Be16(ReplyOf(board, {0xEA}), 1 + 39), 0x1111);
}

TEST_F(ScenarioFile, NotJsonAndMissingFileAreReported) {
    // The text stops after the comma, so the JSON parser fails, and the message must say so rather
    // than pass on the parser's own exception.
    Write("{\"dac\": 895,");
    try {
        LoadScenarioFile(path_);
        FAIL() << "accepted broken JSON";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
    }
    EXPECT_THROW(LoadScenarioFile(dir_ + "/absent.json"), ScenarioError);
}

// Files a scenario must refuse with a short message that names the file,
// whatever their size, depth or numbers.
TEST_F(ScenarioFile, HostileFilesAreRefusedWithTheFileName) {
    // 100000 brackets on each side, deep enough that the loader must refuse or flatten the nesting
    // and still produce a short, readable message.
    const size_t depth = 100000;
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"deep nesting", "{\"dac\": " + std::string(depth, '[') + std::string(depth, ']') + "}",
         "\"dac\": expected an integer"},
        {"deep nesting at the top", std::string(depth, '[') + std::string(depth, ']'),
         "expected an object"},
        {"number beyond a double", R"({"dac": 1e400})", "1e400"},
        {"oversized", "{}" + std::string(1024 * 1024, ' '), "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text);
        try {
            LoadScenarioFile(path_);
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path_), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // An oversized or deeply nested value must be cut short in the message rather than
            // printed in full.
            EXPECT_LT(what.size(), 300u) << "the bad value should be shown cut short";
        }
    }
}

// Returns the error text, or "(accepted)" when parsing passed, so a missing refusal shows up as a
// failed search in the caller. Every input given here must be valid JSON, since only ScenarioError
// is caught.
std::string ErrorOf(const std::string& text) {
    try {
        ParseScenario(nlohmann::json::parse(text));
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(ScenarioParse, UnknownKeysAreNamed) {
    // Paths join object keys with dots and write array elements as [i]. Keys are checked per
    // section: FlashID is known in the SB status but not the CCB status, a register or channel
    // past its range counts as unknown, and the keys allowed in a fault depend on its kind.
    struct Case {
        const char* json;
        const char* key;
    } cases[] = {
        {R"({"sb_statuss": {}})", "sb_statuss"},
        {R"({"sb_status": {"Vcx": 5}})", "sb_status.Vcx"},
        {R"({"sb_status": {"Vcc[0": 5}})", "sb_status.Vcc[0"},
        {R"({"ccb_status": {"FlashID": 1}})", "ccb_status.FlashID"},
        {R"({"adc": {"nois": {}}})", "adc.nois"},
        {R"({"adc": {"values": {"32": 1}}})", "adc.values.32"},
        {R"({"i2c": {"mode2": {}}})", "i2c.mode2"},
        {R"({"i2c": {"mode0": {"error": []}}})", "i2c.mode0.error"},
        {R"({"jtag": {"idd": 1}})", "jtag.idd"},
        {R"({"ttcrx": {"registers": {"x1": 1}}})", "ttcrx.registers.x1"},
        {R"({"ttcrx": {"registers": {"256": 1}}})", "ttcrx.registers.256"},
        {R"({"run": {"accepted": true}})", "run.accepted"},
        {R"({"faults": [{"kind": "busy", "cout": 2}]})", "faults[0].cout"},
        {R"({"status_changes": [{"from": 3, "ccb_status": {"Vxx": 1}}]})",
         "status_changes[0].ccb_status.Vxx"},
        {R"({"status_changes": [{"from": 3, "ccb_status": {"SB_ID": 1}}]})",
         "status_changes[0].ccb_status.SB_ID"},
        {R"({"status_changes": [{"from": 3, "ccb_status": {}, "until": 4}]})",
         "status_changes[0].until"},
        {R"({"faults": [{"kind": "busy"}, {"kind": "busy", "ms": 2}]})", "faults[1].ms"},
    };
    for (const Case& c : cases) {
        const std::string error = ErrorOf(c.json);
        EXPECT_NE(error.find(std::string("unknown key \"") + c.key + "\""), std::string::npos)
            << c.json << " -> " << error;
    }
}

// Each row is refused for its value, and the message must quote the full path of the key without
// calling it unknown. A refused array element is named down to its index, as in
// fe_test.SlBrdPresMsk[2].
TEST(ScenarioParse, BadValuesNameTheirKey) {
    struct Case {
        const char* json;
        const char* path;
    } cases[] = {
        {R"([1, 2])", "(top level)"},
        {R"({"board_id": 16384})", "board_id"},
        {R"({"dac": 70000})", "dac"},
        {R"({"dac": "0x37Fg"})", "dac"},
        {R"({"dac": 1.5})", "dac"},
        {R"({"fine_delay": -1})", "fine_delay"},
        {R"({"sb_status": {"Vccin": "abc"}})", "sb_status.Vccin"},
        {R"({"sb_status": {"EUartA": 2}})", "sb_status.EUartA"},
        {R"({"sb_status": []})", "sb_status"},
        {R"({"ccb_status": {"Fe_Vcc": [1, 2]}})", "ccb_status.Fe_Vcc"},
        {R"({"ccb_status": {"Fe_Vcc[3]": 1}})", "ccb_status.Fe_Vcc[3]"},
        {R"({"fe_test": {"SlBrdPresMsk": [1, 2, 4294967296]}})", "fe_test.SlBrdPresMsk[2]"},
        {R"({"adc": {"values": [1, 2]}})", "adc.values"},
        {R"({"adc": {"noise": {"3": 70000}}})", "adc.noise.3"},
        {R"({"i2c": {"mode0": {"errors": [256]}}})", "i2c.mode0.errors[0]"},
        {R"({"jtag": {"id": "0x1FFFFFFFF"}})", "jtag.id"},
        {R"({"run": {"accept": 1}})", "run.accept"},
        {R"({"status_changes": {}})", "status_changes"},
        {R"({"status_changes": [{"ccb_status": {"Vcc": 4}}]})", "status_changes[0]"},
        {R"({"status_changes": [{"from": 2}]})", "status_changes[0]"},
        {R"({"status_changes": [{"from": 0, "ccb_status": {}}]})", "status_changes[0].from"},
        {R"({"status_changes": [{"from": 2, "ccb_status": {"PwrCK": 2}}]})",
         "status_changes[0].ccb_status.PwrCK"},
        {R"({"faults": {}})", "faults"},
        {R"({"faults": [{"count": 1}]})", "faults[0]"},
        {R"({"faults": [{"kind": "explode"}]})", "faults[0].kind"},
        {R"({"faults": [{"kind": "delay"}]})", "faults[0]"},
        {R"({"faults": [{"kind": "reply"}]})", "faults[0]"},
        {R"({"faults": [{"kind": "busy", "command": "Bogus"}]})", "faults[0].command"},
        {R"({"faults": [{"kind": "busy", "nth": 0}]})", "faults[0].nth"},
        {R"({"faults": [{"kind": "junk", "bytes": [1, "x"]}]})", "faults[0].bytes[1]"},
        {R"({"faults": [{"kind": "gateway_refuse", "text": 5}]})", "faults[0].text"},
    };
    for (const Case& c : cases) {
        const std::string error = ErrorOf(c.json);
        EXPECT_NE(error.find(std::string("\"") + c.path + "\""), std::string::npos)
            << c.json << " -> " << error;
        // A bad value must not be reported as an unknown key, so the two kinds of error stay
        // apart.
        EXPECT_EQ(error.find("unknown key"), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(ScenarioParse, IntegerTextIsDecimalOrHexNeverOctal) {
    // Text is decimal unless it starts with 0x or 0X after an optional single minus. A leading 0
    // does not mean octal, so "010" is 10 and "08" is 8. Signs other than one '-', spaces,
    // exponents, a 0b prefix and values too large for int64_t are all refused.
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"42", 42},
        {"010", 10},
        {"08", 8},
        {"0x1FDA", 0x1FDA},
        {"0X1fda", 0x1FDA},
        {"-3", -3},
        {"-0x10", -16},
        {"0", 0},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"-+5", std::nullopt},
        {"1e3", std::nullopt},
        {"0b101", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseIntegerText(c.text), c.value) << '"' << c.text << '"';
    }
    // The same reading wherever a scenario takes an integer as text.
    Board board(ParseScenario(
        nlohmann::json::parse(R"({"dac": "010", "ttcrx": {"registers": {"010": "011"}}})")));
    // dac "010" is read as 10, giving the reply 00 0A.
    EXPECT_EQ(ReplyOf(board, {0x68}), (Bytes{0xFC, 0x68, 0x00, 0x0A}));
    // Register "010" gets the value "011", so a read of register 10 answers 11.
    EXPECT_EQ(ReplyOf(board, {0xE2, 10}), (Bytes{0xE1, 11, 0}));
}

TEST(ScenarioParse, CommandNamesAndCodesMatch) {
    // A name can stand for more than one command code; Reset covers F8 and F7.
    EXPECT_EQ(CommandCodes("Reset"), (Bytes{0xF8, 0xF7}));
    EXPECT_EQ(CommandCodes("CmdI2C"), (Bytes{0x66, 0x64}));
    EXPECT_EQ(CommandCodes("status"), Bytes{}) << "names are case-sensitive";
    // Each code of each name must map back to the same name, so the two lookups stay in step.
    for (const char* name :
         {"Status", "Reset", "RdError", "Run", "TestDAC", "RdADC", "RdTTC", "CmdI2C", "TestFE",
          "JtagInstr", "JtagExecute", "JtagRdData", "TestFineDly"}) {
        const Bytes codes = CommandCodes(name);
        EXPECT_FALSE(codes.empty()) << name;
        for (uint8_t code : codes) {
            EXPECT_EQ(CommandName(code), name);
        }
    }
    // A code with no name is shown as its hex text.
    EXPECT_EQ(CommandName(0x11), "0x11");
}

TEST(ScenarioParse, EmptyObjectIsTheHealthyDefault) {
    // An empty object must leave every part of the board at its default.
    Board parsed(ParseScenario(nlohmann::json::object()));
    Board defaults;
    // The four commands cover the status record, ADC, FE test and DAC replies.
    for (const Bytes& command : {Bytes{0xEA}, Bytes{0x69}, Bytes{0x4B}, Bytes{0x68}}) {
        EXPECT_EQ(ReplyOf(parsed, command), ReplyOf(defaults, command));
    }
}

}  // namespace
}  // namespace veltro::sim
