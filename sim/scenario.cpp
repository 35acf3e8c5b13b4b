/*
 * Builds the Scenario that drives the simulated board. The constructor fills every record and
 * table with values of a healthy board, and ParseScenario then overrides them from a JSON document
 * whose keys are routed through tables of handlers. Each handler parses one value at a key path
 * and writes it into a Scenario member it holds by reference, so every error can name its path in
 * a ScenarioError. The board identifier is applied before the other keys, and the status check
 * words are recomputed after them. LoadScenarioFile adds a size cap, JSON parsing and the file
 * name in error messages.
 */
#include "sim/scenario.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace veltro::sim {

using nlohmann::json;

namespace {

// Reset and CmdI2C have two codes each, so a name may stand more than once.
constexpr struct Command {
    // Lookups scan this whole table: CommandCodes collects every code of a name, while CommandName
    // returns the first name found for a code.
    const char* name;
    uint8_t code;
} kCommands[] = {
    {"Status", 0xEA},      {"Reset", 0xF8},      {"Reset", 0xF7},       {"RdError", 0xF0},
    {"Run", 0xEE},         {"TestDAC", 0x68},    {"RdADC", 0x69},       {"RdTTC", 0xE2},
    {"CmdI2C", 0x66},      {"CmdI2C", 0x64},     {"TestFE", 0x4B},      {"JtagInstr", 0x55},
    {"JtagExecute", 0x56}, {"JtagRdData", 0x57}, {"TestFineDly", 0x82},
};

// Levels the tester expects of the analog inputs; the channels it does not
// judge sit at mid-scale-ish values of a healthy board.
constexpr std::array<uint16_t, 32> kDefaultAdc = {
    260, 838, 271, 556, 260, 840, 269, 556, 260, 840, 271, 557, 512, 512, 512, 512,
    512, 512, 512, 757, 600, 600, 600, 600, 749, 374, 425, 424, 512, 512, 512, 512,
};

// Defaults are fixed in code, so a refused value is a programming error and throws logic_error
// rather than ScenarioError.
void SetOrDie(Record& r, const char* field, size_t index, double value) {
    const std::string why = r.Set(field, index, value);
    if (!why.empty()) {
        throw std::logic_error(std::string("default ") + field + ": " + why);
    }
}

// Sets element 0 of each named field, which suits single flags and words.
void SetAll(Record& r, const std::vector<std::string>& fields, double value) {
    for (const std::string& f : fields) {
        SetOrDie(r, f.c_str(), 0, value);
    }
}

// Supplies and test-pulse levels of a healthy board; both status records
// carry them under the same names.
void SetHealthyReadings(Record& r) {
    const std::pair<const char*, double> readings[] = {
        {"Vccin", 5.5}, {"Vddin", 3.8}, {"Vcc", 5.0},   {"Vdd", 3.3},
        {"Tp1H", 2.48}, {"Tp1L", 1.25}, {"Tp2H", 2.47}, {"Tp2L", 1.24},
    };
    for (const auto& [field, value] : readings) {
        SetOrDie(r, field, 0, value);
    }
}

// ---- JSON helpers: every error names its key path ----

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
    // Message shape: scenario: "adc.values[3]": expected ...; LoadScenarioFile later inserts the
    // file name after the prefix.
    throw ScenarioError("scenario: \"" + path + "\": " + why);
}

std::string Join(const std::string& path, const std::string& key) {
    // Top-level keys have an empty path, so "adc" stays "adc" and "values" under it becomes
    // "adc.values".
    return path.empty() ? key : path + "." + key;
}

// The most characters of a JSON value quoted in an error, counting the "..." added when it is cut.
constexpr size_t kShownMax = 40;

// Writes v into out until out is longer than limit. Each level of nesting
// writes a bracket first, so the recursion is never deeper than the limit,
// whereas dump() would go as deep as the file does.
void ShowInto(const json& v, std::string& out, size_t limit) {
    if (v.is_array() || v.is_object()) {
        out += v.is_array() ? '[' : '{';
        bool first = true;
        // The size test comes before each element, so the output may pass limit by the text of the
        // element in progress, which Shown then cuts.
        for (auto it = v.begin(); it != v.end() && out.size() <= limit; ++it) {
            out += first ? "" : ",";
            first = false;
            if (v.is_object()) {
                out += json(it.key()).dump() + ":";
            }
            ShowInto(it.value(), out, limit);
        }
        out += v.is_array() ? ']' : '}';
        return;
    }
    out += v.dump();
}

// Example: a 100-character string is cut to its first 37 characters plus "...", 40 in all.
std::string Shown(const json& v) {
    std::string s;
    ShowInto(v, s, kShownMax);
    if (s.size() > kShownMax) {
        s = s.substr(0, kShownMax - 3) + "...";
    }
    return s;
}

// An integer given as a JSON number or as a text ("0x1FDA", "42").
int64_t Int(const json& v, const std::string& path, int64_t min, int64_t max) {
    const std::string want =
        "expected an integer " + std::to_string(min) + ".." + std::to_string(max) + ", got ";
    int64_t n = 0;
    // Unsigned JSON integers above INT64_MAX are refused before get<int64_t> would wrap them.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            Fail(path, want + Shown(v));
        }
        n = v.get<int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole-valued floats are taken: 3.0 gives 3, while 3.5 fails because casting back gives
        // 3.0.
        if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) ||
            static_cast<double>(static_cast<int64_t>(d)) != d) {
            Fail(path, want + Shown(v));
        }
        n = static_cast<int64_t>(d);
    } else if (v.is_string()) {
        // Texts go through ParseIntegerText, so "0x1FDA", "42" and "-7" are read, but " 42" is
        // not.
        const std::optional<int64_t> parsed = ParseIntegerText(v.get<std::string>());
        if (!parsed) {
            Fail(path, want + Shown(v));
        }
        n = *parsed;
    } else {
        Fail(path, want + Shown(v));
    }
    // Every form ends at this common range check, so a text or float beyond min..max fails like a
    // JSON integer.
    if (n < min || n > max) {
        Fail(path, want + Shown(v));
    }
    return n;
}

double Number(const json& v, const std::string& path) {
    // Booleans become 1 or 0, so flag fields can be written as true or false.
    if (v.is_boolean()) {
        return v.get<bool>() ? 1.0 : 0.0;
    }
    if (v.is_number()) {
        return v.get<double>();
    }
    if (v.is_string()) {
        // Texts are read as integers, limited to half the int64 range, then converted to double.
        return static_cast<double>(Int(v, path, INT64_MIN / 2, INT64_MAX / 2));
    }
    Fail(path, "expected a number, got " + Shown(v));
}

bool Bool(const json& v, const std::string& path) {
    if (!v.is_boolean()) {
        Fail(path, "expected true or false, got " + Shown(v));
    }
    return v.get<bool>();
}

const json& Object(const json& v, const std::string& path) {
    if (!v.is_object()) {
        Fail(path, "expected an object, got " + Shown(v));
    }
    return v;
}

// Names the whole path rather than the value, since the key itself is what is wrong.
[[noreturn]] void UnknownKey(const std::string& path) {
    throw ScenarioError("scenario: unknown key \"" + path + "\"");
}

// Parses the value found at a key path.
using KeyHandler = std::function<void(const json& value, const std::string& path)>;
using KeyTable = std::map<std::string, KeyHandler>;

// Every key of the object at `path` goes to its handler; any other key is unknown.
void ParseKeys(const json& v, const std::string& path, const KeyTable& keys) {
    // nlohmann::json keeps object keys in a std::map, so handlers run in key order, not file
    // order. The first key without a handler stops the parse, so a misspelled key is never
    // ignored.
    for (const auto& [key, value] : Object(v, path).items()) {
        const std::string keyPath = Join(path, key);
        const auto handler = keys.find(key);
        if (handler == keys.end()) {
            UnknownKey(keyPath);
        }
        handler->second(value, keyPath);
    }
}

// The table is moved into the returned handler, so nested sections own their tables and outlive
// the braced list that built them.
KeyHandler Section(KeyTable keys) {
    return [keys = std::move(keys)](const json& v, const std::string& path) {
        ParseKeys(v, path, keys);
    };
}

// An integer 0..max into `out`; max defaults to all that `out` holds.
template <typename T>
KeyHandler IntInto(T& out, int64_t max = std::numeric_limits<T>::max()) {
    // Captures out by reference, so the Scenario member must outlive the handler. The minimum is
    // always 0, and for uint8_t the default max is 255.
    return [&out, max](const json& v, const std::string& path) {
        out = static_cast<T>(Int(v, path, 0, max));
    };
}

std::vector<uint8_t> Bytes(const json& v, const std::string& path) {
    if (!v.is_array()) {
        Fail(path, "expected an array of bytes, got " + Shown(v));
    }
    std::vector<uint8_t> out;
    // Each element is range-checked with its own index in the path, e.g. faults[0].bytes[2].
    for (size_t i = 0; i < v.size(); ++i) {
        out.push_back(
            static_cast<uint8_t>(Int(v[i], path + "[" + std::to_string(i) + "]", 0, 255)));
    }
    return out;
}

// "Fe_Vcc[2]" -> ("Fe_Vcc", 2); "Vcc" -> ("Vcc", none).
bool SplitIndex(const std::string& key, std::string& name, std::optional<size_t>& index) {
    const size_t open = key.find('[');
    if (open == std::string::npos) {
        name = key;
        index.reset();
        return true;
    }
    // Needs a closing bracket and at least one character between the brackets: "x[]" fails, "x[5]"
    // passes.
    if (key.back() != ']' || open + 2 > key.size() - 1) {
        return false;
    }
    const std::string digits = key.substr(open + 1, key.size() - open - 2);
    // At most three digits keep stoul within range; whether the index fits the field is left to
    // Record::Set.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3) {
        return false;
    }
    name = key.substr(0, open);
    index = static_cast<size_t>(std::stoul(digits));
    return true;
}

void ParseRecord(const json& section, const std::string& path, Record& record,
                 std::set<std::string>* explicitFields,
                 std::vector<StatusChange::Field>* setFields = nullptr) {
    for (const auto& [key, value] : Object(section, path).items()) {
        const std::string keyPath = Join(path, key);
        std::string name;
        std::optional<size_t> index;
        if (!SplitIndex(key, name, index)) {
            UnknownKey(keyPath);
        }
        // A name with no such field, including the empty name of "[1]", is reported as an unknown
        // key.
        const FieldDef* field = record.layout().Find(name);
        if (field == nullptr) {
            UnknownKey(keyPath);
        }
        // The bare name is recorded even when only one element was set.
        if (explicitFields != nullptr) {
            explicitFields->insert(name);
        }
        auto set = [&](size_t i, const json& v, const std::string& p) {
            const double number = Number(v, p);
            const std::string why = record.Set(name, i, number);
            if (!why.empty()) {
                Fail(p, why + ", got " + Shown(v));
            }
            if (setFields != nullptr) {
                setFields->push_back({name, i, number});
            }
        };
        // Three forms: "Fe_Vcc[2]": 4.9 sets one element, "Fe_Vcc": [5, 5, 4.9] sets all and must
        // have exactly count values, and "Fe_Vcc": 5 sets every element to the same value.
        if (index) {
            set(*index, value, keyPath);
        } else if (value.is_array()) {
            if (value.size() != field->count) {
                Fail(keyPath, "expected " + std::to_string(field->count) + " values, got " +
                                  std::to_string(value.size()));
            }
            for (size_t i = 0; i < value.size(); ++i) {
                set(i, value[i], keyPath + "[" + std::to_string(i) + "]");
            }
        } else {
            for (size_t i = 0; i < field->count; ++i) {
                set(i, value, keyPath);
            }
        }
    }
}

// 32 channels as an array, or an object keyed by channel number.
void ParseChannels(const json& v, const std::string& path, std::array<uint16_t, 32>& out) {
    // An array replaces all 32 channels; an object changes only the channels it names.
    if (v.is_array()) {
        if (v.size() != out.size()) {
            Fail(path, "expected 32 values, got " + std::to_string(v.size()));
        }
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] =
                static_cast<uint16_t>(Int(v[i], path + "[" + std::to_string(i) + "]", 0, 65535));
        }
        return;
    }
    for (const auto& [key, value] : Object(v, path).items()) {
        const std::string keyPath = Join(path, key);
        // Keys must be one or two digits naming channel 0..31; the digit and length checks mean
        // stoul cannot throw here.
        if (key.empty() || key.size() > 2 ||
            key.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(key) >= out.size()) {
            UnknownKey(keyPath);
        }
        out[std::stoul(key)] = static_cast<uint16_t>(Int(value, keyPath, 0, 65535));
    }
}

void ParseRegisters(const json& v, const std::string& path, std::array<uint8_t, 256>& out) {
    for (const auto& [key, value] : Object(v, path).items()) {
        const std::string keyPath = Join(path, key);
        // Register keys are integer texts such as "16" or "0x10", limited to 0..255, so they index
        // the 256-entry array directly.
        const std::optional<int64_t> reg = ParseIntegerText(key);
        if (!reg || *reg < 0 || *reg > 255) {
            UnknownKey(keyPath);
        }
        out[static_cast<size_t>(*reg)] = static_cast<uint8_t>(Int(value, keyPath, 0, 255));
    }
}

KeyHandler BoolInto(bool& out) {
    return [&out](const json& v, const std::string& path) { out = Bool(v, path); };
}

KeyHandler BytesInto(std::vector<uint8_t>& out) {
    return [&out](const json& v, const std::string& path) { out = Bytes(v, path); };
}

KeyHandler ChannelsInto(std::array<uint16_t, 32>& out) {
    return [&out](const json& v, const std::string& path) { ParseChannels(v, path, out); };
}

KeyHandler RegistersInto(std::array<uint8_t, 256>& out) {
    return [&out](const json& v, const std::string& path) { ParseRegisters(v, path, out); };
}

KeyHandler I2cInto(I2cAnswer& out) {
    // Each I2C mode takes optional errors and data byte arrays; an omitted one keeps its previous
    // contents.
    return Section({{"errors", BytesInto(out.errors)}, {"data", BytesInto(out.data)}});
}

// Names the fields set into `explicitFields` when that is given.
KeyHandler RecordInto(Record& out, std::set<std::string>* explicitFields = nullptr) {
    return [&out, explicitFields](const json& v, const std::string& path) {
        ParseRecord(v, path, out, explicitFields);
    };
}

// {"from": N, "ccb_status": {...}}: the fields are checked on a record of
// their own, so a bad one is refused here and never at the Nth Status.
StatusChange ParseStatusChange(const json& v, const std::string& path) {
    // Called for its check alone; the required keys are tested before any handler runs.
    Object(v, path);
    for (const char* key : {"from", "ccb_status"}) {
        if (!v.contains(key)) {
            Fail(path, std::string("a status change needs \"") + key + "\"");
        }
    }
    StatusChange change;
    // scratch starts from a zeroed status, since only whether each value fits matters here; each
    // accepted setting is kept as name, index and value in change.fields.
    Record scratch(CcbStatusLayout());
    ParseKeys(v, path,
              {
                  {"from",
                   [&](const json& value, const std::string& p) {
                       // from must be 1 or more; 0 is refused.
                       change.from = static_cast<uint32_t>(Int(value, p, 1, UINT32_MAX));
                   }},
                  {"ccb_status",
                   [&](const json& value, const std::string& p) {
                       ParseRecord(value, p, scratch, nullptr, &change.fields);
                   }},
              });
    return change;
}

std::vector<uint8_t> FaultCommands(const json& v, const std::string& path) {
    std::vector<uint8_t> codes;
    auto one = [&](const json& c, const std::string& p) {
        if (c.is_string()) {
            // A known name expands to all its codes, so "Reset" gives both 0xF8 and 0xF7.
            const std::vector<uint8_t> named = CommandCodes(c.get<std::string>());
            if (!named.empty()) {
                codes.insert(codes.end(), named.begin(), named.end());
                return;
            }
        }
        // Any other text must start with 0x: "42" as text is an unknown command, while 42 as a
        // number or "0x2A" gives code 42.
        if (c.is_string() && c.get<std::string>().rfind("0x", 0) != 0) {
            Fail(p, "unknown command " + Shown(c));
        }
        codes.push_back(static_cast<uint8_t>(Int(c, p, 0, 255)));
    };
    if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) {
            one(v[i], path + "[" + std::to_string(i) + "]");
        }
    } else {
        one(v, path);
    }
    return codes;
}

Fault ParseFault(const json& v, const std::string& path) {
    Object(v, path);
    if (!v.contains("kind")) {
        Fail(path, "a fault needs a \"kind\"");
    }
    static const std::map<std::string, Fault::Kind> kinds = {
        {"busy", Fault::Kind::Busy},
        {"no_reply", Fault::Kind::NoReply},
        {"corrupt_frame", Fault::Kind::CorruptFrame},
        {"corrupt_crc", Fault::Kind::CorruptCheck},
        {"junk", Fault::Kind::Junk},
        {"delay", Fault::Kind::Delay},
        {"close", Fault::Kind::Close},
        {"status_code", Fault::Kind::StatusCode},
        {"reply", Fault::Kind::Reply},
        {"gateway_refuse", Fault::Kind::GatewayRefuse},
    };
    const json& kindValue = v.at("kind");
    // A non-string kind is treated like an unknown name, so both get the same message.
    const auto kind =
        kindValue.is_string() ? kinds.find(kindValue.get<std::string>()) : kinds.end();
    if (kind == kinds.end()) {
        std::string names;
        // The list comes out in the map's sorted order.
        for (const auto& k : kinds) {
            names += (names.empty() ? "" : ", ") + k.first;
        }
        Fail(Join(path, "kind"), "expected one of " + names + ", got " + Shown(kindValue));
    }
    Fault f;
    f.kind = kind->second;
    // nth is 1-based: nth 3 sets skip 2 and count 1.
    auto nth = [&f](const json& value, const std::string& p) {
        f.skip = static_cast<uint32_t>(Int(value, p, 1, UINT32_MAX) - 1);
        f.count = 1;
    };
    // Keys that every kind accepts; the switch below adds the ones for its kind, and any other key
    // is unknown.
    KeyTable keys = {
        {"kind", [](const json&, const std::string&) {}},  // read above
        {"command",
         [&f](const json& value, const std::string& p) { f.commands = FaultCommands(value, p); }},
        {"nth", nth},
        {"skip", IntInto(f.skip)},
        {"count", IntInto(f.count)},
    };
    switch (f.kind) {
        case Fault::Kind::Close:
            // For close, after means the same as nth.
            keys["after"] = nth;
            break;
        case Fault::Kind::Delay:
            keys["ms"] = IntInto(f.ms, 600000);
            break;
        case Fault::Kind::Junk:
            // Junk starts with these three bytes and takes the same bytes key as reply, but unlike
            // reply it does not require it.
            f.bytes = {0x00, 0xAA, 0x13};
            [[fallthrough]];
        case Fault::Kind::Reply:
            keys["bytes"] = [&f](const json& value, const std::string& p) {
                f.bytes = Bytes(value, p);
                if (f.bytes.size() > 253) {
                    Fail(p, "at most 253 bytes fit in one frame");
                }
            };
            break;
        case Fault::Kind::StatusCode:
            // Status code faults are bound to the Status command 0xEA unless a command key
            // replaces the list, since the handlers run after this.
            f.commands = {0xEA};
            keys["code"] = IntInto(f.code);
            break;
        case Fault::Kind::GatewayRefuse:
            keys["error"] = [&f](const json& value, const std::string& p) {
                f.errorNumber = static_cast<int32_t>(Int(value, p, INT32_MIN, INT32_MAX));
            };
            keys["text"] = [&f](const json& value, const std::string& p) {
                if (!value.is_string() || value.get<std::string>().size() > 2047) {
                    Fail(p, "expected a text of at most 2047 bytes, got " + Shown(value));
                }
                f.text = value.get<std::string>();
            };
            break;
        default:
            break;
    }
    // Handlers write into f as they go; the required-key checks come afterwards, once every key
    // has been seen.
    ParseKeys(v, path, keys);
    if (f.kind == Fault::Kind::Delay && !v.contains("ms")) {
        Fail(path, "a delay needs \"ms\"");
    }
    if (f.kind == Fault::Kind::Reply && !v.contains("bytes")) {
        Fail(path, "a reply needs \"bytes\"");
    }
    return f;
}

}  // namespace

Scenario::Scenario()
    : sbStatus(SbStatusLayout()), ccbStatus(CcbStatusLayout()), feTest(FeTestResultLayout()) {
    // Every field not set here stays at the zero that Record starts with.
    Record& sb = sbStatus;
    SetOrDie(sb, "VERSION", 0, 2);
    SetOrDie(sb, "VERSION", 1, 1);
    SetAll(
        sb,
        {"EUartIRQ", "TTCi2c", "CpldTtc", "QpllARdy", "QpllBRdy", "EnMuxTtcCk", "IUart", "EUartA",
         "EUartB", "ExtRam", "Flash", "TTCrxRdy", "LinkAutoset", "PwrRam", "PwrFlash", "PwrAnalog"},
        1);
    SetOrDie(sb, "FlashID", 0, 0x1FDA);
    SetOrDie(sb, "LinkHyst", 0, 14);
    SetOrDie(sb, "LinkAmp", 0, 20);
    SetOrDie(sb, "LinkThr", 0, 40);
    SetHealthyReadings(sb);
    // Check words are computed after the other fields are set, so they match the Startup and Crash
    // values in place now.
    FillCheckWords(sb, true, true);

    Record& ccb = ccbStatus;
    SetOrDie(ccb, "Version", 0, 2);
    SetOrDie(ccb, "Version", 1, 1);
    SetOrDie(ccb, "McType", 0, 1);
    SetAll(
        ccb,
        {"PwrAn", "PwrCK", "PwrLed", "PwrRpc", "PwrTrbBuf", "PwrTrbVcc", "PwrSO", "PwrDU", "PwrDD",
         "PwrSBCK", "PwrTH", "TTCrdy", "PwrFlash", "EnTtcCkMuxB1w", "QPLL1rdy", "QPLL2rdy"},
        1);
    SetHealthyReadings(ccb);
    for (size_t i = 0; i < 3; ++i) {
        SetOrDie(ccb, "Fe_Vcc", i, 5.0);
        SetOrDie(ccb, "Fe_Vdd", i, 3.3);
    }

    for (size_t i = 0; i < 3; ++i) {
        SetOrDie(feTest, "SlPresMsk", i, 8);
        SetOrDie(feTest, "SlBrdPresMsk", i, 0xFF);
    }

    adc = kDefaultAdc;
    // The board identifier goes last because it writes into both status records and the TTC
    // registers.
    SetBoardId(kDefaultBoardId);
}

void Scenario::SetBoardId(uint16_t id) {
    SetOrDie(sbStatus, "SB_ID", 0, id);
    SetOrDie(ccbStatus, "Ccb_ID", 0, id);
    // Register 16 takes the low 8 bits, and the low 6 bits of register 17 take bits 8..13 while
    // its top two bits are kept: id 0x1234 gives 0x34 and (old & 0xC0) | 0x12.
    ttcValue[16] = static_cast<uint8_t>(id & 0xFF);
    ttcValue[17] = static_cast<uint8_t>((ttcValue[17] & 0xC0) | ((id >> 8) & 0x3F));
}

std::optional<int64_t> ParseIntegerText(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (negative) {
        ++p;
    }
    int base = 10;
    // A 0x or 0X prefix means hexadecimal only when digits follow it; "0x" alone stays decimal and
    // fails at the x.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Unsigned from_chars takes no sign, so "--5" and "-+5" fail as they should.
    uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(p, end, magnitude, base);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    // Positive values stop at INT64_MAX; negative ones may reach one further, for INT64_MIN.
    if (!negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) {
        return std::nullopt;
    }
    // The magnitude is negated in unsigned arithmetic and converted back: "-0x10" has magnitude 16
    // and gives -16.
    return static_cast<int64_t>(0 - magnitude);
}

std::vector<uint8_t> CommandCodes(const std::string& name) {
    // Empty when the name is unknown; FaultCommands relies on that to try the text as a number.
    std::vector<uint8_t> codes;
    for (const Command& c : kCommands) {
        if (name == c.name) {
            codes.push_back(c.code);
        }
    }
    return codes;
}

std::string CommandName(uint8_t code) {
    for (const Command& c : kCommands) {
        if (code == c.code) {
            return c.name;
        }
    }
    // Codes without a name print as hexadecimal, e.g. 0x05 becomes "0x05"; eight bytes hold the
    // five the text needs.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

Scenario ParseScenario(const json& doc, uint16_t defaultBoardId) {
    Scenario s;
    Object(doc, "(top level)");
    // The identifier first, so that explicit record fields can override it.
    if (doc.contains("board_id")) {
        s.SetBoardId(static_cast<uint16_t>(Int(doc.at("board_id"), "board_id", 0, 0x3FFF)));
    } else if (defaultBoardId != kDefaultBoardId) {
        s.SetBoardId(defaultBoardId);
    }
    // Names of the sb_status fields the document sets, used below to leave alone any check words
    // it sets.
    std::set<std::string> sbExplicit;
    ParseKeys(doc, "",
              {
                  {"board_id", [](const json&, const std::string&) {}},  // read above
                  {"sb_status", RecordInto(s.sbStatus, &sbExplicit)},
                  {"ccb_status", RecordInto(s.ccbStatus)},
                  {"fe_test", RecordInto(s.feTest)},
                  {"adc",
                   Section({{"values", ChannelsInto(s.adc)}, {"noise", ChannelsInto(s.adcNoise)}})},
                  {"dac", IntInto(s.dacWord)},
                  {"i2c", Section({{"mode0", I2cInto(s.i2c[0])}, {"mode1", I2cInto(s.i2c[1])}})},
                  {"fine_delay", IntInto(s.fineDelay)},
                  {"jtag", Section({{"id", IntInto(s.jtagId)},
                                    {"instr_result", IntInto(s.jtagInstrResult)},
                                    {"execute_result", IntInto(s.jtagExecuteResult)}})},
                  {"ttcrx", Section({{"registers", RegistersInto(s.ttcValue)},
                                     {"status", RegistersInto(s.ttcStatus)},
                                     {"reply_code", IntInto(s.ttcReplyCode)}})},
                  {"rd_error",
                   Section({{"code", IntInto(s.rdErrorCode)}, {"word", IntInto(s.rdErrorWord)}})},
                  {"run",
                   Section({{"accept", BoolInto(s.runAccepts)}, {"start", BoolInto(s.runStarts)}})},
                  {"announce_delay_ms", IntInto(s.announceDelayMs, 60000)},
                  {"status_changes",
                   [&](const json& v, const std::string& p) {
                       // Each change is parsed and checked in full here, in array order.
                       if (!v.is_array()) {
                           Fail(p, "expected an array of status changes, got " + Shown(v));
                       }
                       for (size_t i = 0; i < v.size(); ++i) {
                           s.statusChanges.push_back(
                               ParseStatusChange(v[i], p + "[" + std::to_string(i) + "]"));
                       }
                   }},
                  {"faults",
                   [&](const json& v, const std::string& p) {
                       // Faults keep their array order, each parsed by ParseFault.
                       if (!v.is_array()) {
                           Fail(p, "expected an array of faults, got " + Shown(v));
                       }
                       for (size_t i = 0; i < v.size(); ++i) {
                           s.faults.push_back(ParseFault(v[i], p + "[" + std::to_string(i) + "]"));
                       }
                   }},
              });
    // Check words follow their words unless the scenario sets them itself.
    FillCheckWords(s.sbStatus, !sbExplicit.count("StartupCrc"), !sbExplicit.count("CrashCrc"));
    return s;
}

Scenario LoadScenarioFile(const std::string& path, uint16_t defaultBoardId) {
    const std::string where = "scenario: " + path + ": ";
    // Binary mode keeps the text byte for byte.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ScenarioError(where + "cannot open it");
    }
    // Read one byte past the limit to tell a full-sized file from a larger
    // one (or an endless device such as /dev/zero).
    std::string text(kMaxScenarioBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with eof and fail set, which is normal; only
    // bad() means a read error.
    if (in.bad()) {
        throw ScenarioError(where + "cannot read it");
    }
    // gcount is the number of bytes actually read, at most kMaxScenarioBytes + 1.
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxScenarioBytes) {
        throw ScenarioError(where + "larger than " + std::to_string(kMaxScenarioBytes) +
                            " bytes, the most a scenario may be; not read");
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        // Not only syntax: a number too large for a double is out_of_range.
        throw ScenarioError(where + "not valid JSON: " + e.what());
    }
    try {
        return ParseScenario(doc, defaultBoardId);
    } catch (const ScenarioError& e) {
        // "scenario: <what>" becomes "scenario: <file>: <what>".
        const std::string what = e.what();
        // Example: scenario: "adc.values": ... becomes scenario: run.json: "adc.values": ...; a
        // message without the prefix is appended whole.
        const std::string prefix = "scenario: ";
        throw ScenarioError(where +
                            (what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what));
    }
}

}  // namespace veltro::sim
