/*
 * Converts a run record to a JSON document and back. ToJson writes the tests, port, readings with
 * their limit names, units and bounds, the diagnoses and the free texts, and ToJsonText dumps that
 * indented. Any text that is not valid UTF-8 also gets a key_base64 copy, which GetText prefers
 * when reading, so the exact bytes come back. RecordFromJson needs a valid run_id and reads every
 * whole number through IntIn, which throws rather than narrowing. It turns nlohmann type errors
 * into "not a run record" errors.
 */
#include "results/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace veltro::results {

namespace {

using nlohmann::json;
namespace eng = veltro::engine;

// Strict UTF-8. kMin rejects overlong forms, and code points above 0x10FFFF and surrogates are
// refused. Example: "\xC0\x80" decodes with extra 1 to cp 0, which is below kMin[1] = 0x80, so the
// result is false.
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte at i and its extra continuation bytes must all lie before n. For n = 2, i
        // = 0 and extra = 2, 2 >= 2 returns false.
        if (i + extra >= n) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet with '=' padding. The output is four characters per started group of three
// bytes.
std::string Base64(const std::string& in) {
    std::string out;
    // For 4 input bytes this is (6 / 3) * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                           uint32_t{static_cast<unsigned char>(in[i + 2])};
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One or two bytes left. For the single byte 'M' (0x4D), v is 0x4D0000, giving indices 19 and
    // 16, so the output is "TQ==".
    const size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
        if (rest == 2) {
            v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
        }
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Stops at the first '='. It throws on any character outside the alphabet, including whitespace or
// a NUL, since find searches only the 64 letters. A byte is emitted whenever eight bits have
// gathered, and fewer than eight leftover bits are dropped.
std::string FromBase64(const std::string& in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        if (ch == '=') {
            break;
        }
        const char* p = std::char_traits<char>::find(kB64, 64, ch);
        if (p == nullptr) {
            throw std::runtime_error("bad base64 text");
        }
        // acc may shift high bits out; that is harmless because bits stays below 8 after each
        // emit, so only the low 14 bits are ever read.
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Text goes into JSON as it is when it is UTF-8; otherwise also as base64,
// so a transcript quoting odd bytes, or a name typed in another encoding,
// survives a round trip through a file.
void PutText(json& doc, const char* key, const std::string& text) {
    doc[key] = text;  // dumped with replacement characters if need be
    if (!IsUtf8(text)) {
        // The key name must match the one GetText looks up, or the raw bytes would be lost on
        // reading.
        doc[std::string(key) + "_base64"] = Base64(text);
    }
}

// The base64 copy wins over the plain string, because the plain one may hold replacement
// characters. A missing or non-string key gives an empty string.
std::string GetText(const json& doc, const char* key) {
    const auto raw = doc.find(std::string(key) + "_base64");
    if (raw != doc.end() && raw->is_string()) {
        return FromBase64(raw->get<std::string>());
    }
    const auto plain = doc.find(key);
    return plain != doc.end() && plain->is_string() ? plain->get<std::string>() : std::string();
}

// JSON has no NaN or infinity, so these become null. NumberOf turns null, or any non-number, back
// into NaN.
json Number(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

double NumberOf(const json& v) {
    return v.is_number() ? v.get<double>() : std::nan("");
}

// A whole number of `doc` in [low, high]; `fallback` when the key is missing
// or null. Anything else throws: a value is never cut to fit its field.
int64_t IntIn(const json& doc, const char* key, int64_t fallback, int64_t low, int64_t high) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
        return fallback;
    }
    bool fits = false;
    int64_t v = 0;
    // The unsigned case comes first because parsed non-negative integers are stored as unsigned.
    // Anything above the int64 maximum fails the fit. Floats such as 1.0 or 1.5, strings and
    // booleans reach the throw.
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        fits = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        v = fits ? static_cast<int64_t>(u) : 0;
    } else if (it->is_number_integer()) {
        v = it->get<int64_t>();
        fits = true;
    } else {
        throw std::runtime_error(std::string("not a run record: ") + key + " " + it->dump() +
                                 " is no whole number");
    }
    if (!fits || v < low || v > high) {
        throw std::runtime_error(std::string("not a run record: ") + key + " " + it->dump() +
                                 " is out of range");
    }
    return v;
}

// The same check, bounded by the range of int.
int IntField(const json& doc, const char* key, int fallback) {
    return static_cast<int>(IntIn(doc, key, fallback, std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
}

std::string StringOr(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tests go out as an array in engine order, named from kTestNames. A result or duration that was
// never set is written as null.
json ToJson(const RunRecord& r) {
    json tests = json::array();
    for (int i = 0; i < eng::kTestCount; ++i) {
        const TestRecord& t = r.tests[i];
        tests.push_back({
            {"name", eng::kTestNames[i]},
            {"selected", t.selected},
            {"passed", t.passed ? json(*t.passed) : json(nullptr)},
            {"duration_ms", t.durationMs ? json(*t.durationMs) : json(nullptr)},
        });
    }
    json port = json::object();
    PutText(port, "kind", r.port.kind);
    PutText(port, "address", r.port.address);
    // Parity 0 and a negative board address are left out. The parser restores them as 0 and -1.
    if (r.port.parity != 0) {
        port["parity"] = std::string(1, r.port.parity);
    }
    if (r.port.boardAddress >= 0) {
        port["board_address"] = r.port.boardAddress;
    }
    json readings = json::array();
    for (const ReadingRecord& x : r.readings) {
        // Name, unit and bounds are copied from the limit table for readers of the file. Parsing
        // uses only limit_id.
        readings.push_back({
            {"test", x.test},
            {"limit_id", x.limit},
            {"name", eng::Limit(x.limit).name},
            {"unit", eng::Limit(x.limit).unit},
            {"low", Number(eng::Limit(x.limit).low)},
            {"high", Number(eng::Limit(x.limit).high)},
            {"index", x.index},
            {"cycle", x.cycle},
            {"value", Number(x.value)},
            {"passed", x.passed},
            {"t_ms", SpanMs(r.startedMs, x.timeMs)},
        });
    }
    json diagnoses = json::array();
    for (const DiagnosisRecord& d : r.diagnoses) {
        json one = {{"test", d.test}, {"id", d.textId}, {"param", d.param}};
        PutText(one, "text", d.text);
        diagnoses.push_back(std::move(one));
    }
    // ccb_id -1 is written as null, and the parser's fallback of -1 restores it. "error" stays
    // null unless the record has one. The ISO "started" and "ended" strings are not read back;
    // started_ms and ended_ms are.
    json doc = {
        {"ccb_id", r.ccbId == -1 ? json(nullptr) : json(r.ccbId)},
        {"tests", tests},
        {"port", port},
        {"started", IsoUtc(r.startedMs)},
        {"duration_ms", SpanMs(r.startedMs, r.endedMs)},
        {"interrupted", r.interrupted},
        {"exit_code", r.exitCode ? json(*r.exitCode) : json(nullptr)},
        {"error", nullptr},
        {"run_id", r.runId},
        {"started_ms", r.startedMs},
        {"ended", IsoUtc(r.endedMs)},
        {"ended_ms", r.endedMs},
        {"readings", readings},
        {"diagnoses", diagnoses},
    };
    if (!r.error.empty()) {
        PutText(doc, "error", r.error);
    }
    PutText(doc, "station", r.station);
    PutText(doc, "operator", r.operatorName);
    PutText(doc, "version", r.version);
    PutText(doc, "commit", r.commit);
    PutText(doc, "output", r.output);
    PutText(doc, "info", r.info);
    return doc;
}

std::string ToJsonText(const RunRecord& record) {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. The _base64 copies
    // keep the original bytes.
    return ToJson(record).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// Without a string run_id that passes IsRunId, the document is rejected before any field is read.
RunRecord ParseRecord(const json& doc) {
    if (!doc.is_object() || !doc.contains("run_id") || !doc["run_id"].is_string() ||
        !IsRunId(doc["run_id"].get<std::string>())) {
        throw std::runtime_error("not a run record: no run_id");
    }
    RunRecord r;
    r.runId = doc["run_id"].get<std::string>();
    r.station = GetText(doc, "station");
    r.operatorName = GetText(doc, "operator");
    r.version = GetText(doc, "version");
    r.commit = GetText(doc, "commit");
    r.ccbId = IntField(doc, "ccb_id", -1);
    r.startedMs = IntIn(doc, "started_ms", 0, 0, kLastUnixMs);
    // A missing ended_ms means the run ended when it started.
    r.endedMs = IntIn(doc, "ended_ms", r.startedMs, 0, kLastUnixMs);
    r.interrupted = doc.value("interrupted", false);
    if (doc.contains("exit_code") && !doc["exit_code"].is_null()) {
        r.exitCode = IntField(doc, "exit_code", 0);
    }
    r.error = GetText(doc, "error");
    if (doc.contains("port") && doc["port"].is_object()) {
        const json& p = doc["port"];
        r.port.kind = GetText(p, "kind");
        r.port.address = GetText(p, "address");
        const std::string parity = StringOr(p, "parity");
        // Only a one-character parity string is taken; anything else becomes 0.
        r.port.parity = parity.size() == 1 ? parity[0] : 0;
        r.port.boardAddress = IntField(p, "board_address", -1);
    }
    if (doc.contains("tests") && doc["tests"].is_array()) {
        const json& tests = doc["tests"];
        // Entries beyond the record's test count are ignored. Tests absent from the file keep
        // their defaults.
        for (size_t i = 0; i < tests.size() && i < r.tests.size(); ++i) {
            const json& t = tests[i];
            TestRecord& out = r.tests[i];
            out.selected = t.value("selected", false);
            if (t.contains("passed") && t["passed"].is_boolean()) {
                out.passed = t["passed"].get<bool>();
            }
            if (t.contains("duration_ms") && !t["duration_ms"].is_null()) {
                out.durationMs = IntIn(t, "duration_ms", 0, 0, kLastUnixMs);
            }
        }
    }
    if (doc.contains("readings") && doc["readings"].is_array()) {
        for (const json& x : doc["readings"]) {
            ReadingRecord rr;
            rr.test = IntField(x, "test", 0);
            // The bound is the maximum of LimitId itself, so the cast cannot narrow. The id is not
            // checked against the limit table here.
            rr.limit = static_cast<eng::LimitId>(
                IntIn(x, "limit_id", 0, 0, std::numeric_limits<eng::LimitId>::max()));
            rr.index = IntField(x, "index", -1);
            rr.cycle = IntField(x, "cycle", 0);
            // A missing, null or non-numeric value becomes NaN.
            rr.value = NumberOf(x.value("value", json(nullptr)));
            rr.passed = x.value("passed", false);
            // Its time from the run's start, within the same calendar.
            rr.timeMs = r.startedMs + IntIn(x, "t_ms", 0, -r.startedMs, kLastUnixMs - r.startedMs);
            r.readings.push_back(rr);
        }
    }
    if (doc.contains("diagnoses") && doc["diagnoses"].is_array()) {
        for (const json& x : doc["diagnoses"]) {
            DiagnosisRecord d;
            d.test = IntField(x, "test", 0);
            d.textId = IntField(x, "id", 0);
            d.param = IntField(x, "param", -1);
            d.text = GetText(x, "text");
            r.diagnoses.push_back(d);
        }
    }
    r.output = GetText(doc, "output");
    r.info = GetText(doc, "info");
    return r;
}

}  // namespace

// Only json::exception is wrapped. Runtime errors from IntIn or FromBase64 pass through unchanged.
RunRecord RecordFromJson(const json& doc) {
    try {
        return ParseRecord(doc);
    } catch (const json::exception& e) {
        // A field of the wrong type: the file is no record of ours.
        throw std::runtime_error(std::string("not a run record: ") + e.what());
    }
}

}  // namespace veltro::results
