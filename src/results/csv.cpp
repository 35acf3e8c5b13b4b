/*
 * Writes a run's readings as CSV, one header row and then one row per reading, each ending in CR
 * LF. Each row's name, unit and bounds come from the engine's limit table, looked up by the
 * reading's limit id. Text fields pass through CsvField and numbers through NumberText. The run id
 * and board are repeated on every row, so each row stands on its own.
 */
#include "results/csv.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace veltro::results {

namespace {

using nlohmann::json;
namespace eng = veltro::engine;

// Quotes only when the text holds a comma, quote, CR or LF, and doubles each inner quote: a"b
// becomes "a""b". Other text, including an empty string, is returned unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Shortest text that reads back as the same double.
std::string NumberText(double v) {
    // NaN becomes an empty field, so a missing value or bound leaves its column blank.
    if (std::isnan(v)) {
        return "";
    }
    // The JSON library writes non-finite numbers as null, so infinities are given their own words
    // before the dump is reached.
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return json(v).dump();
}

}  // namespace

void WriteCsv(const RunRecord& r, std::ostream& out) {
    out << "run_id,board,test,name,value,unit,low,high,outcome,time,index,cycle\r\n";
    // A ccbId of -1 means no board identifier was read, and the board column is left empty.
    const std::string board = r.ccbId == -1 ? std::string() : std::to_string(r.ccbId);
    for (const ReadingRecord& x : r.readings) {
        const eng::LimitSpec& limit = eng::Limit(x.limit);
        std::string name = limit.name;
        // Names such as "ADC[3].level" carry their index already.
        if (x.index >= 0 && name.find('[') == std::string::npos) {
            name += "[" + std::to_string(x.index) + "]";
        }
        // A test number outside 0 to kTestCount - 1 writes "?" instead of reading past kTestNames.
        const char* test = x.test >= 0 && x.test < eng::kTestCount ? eng::kTestNames[x.test] : "?";
        // The index column is empty for a negative index and the cycle column is empty for a cycle
        // of 0 or less.
        out << CsvField(r.runId) << ',' << board << ',' << CsvField(test) << ',' << CsvField(name)
            << ',' << NumberText(x.value) << ',' << CsvField(limit.unit) << ','
            << NumberText(limit.low) << ',' << NumberText(limit.high) << ','
            << (x.passed ? "pass" : "fail") << ',' << IsoUtc(x.timeMs) << ','
            << (x.index >= 0 ? std::to_string(x.index) : std::string()) << ','
            << (x.cycle > 0 ? std::to_string(x.cycle) : std::string()) << "\r\n";
    }
}

}  // namespace veltro::results
