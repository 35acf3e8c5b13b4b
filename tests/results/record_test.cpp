// The record's outputs: JSON (with the keys veltro-run's summary has), the
// CSV rows with limits from the one table, the report text, the ids, the
// dates and where the store lives.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/limits.h"
#include "history_fixtures.h"
#include "results/csv.h"
#include "results/json.h"
#include "results/report_text.h"
#include "results/run_record.h"
#include "results/sqlite_store.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;
using nlohmann::json;
using results::RunRecord;

// Splits on CRLF only, so a bare LF stays inside its line. A final CRLF adds no empty last line:
// "a\r\nb\r\n" gives {"a","b"}, because start jumps to the size and the loop stops.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The JSON uses the runner's snake_case keys. A test that was not selected shows null for both
// passed and duration, and the parity char becomes a one-character string.
TEST(RunRecordJson, KeepsTheSummaryKeysOfTheRunner) {
    RunRecord r = MakeRun(1234, 1765540800000, 0x1F, 0x1D);
    r.tests[4] = {};  // TTCrx not selected
    r.exitCode = 1;
    r.port = {"secondary", "/dev/ttyUSB0", 'd', 5};
    const json doc = results::ToJson(r);

    EXPECT_EQ(doc["ccb_id"], 1234);
    ASSERT_EQ(doc["tests"].size(), 5u);
    EXPECT_EQ(
        doc["tests"][1],
        json({{"name", "Pwr"}, {"selected", true}, {"passed", false}, {"duration_ms", 1001}}));
    EXPECT_EQ(doc["tests"][2]["name"], "ADC/DAC");
    EXPECT_EQ(doc["tests"][4], json({{"name", "TTCrx"},
                                     {"selected", false},
                                     {"passed", nullptr},
                                     {"duration_ms", nullptr}}));
    EXPECT_EQ(doc["output"], "Comm output\r\n");
    EXPECT_EQ(doc["info"], "");
    EXPECT_EQ(doc["port"], json({{"kind", "secondary"},
                                 {"address", "/dev/ttyUSB0"},
                                 {"parity", "d"},
                                 {"board_address", 5}}));
    EXPECT_EQ(doc["started"], "2025-12-12T12:00:00.000Z");
    EXPECT_EQ(doc["duration_ms"], 31000);
    EXPECT_EQ(doc["interrupted"], false);
    EXPECT_EQ(doc["exit_code"], 1);
    EXPECT_EQ(doc["run_id"], r.runId);
    EXPECT_EQ(doc["station"], "bench-1");
    EXPECT_EQ(doc["operator"], "tester");

    // Readings carry their limits from the table, for people reading the file.
    r.readings = {{eng::kPwr, eng::kCcbVddin, -1, 4, 3.59, false, r.startedMs + 1500}};
    EXPECT_EQ(results::ToJson(r)["readings"][0], json({{"test", 1},
                                                       {"limit_id", eng::kCcbVddin},
                                                       {"name", "Ccb.Vddin"},
                                                       {"unit", "V"},
                                                       {"low", 3.6},
                                                       {"high", nullptr},
                                                       {"index", -1},
                                                       {"cycle", 4},
                                                       {"value", 3.59},
                                                       {"passed", false},
                                                       {"t_ms", 1500}}));

    // Both a board id of -1 and an unset exit code are written as JSON null.
    r.ccbId = -1;
    r.exitCode.reset();
    EXPECT_TRUE(results::ToJson(r)["ccb_id"].is_null());
    EXPECT_TRUE(results::ToJson(r)["exit_code"].is_null());
}

TEST(RunRecordJson, RoundTripsEveryField) {
    RunRecord r = FullRun(77, 1765540800123);
    r.readings[3].value = std::nan("");  // a float the board sent as NaN
    static const char kOdd[] = "odd bytes \xFF\xFE\x01 and \0 nul\r\n";
    // Building with a length keeps the embedded \0 and the bytes after it, which the const char*
    // constructor would cut off; the -1 drops only the terminator.
    r.output = std::string(kOdd, sizeof kOdd - 1);
    r.info = "ok\r\n";
    r.interrupted = true;
    r.exitCode = 130;
    r.error = "";
    r.port = {"primary", "COM1:", 'n', -1};

    // The record goes through text and parsing, so everything must survive serialisation,
    // including NaN, which plain JSON numbers cannot hold.
    const RunRecord back = results::RecordFromJson(json::parse(results::ToJsonText(r)));
    EXPECT_EQ(back.runId, r.runId);
    EXPECT_EQ(back.ccbId, 77);
    EXPECT_EQ(back.startedMs, r.startedMs);
    EXPECT_EQ(back.endedMs, r.endedMs);
    EXPECT_EQ(back.output, r.output);  // byte for byte, not U+FFFD
    EXPECT_EQ(back.info, r.info);
    EXPECT_TRUE(back.interrupted);
    EXPECT_EQ(back.exitCode, 130);
    EXPECT_EQ(back.port.kind, "primary");
    EXPECT_EQ(back.port.parity, 'n');
    EXPECT_EQ(back.port.boardAddress, -1);
    for (int i = 0; i < eng::kTestCount; ++i) {
        EXPECT_EQ(back.tests[i].selected, r.tests[i].selected) << i;
        EXPECT_EQ(back.tests[i].passed, r.tests[i].passed) << i;
        EXPECT_EQ(back.tests[i].durationMs, r.tests[i].durationMs) << i;
    }
    ASSERT_EQ(back.readings.size(), r.readings.size());
    for (size_t i = 0; i < r.readings.size(); ++i) {
        const auto& a = r.readings[i];
        const auto& b = back.readings[i];
        ASSERT_EQ(b.limit, a.limit) << i;
        ASSERT_EQ(b.test, a.test) << i;
        ASSERT_EQ(b.index, a.index) << i;
        ASSERT_EQ(b.cycle, a.cycle) << i;
        ASSERT_EQ(b.passed, a.passed) << i;
        ASSERT_EQ(b.timeMs, a.timeMs) << i;
        // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
        if (std::isnan(a.value)) {
            ASSERT_TRUE(std::isnan(b.value)) << i;
        } else {
            ASSERT_EQ(b.value, a.value) << i;
        }
    }
    ASSERT_EQ(back.diagnoses.size(), r.diagnoses.size());
    EXPECT_EQ(back.diagnoses[1].text, r.diagnoses[1].text);
    EXPECT_EQ(back.diagnoses[1].param, 3);
    EXPECT_EQ(back.diagnoses[1].textId, 125);
}

// Every text parses as JSON but is not a record: not an object, no run_id, a run_id that is not an
// id or not a string, a wrongly typed field, and a base64 field that does not decode. Each must
// throw runtime_error.
TEST(RunRecordJson, RefusesDocumentsThatAreNoRecord) {
    for (const char* text :
         {"[]", "{}", R"({"run_id": "x"})", R"({"run_id": 5})",
          R"({"run_id": "01234567-89ab-4cde-8f01-23456789abcd", "interrupted": "yes"})",
          R"({"run_id": "01234567-89ab-4cde-8f01-23456789abcd", "tests": [{"selected": 1}]})",
          R"({"run_id": "01234567-89ab-4cde-8f01-23456789abcd", "output_base64": "!!"})"}) {
        EXPECT_THROW(results::RecordFromJson(json::parse(text)), std::runtime_error) << text;
    }
}

// Names and texts come from people, files and the board: bytes that are no
// UTF-8 come back as they went in, whichever field holds them.
TEST(RunRecordJson, KeepsEveryTextByteForByte) {
    // 0xFF and 0xFE never occur in UTF-8, and 0xC3 followed by '(' is a lead byte without its
    // continuation byte.
    const std::string odd = "Jos\xFF\xFE \xC3(";
    // Each entry returns a reference to its field, so the same lambda both writes the odd bytes in
    // and reads them back out.
    const struct {
        const char* field;
        std::function<std::string&(RunRecord&)> at;
    } fields[] = {
        {"operator", [](RunRecord& r) -> std::string& { return r.operatorName; }},
        {"station", [](RunRecord& r) -> std::string& { return r.station; }},
        {"version", [](RunRecord& r) -> std::string& { return r.version; }},
        {"commit", [](RunRecord& r) -> std::string& { return r.commit; }},
        {"error", [](RunRecord& r) -> std::string& { return r.error; }},
        {"port kind", [](RunRecord& r) -> std::string& { return r.port.kind; }},
        {"port address", [](RunRecord& r) -> std::string& { return r.port.address; }},
        {"diagnosis", [](RunRecord& r) -> std::string& { return r.diagnoses[1].text; }},
    };
    for (const auto& f : fields) {
        RunRecord r = FullRun(5, 1765540800000);
        // Only one field changes each time, so a value that lands in the wrong field also shows up
        // in the full comparison below.
        f.at(r) = odd;
        const std::string text = results::ToJsonText(r);
        RunRecord back = results::RecordFromJson(json::parse(text));
        EXPECT_EQ(f.at(back), odd) << f.field;
        // Every other field as it was.
        f.at(back) = f.at(r);
        EXPECT_EQ(results::ToJson(back), results::ToJson(r)) << f.field;
    }
    // UTF-8 stays plain text, with no second copy beside it.
    RunRecord r = MakeRun(5, 1765540800000);
    r.operatorName = "J\xC3\xB6rg";
    const json doc = results::ToJson(r);
    EXPECT_EQ(doc["operator"], "J\xC3\xB6rg");
    EXPECT_FALSE(doc.contains("operator_base64"));
}

// A number a field cannot hold is refused with its key, never cut to fit.
TEST(RunRecordJson, RefusesNumbersItsFieldsCannotHold) {
    // 2^40 = 1099511627776 fits in int64 but not in a 32-bit field, and the error message must
    // quote it in full.
    const int64_t big = int64_t{1} << 40;
    const struct {
        std::function<void(json&)> change;
        const char* said;
    } cases[] = {
        {[](json& d) { d["ccb_id"] = 99999999999; }, "ccb_id 99999999999 is out of range"},
        {[&](json& d) { d["exit_code"] = big; }, "exit_code 1099511627776 is out of range"},
        {[](json& d) { d["started_ms"] = int64_t{1} << 60; }, "started_ms"},
        {[](json& d) { d["started_ms"] = -1; }, "started_ms -1 is out of range"},
        {[](json& d) { d["ended_ms"] = std::numeric_limits<int64_t>::min(); }, "ended_ms"},
        {[](json& d) { d["ended_ms"] = results::kLastUnixMs + 1; }, "ended_ms"},
        {[](json& d) { d["readings"][0]["t_ms"] = std::numeric_limits<int64_t>::max(); }, "t_ms"},
        {[&](json& d) { d["readings"][0]["index"] = big; }, "index"},
        {[&](json& d) { d["readings"][0]["limit_id"] = big; }, "limit_id"},
        {[&](json& d) { d["diagnoses"][0]["param"] = -big; }, "param"},
        {[&](json& d) { d["port"]["board_address"] = big; }, "board_address"},
        {[](json& d) { d["ccb_id"] = 12.5; }, "ccb_id"},
    };
    // Starts from a document that is known to parse. Each case changes one key and must throw with
    // `said` in the message; ADD_FAILURE fires if the document is accepted. The last case shows
    // that a fraction such as 12.5 is refused, not truncated.
    const json good = results::ToJson(FullRun(5, 1765540800000));
    ASSERT_NO_THROW(results::RecordFromJson(good));
    for (const auto& c : cases) {
        json doc = good;
        c.change(doc);
        try {
            results::RecordFromJson(doc);
            ADD_FAILURE() << "taken: " << c.said;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    // The calendar's ends are still times.
    json doc = good;
    // Both bounds are inclusive: 0 and kLastUnixMs are taken as times.
    doc["started_ms"] = 0;
    doc["ended_ms"] = results::kLastUnixMs;
    doc["readings"] = json::array();
    EXPECT_NO_THROW(results::RecordFromJson(doc));
}

// The CSV has a header and then one CRLF-ended row per reading, with bounds from the limit table
// and absolute times. An index of -1 and a cycle of 0 are written as empty fields. Count values
// get one decimal ("564.0"), while 5.5 V prints as shortest text.
TEST(RunRecordCsv, OneRowPerReadingWithLimitsFromTheTable) {
    RunRecord r = MakeRun(1234, 1765540800000);
    r.readings = {
        {eng::kPwr, eng::kCcbVcc, -1, 37, 5.5, false, 1765540811000},
        {eng::kAdcDac, eng::AdcLevelId(3), 3, 0, 564, false, 1765540812000},
        {eng::kAdcDac, eng::kAdcNoise, 3, 0, 4, true, 1765540812000},
        {eng::kComm, eng::kSbVccin, -1, 0, 5.4000000953674316, true, 1765540801500},
    };
    std::ostringstream out;
    results::WriteCsv(r, out);
    const std::vector<std::string> lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "run_id,board,test,name,value,unit,low,high,outcome,time,index,cycle");
    EXPECT_EQ(lines[1],
              r.runId + ",1234,Pwr,Ccb.Vcc,5.5,V,4.75,5.25,fail,2025-12-12T12:00:11.000Z,,37");
    EXPECT_EQ(lines[2], r.runId +
                            ",1234,ADC/DAC,ADC[3].level,564.0,count,549.0,563.0,fail,"
                            "2025-12-12T12:00:12.000Z,3,");
    EXPECT_EQ(lines[3], r.runId +
                            ",1234,ADC/DAC,ADC.noise[3],4.0,count,0.0,4.0,pass,"
                            "2025-12-12T12:00:12.000Z,3,");
    // An open upper bound is an empty field; the value reads back exactly.
    EXPECT_EQ(lines[4], r.runId +
                            ",1234,Comm,Sb.Vccin,5.400000095367432,V,5.3,,pass,"
                            "2025-12-12T12:00:01.500Z,,");
    // Sixteen significant digits are enough to bring back the exact double, which is the point of
    // the last row's value.
    EXPECT_EQ(std::stod("5.400000095367432"), 5.4000000953674316);
}

// Quoting as in RFC 4180: a field holding a comma or quote is wrapped in quotes, with inner quotes
// doubled, so a,"b becomes "a,""b". A board id of -1 leaves the board column empty, and a unitless
// limit leaves the unit empty.
TEST(RunRecordCsv, QuotesFieldsAndLeavesTheBoardEmptyWithoutIdentifier) {
    RunRecord r = MakeRun(-1, 1765540800000);
    r.runId = "a,\"b";  // not a real id: only the quoting is looked at here
    r.readings = {{eng::kBus, eng::kFineDelay, -1, 2, 6, false, 1765540800000}};
    std::ostringstream out;
    results::WriteCsv(r, out);
    EXPECT_EQ(Lines(out.str())[1],
              "\"a,\"\"b\",,Bus,Bus.FineDelay,6.0,,7.0,7.0,fail,2025-12-12T12:00:00.000Z,,2");
}

// Each TestN line reads 1 only when passed is true; false and unknown both give 0. Three CRLFs
// follow the summary, and the output is appended unchanged, with no line end added.
TEST(RunRecordReport, SameBytesAsTheWindowsReport) {
    struct Case {
        std::optional<bool> verdicts[5];
        const char* summary;
    };
    const Case cases[] = {
        {{true, true, true, true, true}, "Test0=1\r\nTest1=1\r\nTest2=1\r\nTest3=1\r\nTest4=1\r\n"},
        {{true, false, std::nullopt, true, std::nullopt},
         "Test0=1\r\nTest1=0\r\nTest2=0\r\nTest3=1\r\nTest4=0\r\n"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
         "Test0=0\r\nTest1=0\r\nTest2=0\r\nTest3=0\r\nTest4=0\r\n"},
    };
    for (const Case& c : cases) {
        RunRecord r = MakeRun(5, 0);
        for (int i = 0; i < 5; ++i) {
            r.tests[i].passed = c.verdicts[i];
        }
        r.output = "no line end at the end";
        EXPECT_EQ(results::ReportText(r), std::string("Result Summary:\r\n") + c.summary +
                                              "\r\n\r\n\r\nno line end at the end");
    }
}

// The 200 ids must all be valid and distinct. Character 14 is the version digit '4', and character
// 19 the variant, one of 8, 9, a or b.
TEST(RunId, IsAVersion4UuidAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = results::NewRunId();
        ASSERT_TRUE(results::IsRunId(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // IsRunId also refuses a path-like string, since the pending folder names each file after its
    // run id.
    for (const char* bad : {"", "123", "0123456789abcdef0123456789abcdef0123",
                            "01234567-89ab-cdef-0123-456789abcdeg", "../../etc/passwd.json"}) {
        EXPECT_FALSE(results::IsRunId(bad)) << bad;
    }
}

TEST(IsoDates, ParseWhatOperatorsType) {
    struct Case {
        const char* text;
        std::optional<int64_t> ms;
    };
    // Accepted forms are a date alone, a date with HH:MM, and a date with seconds and Z. A leap
    // day counts only in a leap year. Month 13, an unpadded month, a word, trailing text and an
    // empty string all give nullopt.
    const Case cases[] = {
        {"2025-12-12", 1765497600000},
        {"2025-12-12T12:00", 1765540800000},
        {"2025-12-12T12:00:01Z", 1765540801000},
        {"2024-02-29", 1709164800000},
        {"2025-02-29", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-1-01", std::nullopt},
        {"yesterday", std::nullopt},
        {"2025-12-12 junk", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(results::ParseIsoUtc(c.text), c.ms) << c.text;
    }
    EXPECT_EQ(results::IsoUtc(1765540801234), "2025-12-12T12:00:01.234Z");
    EXPECT_EQ(results::IsoDate(1765540801234), "2025-12-12");
    // Times from a file are shown at the calendar's ends, never wrapped.
    EXPECT_EQ(results::IsoUtc(results::kLastUnixMs), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(results::IsoUtc(std::numeric_limits<int64_t>::max()), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(results::IsoUtc(std::numeric_limits<int64_t>::min()), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(results::IsoDate(int64_t{1} << 50), "9999-12-31");
}

TEST(PortInfo, WordsAndAddressOfEachKind) {
    PortConfig c;
    c.Port = "/dev/ttyUSB1";
    c.RemoteHost = "127.0.0.1";
    c.RemotePort = 4000;
    c.IDCCB = 9;
    struct Case {
        int kind;
        char parity;
        const char* word;
        const char* address;
        int boardAddress;
    };
    // Serial kinds give the Port path and TCP kinds give host:port. Only the secondary kind
    // carries IDCCB as the board address, and an unknown kind gives empty words with -1.
    const Case cases[] = {
        {kPortPrimary, 'n', "primary", "/dev/ttyUSB1", -1},
        {kPortSecondary, 'd', "secondary", "/dev/ttyUSB1", 9},
        {kPortTcp, 'd', "tcp", "127.0.0.1:4000", -1},
        {kPortTcpM5, 'd', "gateway", "127.0.0.1:4000", -1},
        {7, 'd', "", "", -1},
    };
    for (const Case& k : cases) {
        c.PortKind = k.kind;
        c.Parity = k.parity;
        const results::PortInfo p = results::PortInfoOf(c);
        EXPECT_EQ(p.kind, k.word) << k.kind;
        EXPECT_EQ(p.address, k.address) << k.kind;
        EXPECT_EQ(p.boardAddress, k.boardAddress) << k.kind;
    }
}

TEST(HistoryPath, OptionThenEnvironmentThenBesideTheProfile) {
    const char* old = std::getenv("VELTRO_DB");
    // The value is copied now, because setenv can invalidate the pointer getenv returned; the
    // variable is restored after the loop.
    const std::string saved = old != nullptr ? old : "";
    struct Case {
        const char* option;
        const char* env;  // nullptr: unset
        const char* profile;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/mine.db", "/y/env.db", "/p/veltro.ini", "/x/mine.db"},
        {"", "/y/env.db", "/p/veltro.ini", "/y/env.db"},
        {"", "", "/p/q/veltro.ini", "/p/q/history.db"},
        {"", nullptr, "/p/veltro.ini", "/p/history.db"},
        {"", nullptr, "veltro.ini", "history.db"},
    };
    for (const Case& c : cases) {
        // Case three sets VELTRO_DB to an empty string, which must fall through to the profile
        // just as an unset variable does.
        if (c.env != nullptr) {
            ::setenv("VELTRO_DB", c.env, 1);
        } else {
            ::unsetenv("VELTRO_DB");
        }
        EXPECT_EQ(results::ResolveHistoryPath(c.option, c.profile), c.expected) << c.expected;
    }
    if (old != nullptr) {
        ::setenv("VELTRO_DB", saved.c_str(), 1);
    } else {
        ::unsetenv("VELTRO_DB");
    }
}

}  // namespace
}  // namespace veltro::testing
