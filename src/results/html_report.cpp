/*
 * Renders one run as a single HTML page with its stylesheet inline. The page holds a header with a
 * verdict banner and facts, a tests table, the diagnosis texts linked to the readings they
 * concern, one section per test and the transcript. Readings indexes the run's readings by test
 * and limit and remembers which of them a section's views have taken. TestSection then lists the
 * rest of that test under "Other readings". Every reading shown gets the anchor "r" plus its
 * position in record.readings, so table rows, plot marks and diagnosis links all point at the same
 * place. WriteHtmlReport builds the whole page in memory and hands it to the text report's writer.
 */
#include "results/html_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "engine/checks.h"
#include "engine/limits.h"
#include "engine/test_state.h"
#include "results/report_text.h"
#include "results/svg.h"

namespace veltro::results {

namespace {

namespace eng = veltro::engine;
using results::DiagnosisRecord;
using results::ReadingRecord;
using results::RunRecord;

// Indexed by test number in kTestNames' order. These are the section ids the tests table links to.
constexpr const char* kSectionIds[eng::kTestCount] = {"test-comm", "test-pwr", "test-adc-dac",
                                                      "test-bus", "test-ttcrx"};
// What a reading's cycle counts in each test.
constexpr const char* kCycleWords[eng::kTestCount] = {"cycle", "cycle", "reading", "pass", "read"};
// How far a diagnosis text looks ahead for the failed reading it is about.
constexpr size_t kLookAhead = 256;
// The TTCrx registers behind register positions 0..9.
constexpr int kTtcRegisterNumbers[eng::kTtcRegisterCount] = {0, 1, 2, 4, 16, 17, 18, 19, 20, 21};

// The supplies and spreads Pwr draws one plot each for, then its flags.
constexpr eng::LimitId kPwrSupplies[] = {eng::kCcbVccin, eng::kCcbVddin, eng::kCcbVcc,
                                         eng::kCcbVdd,   eng::kCcbTp1,   eng::kCcbTp2};

// The page needs no other file. The banner classes passed, failed and stopped match Header's
// lower-cased VerdictWord. The print rules fit A4 and keep colours when printed.
constexpr const char* kStyle = R"(
:root{--ink:#263238;--muted:#607d8b;--line:#cfd8dc;--fail:#c62828;--pass:#2e7d32;--stop:#e65100}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0 auto;max-width:1100px;padding:16px;font:14px/1.45 "DejaVu Sans",Arial,Helvetica,sans-serif;color:var(--ink);background:#fff}
h1{font-size:22px;margin:0}
h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid var(--line);padding-bottom:4px}
h3{font-size:15px;margin:16px 0 6px}
a{color:#1565c0}
.title{display:flex;flex-wrap:wrap;align-items:center;gap:8px 16px}
.banner{margin:0;padding:4px 16px;border-radius:4px;font-weight:bold;font-size:20px;letter-spacing:.06em;color:#fff}
.banner.passed{background:var(--pass)}.banner.failed{background:var(--fail)}.banner.stopped{background:var(--stop)}
.facts{display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr));gap:6px 16px;margin:14px 0 0}
.facts div{min-width:0}
.facts div.wide{grid-column:span 2}
@media (max-width:360px){.facts div.wide{grid-column:auto}}
.facts dt{font-size:12px;color:var(--muted)}
.facts dd{margin:0;overflow-wrap:anywhere}
.error{border-left:4px solid var(--fail);padding:4px 10px;background:#ffebee;overflow-wrap:anywhere}
.scroll{overflow-x:auto;max-width:100%}
.columns{display:flex;flex-wrap:wrap;gap:0 16px;align-items:flex-start}
table{border-collapse:collapse;font-size:13px}
th,td{border:1px solid var(--line);padding:3px 8px;text-align:left;vertical-align:top}
th,td.num{white-space:nowrap}
th{background:#eceff1}
td.num{text-align:right;font-variant-numeric:tabular-nums}
tr.fail td{background:#ffebee}
.v{font-weight:bold}.v.pass{color:var(--pass)}.v.fail{color:var(--fail)}.v.none{color:var(--muted);font-weight:normal}
ol.info{padding-left:24px}
ol.info li{margin:6px 0}
ol.info .text{white-space:pre-line}
ol.info .test{font-weight:bold;margin-right:6px}
.about{display:inline-block;margin-left:6px;font-size:13px}
.note{color:var(--muted);margin:4px 0}
.plots{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:8px 16px}
.plots svg.plot{width:100%}
svg.plot{display:block;max-width:100%;height:auto}
.scroll svg.cells{max-width:none}
.wide svg.plot{min-width:560px}
figure{margin:10px 0}
figcaption{font-size:13px;color:var(--muted)}
pre{white-space:pre-wrap;overflow-wrap:anywhere;font:12px/1.35 "DejaVu Sans Mono",monospace;background:#fafafa;border:1px solid var(--line);padding:8px;margin:6px 0}
summary{cursor:pointer;font-weight:bold}
footer{margin-top:32px;font-size:12px;color:var(--muted)}
:target{outline:3px solid #ffb300}
svg :target{outline:none;stroke:#ff8f00;stroke-width:3}
@media print{
@page{size:A4;margin:12mm}
body{max-width:none;padding:0;font-size:11px}
h2,h3{break-after:avoid}
h2{margin-top:16px}
figure,table,tr,.plots svg,.facts{break-inside:avoid}
.scroll{overflow:visible}
.scroll svg.cells{max-width:100%}
.wide svg.plot{min-width:0}
a{color:inherit;text-decoration:none}
.banner,tr.fail td,svg,.error{-webkit-print-color-adjust:exact;print-color-adjust:exact}
}
)";

// Every piece of record text put into markup goes through this.
std::string Esc(std::string_view text) {
    return svg::Escape(text);
}

// Six significant digits unless the caller asks for fewer.
std::string Num(double value, int digits = 6) {
    return svg::NumberLabel(value, digits);
}

bool IsWordLimit(eng::LimitId id) {
    return id == eng::kSbFlashID || id == eng::kDacWord || id == eng::kJtagId;
}

// A reading as people read it: words in hexadecimal, the rest as numbers of
// at most `digits` significant digits.
std::string ValueText(eng::LimitId id, double value, int digits = 6) {
    // Hexadecimal only for a whole number from 0 to 0xFFFFFFFF. The JTAG id gets 8 digits and the
    // other words at least 4, so a DAC word of 4660 gives "0x1234". A NaN, negative or fractional
    // value falls back to a number.
    if (IsWordLimit(id) && std::isfinite(value) && value >= 0 && value <= 0xFFFFFFFFu &&
        std::floor(value) == value) {
        char text[24];
        std::snprintf(text, sizeof text, id == eng::kJtagId ? "0x%08X" : "0x%04X",
                      static_cast<unsigned>(value));
        return text;
    }
    return Num(value, digits);
}

// "Ccb.Vcc" -> "Vcc": the test's section already says which record.
std::string ShortName(const char* name) {
    // Only the "Sb." and "Ccb." prefixes are dropped. A name such as "ADC[3].level" stays whole
    // even though it holds a dot.
    const char* dot = std::strchr(name, '.');
    return dot != nullptr &&
                   (std::strncmp(name, "Sb.", 3) == 0 || std::strncmp(name, "Ccb.", 4) == 0)
               ? std::string(dot + 1)
               : std::string(name);
}

// The limit's name with the reading's position, as the CSV writes it.
std::string ReadingName(const ReadingRecord& r) {
    // Adds "[index]" unless the name already holds a '[', the same rule the CSV and the text view
    // use.
    std::string name = eng::Limit(r.limit).name;
    if (r.index >= 0 && name.find('[') == std::string::npos) {
        name += "[" + std::to_string(r.index) + "]";
    }
    return name;
}

std::string WithUnit(eng::LimitId id, const std::string& value) {
    const std::string unit = eng::Limit(id).unit;
    // A limit without a unit gives the value alone.
    return unit.empty() ? value : value + " " + unit;
}

std::string ReadingAnchor(int index) {
    // The position in record.readings, such as "r17". Rows, marks, figures and diagnosis links
    // only meet if they all use this.
    return "r" + std::to_string(index);
}

std::string CycleText(const ReadingRecord& r) {
    // Uses the test's own word for a cycle: Bus reading 3 gives ", pass 3". It is empty for a
    // cycle of 0 or less or a test out of range.
    if (r.cycle > 0 && r.test >= 0 && r.test < eng::kTestCount) {
        return std::string(", ") + kCycleWords[r.test] + " " + std::to_string(r.cycle);
    }
    return "";
}

std::string LimitsText(eng::LimitId id) {
    const eng::LimitSpec& l = eng::Limit(id);
    // Both bounds NaN gives "no limits". Because NaN never equals NaN, the next check only catches
    // two real equal bounds, which read as "expected". With one bound NaN, the text falls through
    // to "at least" or "at most".
    if (std::isnan(l.low) && std::isnan(l.high)) {
        return "no limits";
    }
    if (l.low == l.high) {
        return "expected " + WithUnit(id, ValueText(id, l.low));
    }
    if (std::isnan(l.high)) {
        return "at least " + WithUnit(id, ValueText(id, l.low));
    }
    if (std::isnan(l.low)) {
        return "at most " + WithUnit(id, ValueText(id, l.high));
    }
    return WithUnit(id, ValueText(id, l.low) + " to " + ValueText(id, l.high));
}

// "Ccb.Vcc = 5.31 V, cycle 37 (4.75 to 5.25 V)"
std::string ReadingSummary(const ReadingRecord& r) {
    // The value is cut to 4 significant digits here, against 6 in the short tooltip.
    return ReadingName(r) + " = " + WithUnit(r.limit, ValueText(r.limit, r.value, 4)) +
           CycleText(r) + " (" + LimitsText(r.limit) + ")";
}

// Short for the many readings that passed: a page holds about 1,300.
std::string Tooltip(const ReadingRecord& r) {
    // A passing reading gets a short form with no limits. A failing one gets the full summary with
    // a "FAIL:" prefix.
    if (r.passed) {
        return ReadingName(r) + CycleText(r) + ": " +
               WithUnit(r.limit, ValueText(r.limit, r.value));
    }
    return "FAIL: " + ReadingSummary(r);
}

svg::Mark MarkOf(const RunRecord& record, int index) {
    // `index` must be a position in record.readings. The mark's id is the reading's anchor, so a
    // link can target the plotted point.
    const ReadingRecord& r = record.readings[static_cast<size_t>(index)];
    svg::Mark m;
    m.value = r.value;
    m.fail = !r.passed;
    m.id = ReadingAnchor(index);
    m.title = Tooltip(r);
    return m;
}

std::string Duration(int64_t ms) {
    char text[48];
    // An end before the start clamps to 0. Under a minute reads "12.3 s". Otherwise 125000 ms
    // reads "2 min 05 s".
    if (ms < 0) {
        ms = 0;
    }
    if (ms < 60000) {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(ms / 60000),
                      static_cast<long long>((ms % 60000) / 1000));
    }
    return text;
}

// "2026-12-12 22:47:01 UTC"
std::string WhenText(int64_t unixMs) {
    const std::string iso = results::IsoUtc(unixMs);
    // Relies on IsoUtc's fixed layout, as in the history text.
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

std::string PortText(const results::PortInfo& port) {
    if (port.kind.empty()) {
        return "none";
    }
    std::string text = port.kind + " " + port.address;
    // The parity is appended only when non-zero, and the board address only when it is 0 or more.
    if (port.parity != 0) {
        text += std::string(", parity ") + port.parity;
    }
    if (port.boardAddress >= 0) {
        text += ", board address " + std::to_string(port.boardAddress);
    }
    return text;
}

std::string TestVerdict(const results::TestRecord& t) {
    if (!t.selected) {
        return "<span class=\"v none\">not selected</span>";
    }
    // A selected test whose verdict was never set reads "no verdict", not FAIL.
    if (!t.passed) {
        return "<span class=\"v none\">no verdict</span>";
    }
    return *t.passed ? "<span class=\"v pass\">PASS</span>" : "<span class=\"v fail\">FAIL</span>";
}

// The readings of one run, by test and limit, in the order they were judged;
// each view takes what it draws, and what none took is listed in its test.
class Readings {
  public:
    // Groups reading positions by (test, limit) in record order, with none drawn yet. It keeps a
    // reference to the record, so the record must outlive the object.
    explicit Readings(const RunRecord& record)
        : record_(record), drawn_(record.readings.size(), false) {
        for (size_t i = 0; i < record.readings.size(); ++i) {
            byLimit_[{record.readings[i].test, record.readings[i].limit}].push_back(
                static_cast<int>(i));
        }
    }

    // The readings of `limit` in `test`, marked as drawn.
    std::vector<int> Take(int test, eng::LimitId limit) {
        // An unknown pair gives an empty list. Taking the same pair twice returns the same
        // positions again.
        auto it = byLimit_.find({test, limit});
        if (it == byLimit_.end()) {
            return {};
        }
        for (int i : it->second) {
            drawn_[static_cast<size_t>(i)] = true;
        }
        return it->second;
    }
    // The readings of `test` no view drew.
    std::vector<int> Rest(int test) const {
        // Scans the whole run in record order, so the leftover rows keep the order in which the
        // readings were judged.
        std::vector<int> rest;
        for (size_t i = 0; i < record_.readings.size(); ++i) {
            if (!drawn_[i] && record_.readings[i].test == test) {
                rest.push_back(static_cast<int>(i));
            }
        }
        return rest;
    }
    size_t CountOf(int test) const {
        // Counts every reading of the test, drawn or not.
        return static_cast<size_t>(std::count_if(record_.readings.begin(), record_.readings.end(),
                                                 [test](auto& r) { return r.test == test; }));
    }
    const ReadingRecord& At(int index) const {
        return record_.readings[static_cast<size_t>(index)];
    }

  private:
    const RunRecord& record_;
    // One flag per reading, by position in record.readings.
    std::vector<bool> drawn_;
    // Keyed by (test number, limit id). Each list is in record order.
    std::map<std::pair<int, eng::LimitId>, std::vector<int>> byLimit_;
};

// A compact table of readings against their limits, failing rows first.
std::string ReadingTable(const RunRecord& record, std::vector<int> rows, bool withCycle) {
    // stable_partition keeps the judged order within the failing rows and within the passing ones.
    std::stable_partition(rows.begin(), rows.end(),
                          [&](int i) { return !record.readings[static_cast<size_t>(i)].passed; });
    std::string out = "<div class=\"scroll\"><table class=\"readings\"><thead><tr><th>Reading</th>";
    if (withCycle) {
        out += "<th>Cycle</th>";
    }
    out += "<th>Value</th><th>Limits</th><th>Result</th></tr></thead><tbody>";
    for (int i : rows) {
        const ReadingRecord& r = record.readings[static_cast<size_t>(i)];
        // The row carries the reading's anchor so diagnosis links and plot marks can jump to it.
        out += std::string("<tr id=\"") + ReadingAnchor(i) + "\"" +
               (r.passed ? "" : " class=\"fail\"") + "><td>" + Esc(ReadingName(r)) + "</td>";
        if (withCycle) {
            out += "<td class=\"num\">" + (r.cycle > 0 ? std::to_string(r.cycle) : std::string()) +
                   "</td>";
        }
        out += "<td class=\"num\">" + Esc(WithUnit(r.limit, ValueText(r.limit, r.value, 4))) +
               "</td><td>" + Esc(LimitsText(r.limit)) + "</td><td>" +
               (r.passed ? "<span class=\"v pass\">pass</span>"
                         : "<span class=\"v fail\">FAIL</span>") +
               "</td></tr>";
    }
    return out + "</tbody></table></div>";
}

// The picture is already markup and goes in as it is. The caption and id are escaped and are left
// out when empty.
std::string Figure(const std::string& picture, const std::string& caption = "",
                   const std::string& id = "") {
    std::string out = "<figure";
    if (!id.empty()) {
        out += " id=\"" + Esc(id) + "\"";
    }
    out += ">" + picture;
    if (!caption.empty()) {
        out += "<figcaption>" + Esc(caption) + "</figcaption>";
    }
    return out + "</figure>";
}

// ------------------------------------------------------------ per test ----

std::string CommSection(const RunRecord& record, Readings& readings) {
    std::vector<int> rows;
    // Takes every limit id from kSbIUart to kSbTTCi2c, so those ids must be contiguous in the
    // enum.
    for (int id = eng::kSbIUart; id <= eng::kSbTTCi2c; ++id) {
        const std::vector<int> taken = readings.Take(eng::kComm, static_cast<eng::LimitId>(id));
        rows.insert(rows.end(), taken.begin(), taken.end());
    }
    if (rows.empty()) {
        return "";
    }
    // Failing rows first, then two tables side by side where there is room.
    std::stable_partition(rows.begin(), rows.end(),
                          [&](int i) { return !record.readings[static_cast<size_t>(i)].passed; });
    // The first table gets the larger half: 7 rows split 4 and 3. Because failing rows were moved
    // first, they lead the first table.
    const auto half = rows.begin() + static_cast<std::ptrdiff_t>((rows.size() + 1) / 2);
    return "<h3>Start-up status</h3><div class=\"columns\">" +
           ReadingTable(record, std::vector<int>(rows.begin(), half), false) +
           ReadingTable(record, std::vector<int>(half, rows.end()), false) + "</div>";
}

std::string PwrSection(const RunRecord& record, Readings& readings) {
    std::string out;
    int cycles = 0;
    std::string plots;
    // One joined series per supply found, with the cycle on the x axis.
    for (eng::LimitId id : kPwrSupplies) {
        const std::vector<int> taken = readings.Take(eng::kPwr, id);
        if (taken.empty()) {
            continue;
        }
        const eng::LimitSpec& l = eng::Limit(id);
        svg::SeriesPlot plot;
        plot.title = ShortName(l.name);
        plot.label = std::string(l.name) + " per cycle against " + LimitsText(id);
        plot.xTitle = "cycle";
        plot.yTitle = l.unit;
        plot.low = l.low;
        plot.high = l.high;
        plot.joined = true;
        plot.data = {{"test", "pwr"}, {"limit", l.name}};
        for (int i : taken) {
            plot.x.push_back(readings.At(i).cycle);
            plot.points.push_back(MarkOf(record, i));
            // The highest cycle across plots and flags feeds the note above the section.
            cycles = std::max(cycles, readings.At(i).cycle);
        }
        plots += svg::DrawSeries(plot);
    }
    if (!plots.empty()) {
        out += "<h3>Supplies and test-point spreads</h3><div class=\"plots\">" + plots + "</div>";
    }

    // The flags: one row each, one cell per cycle.
    svg::CellGrid grid;
    grid.title = "Flags per cycle";
    grid.label = "Running-status flags per cycle; red cells failed";
    grid.cellWidth = 14;
    grid.cellHeight = 14;
    grid.rowLabelWidth = 128;
    grid.data = {{"test", "pwr"}};
    // Every limit id from kCcbPwrAn to kCcbAlrmQPLL2 that is not a supply becomes one flag row.
    for (int id = eng::kCcbPwrAn; id <= eng::kCcbAlrmQPLL2; ++id) {
        const auto limit = static_cast<eng::LimitId>(id);
        if (std::find(std::begin(kPwrSupplies), std::end(kPwrSupplies), limit) !=
            std::end(kPwrSupplies)) {
            continue;
        }
        const std::vector<int> taken = readings.Take(eng::kPwr, limit);
        if (taken.empty()) {
            continue;
        }
        std::vector<svg::Mark> row;
        for (int i : taken) {
            const int cycle = readings.At(i).cycle;
            cycles = std::max(cycles, cycle);
            // The 1000 bound keeps a single stray cycle number from sizing the row. Cycle 1 goes
            // to cell 0.
            if (cycle < 1 || cycle > 1000) {
                continue;  // no place on the strip; the table below lists it
            }
            if (row.size() < static_cast<size_t>(cycle)) {
                // Cycles with no reading are filled with placeholder marks, so each cell sits
                // under its own cycle.
                row.resize(static_cast<size_t>(cycle), svg::Mark{0, false, "", "", "", true});
            }
            row[static_cast<size_t>(cycle - 1)] = MarkOf(record, i);
        }
        grid.rows.push_back(ShortName(eng::Limit(limit).name));
        grid.cells.push_back(std::move(row));
    }
    if (!grid.rows.empty()) {
        size_t columns = 0;
        for (const auto& row : grid.cells) {
            columns = std::max(columns, row.size());
        }
        for (size_t c = 1; c <= columns; ++c) {
            // Only cycle 1 and every tenth cycle are labelled, such as 1, 10, 20, so the 14-pixel
            // cells stay readable.
            grid.columns.push_back(c == 1 || c % 10 == 0 ? std::to_string(c) : std::string());
        }
        out += "<div class=\"scroll\">" + svg::DrawCells(grid) + "</div>";
    }
    // The note is put in front of the plots. Its count includes cycles that fall off the strip.
    if (cycles > 0) {
        out = "<p class=\"note\">" + std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles") +
              " read; Pwr stops at its first failing cycle.</p>" + out;
    }
    return out;
}

std::string AdcDacSection(const RunRecord& record, Readings& readings) {
    std::string out;
    for (int i : readings.Take(eng::kAdcDac, eng::kDacWord)) {
        const ReadingRecord& r = readings.At(i);
        // The expected word is the limit's low bound, turned into an unsigned whole number.
        const auto expected = static_cast<uint32_t>(eng::Limit(eng::kDacWord).low);
        // Only a whole value from 0 to 0xFFFF is split into bits. Otherwise every cell is empty
        // and marked failed.
        const bool whole = std::isfinite(r.value) && r.value >= 0 && r.value <= 0xFFFF &&
                           std::floor(r.value) == r.value;
        const auto word = whole ? static_cast<uint32_t>(r.value) : 0u;
        svg::CellGrid grid;
        grid.label = "TestDAC word bit by bit; red bits differ from the expected word";
        grid.rows = {"TestDAC"};
        grid.cellWidth = 18;
        grid.cellHeight = 18;
        grid.rowLabelWidth = 60;
        grid.data = {{"test", "adc-dac"}, {"limit", eng::Limit(eng::kDacWord).name}};
        grid.cells.emplace_back();
        // Bit 15 comes first, on the left. Reading 0x00F1 against an expected 0x00F0 turns only
        // bit 0's cell red.
        for (int bit = 15; bit >= 0; --bit) {
            const uint32_t mask = 1u << bit;
            svg::Mark m;
            m.value = (word & mask) != 0 ? 1 : 0;
            m.empty = !whole;
            m.text = whole ? ((word & mask) != 0 ? "1" : "0") : "";
            m.fail = !whole || (word & mask) != (expected & mask);
            m.title = "bit " + std::to_string(bit) + ": " + m.text + ", expected " +
                      ((expected & mask) != 0 ? "1" : "0");
            grid.columns.push_back(std::to_string(bit));
            grid.cells.back().push_back(m);
        }
        // The figure gets the reading's anchor, so a diagnosis link about the DAC word lands on
        // this bit strip.
        out +=
            "<h3>DAC</h3>" + Figure("<div class=\"scroll\">" + svg::DrawCells(grid) + "</div>",
                                    "TestDAC read " + ValueText(r.limit, r.value) + ", expected " +
                                        ValueText(r.limit, expected) + (r.passed ? "" : ": FAIL"),
                                    ReadingAnchor(i));
    }

    svg::SeriesPlot levels;
    levels.title = "First reading per channel";
    levels.label = "ADC first reading of each channel against its band";
    levels.xTitle = "channel";
    levels.yTitle = "count";
    levels.width = 640;
    levels.height = 220;
    levels.data = {{"test", "adc-dac"}, {"kind", "levels"}};
    // Each channel's level reading gets its own band from that channel's limit, and the series
    // draws those bands point by point.
    for (int c = 0; c < eng::kAdcChannels; ++c) {
        const eng::LimitId id = eng::AdcLevelId(c);
        for (int i : readings.Take(eng::kAdcDac, id)) {
            levels.x.push_back(c);
            levels.points.push_back(MarkOf(record, i));
            levels.bands.emplace_back(eng::Limit(id).low, eng::Limit(id).high);
        }
    }
    // Ticks fall at 0, 4, 8 and so on, plus one at 31.
    for (int c = 0; c < eng::kAdcChannels; c += 4) {
        levels.xTicks.emplace_back(c, std::to_string(c));
    }
    levels.xTicks.emplace_back(31, "31");

    svg::BarPlot noise;
    noise.title = "Noise per channel";
    noise.label = "ADC noise of each channel against its limit";
    noise.xTitle = "channel";
    noise.yTitle = eng::Limit(eng::kAdcNoise).unit;
    noise.limit = eng::Limit(eng::kAdcNoise).high;
    noise.data = {{"test", "adc-dac"}, {"kind", "noise"}};
    for (int i : readings.Take(eng::kAdcDac, eng::kAdcNoise)) {
        // Each bar is labelled with its reading's index.
        noise.categories.push_back(std::to_string(readings.At(i).index));
        noise.bars.push_back(MarkOf(record, i));
    }
    // The heading only appears when there is a level or noise reading to draw.
    if (!levels.points.empty() || !noise.bars.empty()) {
        out += "<h3>ADC</h3>";
    }
    if (!levels.points.empty()) {
        out += Figure("<div class=\"scroll wide\">" + svg::DrawSeries(levels) + "</div>",
                      "Green: the channel's band; channels without a band are not judged.");
    }
    if (!noise.bars.empty()) {
        out += Figure("<div class=\"scroll wide\">" + svg::DrawBars(noise) + "</div>",
                      "Largest spread of 100 readings from the first.");
    }
    return out;
}

std::string BusSection(const RunRecord& record, Readings& readings) {
    std::string out;
    svg::CellGrid grid;
    grid.title = "Error bytes and front-end masks per pass";
    grid.label = "Bus readings per pass; red cells failed";
    grid.cellWidth = 20;
    grid.cellHeight = 16;
    grid.rowLabelWidth = 130;
    grid.data = {{"test", "bus"}};
    int passes = 0;
    for (eng::LimitId id :
         {eng::kI2cLedErrors, eng::kI2cErrors, eng::kFeTestI2C, eng::kFeSlPresMsk}) {
        const std::vector<int> taken = readings.Take(eng::kBus, id);
        // The map sorts by index, so each limit's rows go by ascending index.
        std::map<int, std::vector<int>> byIndex;
        for (int i : taken) {
            byIndex[readings.At(i).index].push_back(i);
        }
        for (const auto& [index, list] : byIndex) {
            std::vector<svg::Mark> row;
            for (int i : list) {
                const int pass = readings.At(i).cycle;
                // Passes outside 1 to 1000 are left off the grid, the same bound as the Pwr flags.
                if (pass < 1 || pass > 1000) {
                    continue;
                }
                passes = std::max(passes, pass);
                if (row.size() < static_cast<size_t>(pass)) {
                    row.resize(static_cast<size_t>(pass), svg::Mark{0, false, "", "", "", true});
                }
                svg::Mark m = MarkOf(record, i);
                m.text = Num(readings.At(i).value);
                row[static_cast<size_t>(pass - 1)] = m;
            }
            // The row's label is the name with its index, such as a limit name followed by "[2]".
            grid.rows.push_back(ReadingName(readings.At(list.front())));
            grid.cells.push_back(std::move(row));
        }
    }
    // Columns run from 1 to the highest pass seen in any row.
    for (int p = 1; p <= passes; ++p) {
        grid.columns.push_back(std::to_string(p));
    }
    if (!grid.rows.empty()) {
        out += "<div class=\"scroll\">" + svg::DrawCells(grid) + "</div>";
    }

    // Fine delay gets a separate plot. Unlike the Pwr plots it does not set joined.
    const std::vector<int> delays = readings.Take(eng::kBus, eng::kFineDelay);
    if (!delays.empty()) {
        const eng::LimitSpec& l = eng::Limit(eng::kFineDelay);
        svg::SeriesPlot plot;
        plot.title = "Fine delay";
        plot.label = "Fine delay per pass against " + LimitsText(eng::kFineDelay);
        plot.xTitle = "pass";
        plot.yTitle = "step";
        plot.low = l.low;
        plot.high = l.high;
        plot.data = {{"test", "bus"}, {"limit", l.name}};
        for (int i : delays) {
            plot.x.push_back(readings.At(i).cycle);
            plot.points.push_back(MarkOf(record, i));
        }
        out += "<div class=\"plots\">" + svg::DrawSeries(plot) + "</div>";
    }
    return out;
}

std::string TtcrxSection(const RunRecord& record, Readings& readings) {
    std::string out;
    const std::vector<int> ids = readings.Take(eng::kTtcrx, eng::kJtagId);
    if (!ids.empty()) {
        // The JTAG table includes a Cycle column, since a read may repeat.
        out += "<h3>JTAG identifier</h3>" + ReadingTable(record, ids, true);
    }
    const std::vector<int> regs = readings.Take(eng::kTtcrx, eng::kTtcRegister);
    const std::vector<int> board = readings.Take(eng::kTtcrx, eng::kCcbIdFound);
    if (!regs.empty() || !board.empty()) {
        out +=
            "<h3>Registers</h3><div class=\"scroll\"><table class=\"registers\"><thead><tr>"
            "<th>Register</th><th>Byte</th></tr></thead><tbody>";
        for (int i : regs) {
            const ReadingRecord& r = readings.At(i);
            // Maps the register position to its TTCrx register number, so position 4 shows as 16.
            // An unknown position shows as "position N".
            const std::string reg = r.index >= 0 && r.index < eng::kTtcRegisterCount
                                        ? std::to_string(kTtcRegisterNumbers[r.index])
                                        : "position " + std::to_string(r.index);
            std::string byte = Num(r.value);
            // Hexadecimal only for a whole byte from 0 to 255. Anything else keeps Num's text.
            if (std::isfinite(r.value) && r.value >= 0 && r.value <= 255 &&
                std::floor(r.value) == r.value) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(r.value));
                byte = hex;
            }
            out += "<tr id=\"" + ReadingAnchor(i) + "\"><td class=\"num\">" + Esc(reg) +
                   "</td><td class=\"num\">" + Esc(byte) + "</td></tr>";
        }
        // Board identifier rows go into the same table, after the registers.
        for (int i : board) {
            out += "<tr id=\"" + ReadingAnchor(i) +
                   "\"><td>board identifier</td><td class=\"num\">" +
                   Esc(Num(readings.At(i).value)) + "</td></tr>";
        }
        out += "</tbody></table></div>";
    }
    return out;
}

std::string TestSection(const RunRecord& record, Readings& readings, int test) {
    const results::TestRecord& t = record.tests[static_cast<size_t>(test)];
    std::string out = std::string("<section class=\"test\" id=\"") + kSectionIds[test] + "\"><h2>" +
                      eng::kTestNames[static_cast<size_t>(test)] + " " + TestVerdict(t) + "</h2>";
    // A test that was not selected, or has no readings, gets only a note and never reaches its
    // views or Rest.
    if (!t.selected) {
        return out + "<p class=\"note\">Not selected.</p></section>";
    }
    if (readings.CountOf(test) == 0) {
        return out + "<p class=\"note\">No readings.</p></section>";
    }
    switch (test) {
        case eng::kComm:
            out += CommSection(record, readings);
            break;
        case eng::kPwr:
            out += PwrSection(record, readings);
            break;
        case eng::kAdcDac:
            out += AdcDacSection(record, readings);
            break;
        case eng::kBus:
            out += BusSection(record, readings);
            break;
        case eng::kTtcrx:
            out += TtcrxSection(record, readings);
            break;
        default:
            break;
    }
    // Runs after the test's own view, so only the readings that view did not take are listed here.
    const std::vector<int> rest = readings.Rest(test);
    if (!rest.empty()) {
        out += "<h3>Other readings</h3>" + ReadingTable(record, rest, true);
    }
    return out + "</section>";
}

// ------------------------------------------------------------ the page ----

std::string Header(const RunRecord& record) {
    // Lower-casing STOPPED, PASSED or FAILED gives the banner's class.
    const std::string verdict = VerdictWord(record);
    std::string lower = verdict;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string board = record.ccbId == -1 ? "ZAR board, identifier not read"
                                                 : "ZAR board " + std::to_string(record.ccbId);
    std::string out = "<header><div class=\"title\"><h1>" + Esc(board) + "</h1><p class=\"banner " +
                      lower + "\" id=\"verdict\">" + verdict + "</p></div><dl class=\"facts\">";
    const std::pair<const char*, std::string> facts[] = {
        {"Station", record.station},
        {"Operator", record.operatorName},
        {"Started", WhenText(record.startedMs)},
        {"Duration", Duration(record.endedMs - record.startedMs)},
        {"Port", PortText(record.port)},
        {"Tester", "Veltro " + record.version + ", commit " + record.commit},
        {"Run", record.runId},
    };
    for (const auto& [name, value] : facts) {
        // The long ones take two columns where there are two.
        const bool wide = value.size() > 20;
        out += std::string(wide ? "<div class=\"wide\"><dt>" : "<div><dt>") + name + "</dt><dd>" +
               Esc(value) + "</dd></div>";
    }
    out += "</dl>";
    // The run's error text shows under the facts.
    if (!record.error.empty()) {
        out += "<p class=\"error\">" + Esc(record.error) + "</p>";
    }
    if (record.interrupted) {
        out +=
            "<p class=\"note\">The run was stopped before its end: unfinished tests have no "
            "verdict.</p>";
    }
    return out + "</header>";
}

std::string TestsTable(const RunRecord& record) {
    std::string out =
        "<section id=\"tests\"><h2>Tests</h2><div class=\"scroll\"><table class=\"tests\">"
        "<thead><tr><th>Test</th><th>Selected</th><th>Verdict</th><th>Duration</th>"
        "</tr></thead><tbody>";
    for (int i = 0; i < eng::kTestCount; ++i) {
        const results::TestRecord& t = record.tests[static_cast<size_t>(i)];
        // A row is red only for a selected test whose verdict is false. A missing verdict is not
        // painted as a failure.
        const bool failed = t.selected && t.passed && !*t.passed;
        out += std::string("<tr") + (failed ? " class=\"fail\"" : "") + "><td><a href=\"#" +
               kSectionIds[i] + "\">" + eng::kTestNames[static_cast<size_t>(i)] + "</a></td><td>" +
               (t.selected ? "yes" : "no") + "</td><td>" + TestVerdict(t) +
               "</td><td class=\"num\">" + (t.durationMs ? Duration(*t.durationMs) : "") +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

std::string InfoSection(const RunRecord& record) {
    std::string out = "<section id=\"info\"><h2>Diagnosis</h2>";
    // Without structured diagnosis records, the free text in record.info is shown as it is, with
    // its lines kept. Only when that is empty too does the section say there are no texts.
    if (record.diagnoses.empty()) {
        if (record.info.empty()) {
            return out + "<p class=\"note\">No diagnosis texts.</p></section>";
        }
        return out + "<pre>" + svg::EscapeLines(record.info) + "</pre></section>";
    }
    const std::vector<int> about = DiagnosisReadings(record);
    out += "<ol class=\"info\">";
    for (size_t k = 0; k < record.diagnoses.size(); ++k) {
        const DiagnosisRecord& d = record.diagnoses[k];
        const char* test = d.test >= 0 && d.test < eng::kTestCount
                               ? eng::kTestNames[static_cast<size_t>(d.test)]
                               : "?";
        out += "<li><span class=\"test\">" + std::string(test) + "</span><span class=\"text\">" +
               svg::EscapeLines(d.text) + "</span>";
        // DiagnosisReadings returns one entry per diagnosis, with -1 when no reading was matched.
        if (about[k] >= 0) {
            out += "<a class=\"about\" href=\"#" + ReadingAnchor(about[k]) + "\">" +
                   Esc(ReadingSummary(record.readings[static_cast<size_t>(about[k])])) + "</a>";
        }
        out += "</li>";
    }
    return out + "</ol></section>";
}

std::string Transcript(const RunRecord& record) {
    // Counts '\n' only, so a last line without a line end is not counted.
    const size_t lines =
        static_cast<size_t>(std::count(record.output.begin(), record.output.end(), '\n'));
    return "<section id=\"transcript\"><h2>Transcript</h2><details><summary>Output, " +
           std::to_string(lines) + (lines == 1 ? " line" : " lines") + "</summary><pre>" +
           svg::EscapeLines(record.output) + "</pre></details></section>";
}

}  // namespace

const char* VerdictWord(const RunRecord& record) {
    // STOPPED wins over Passed(): an interrupted run never shows PASSED or FAILED.
    if (record.interrupted) {
        return "STOPPED";
    }
    return record.Passed() ? "PASSED" : "FAILED";
}

// Returns one reading position per diagnosis, in order, or -1. For each text, it scans the test's
// failed readings forward from a per-test cursor, by up to kLookAhead of them. It looks for one
// whose check text has the text's id and, when the check's param is 0 or more, the same param. A
// match moves the cursor past that reading, so each failed reading serves at most one first text.
// A text with no match reuses the test's last matched reading.
std::vector<int> DiagnosisReadings(const RunRecord& record) {
    std::map<std::tuple<int, eng::LimitId, int>, eng::CheckText> texts;
    for (const eng::CheckRow& row : eng::AllChecks()) {
        // For a repeated (test, limit, index) key, emplace keeps the first check row.
        texts.emplace(std::make_tuple(row.test, row.limit, row.index), row.text);
    }
    // Per test: the failed readings in order, a cursor into them, and the
    // reading the last text went to (texts a check appends after its first,
    // the DAC bits, follow it there).
    std::map<int, std::vector<int>> failed;
    for (size_t i = 0; i < record.readings.size(); ++i) {
        if (!record.readings[i].passed) {
            failed[record.readings[i].test].push_back(static_cast<int>(i));
        }
    }
    std::map<int, size_t> cursor;
    std::map<int, int> last;
    std::vector<int> about;
    for (const DiagnosisRecord& d : record.diagnoses) {
        // operator[] gives an empty list for a test with no failed readings, so its texts fall
        // back at once.
        const std::vector<int>& list = failed[d.test];
        size_t& at = cursor[d.test];
        int found = -1;
        // A real run has few failed readings without a text between two
        // texts; the bound keeps a record from a file from costing n * m.
        for (size_t k = at; k < list.size() && k < at + kLookAhead; ++k) {
            const ReadingRecord& r = record.readings[static_cast<size_t>(list[k])];
            const auto row = texts.find(std::make_tuple(r.test, r.limit, r.index));
            // A check param below 0 matches any diagnosis param.
            if (row == texts.end() || row->second.id != d.textId ||
                (row->second.param >= 0 && row->second.param != d.param)) {
                continue;
            }
            found = list[k];
            at = k + 1;
            break;
        }
        // Example: two texts for one failed DAC word. The first matches and advances the cursor,
        // and the second finds nothing ahead, so it shares the first's reading.
        if (found < 0) {
            const auto prev = last.find(d.test);
            found = prev == last.end() ? -1 : prev->second;
        }
        if (found >= 0) {
            last[d.test] = found;
        }
        about.push_back(found);
    }
    return about;
}

std::string HtmlReport(const RunRecord& record) {
    const std::string verdict = VerdictWord(record);
    const std::string board =
        record.ccbId == -1 ? std::string("unknown") : std::to_string(record.ccbId);
    std::string page;
    // The page is reserved up front so the many appends rarely reallocate.
    page.reserve(160 * 1024);
    page +=
        "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head>"
        "<meta charset=\"utf-8\"/>"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
        "<title>CCB_" +
        Esc(board) + " " + verdict + " \u2014 Veltro</title><style>" + kStyle +
        "</style></head><body>";
    page += Header(record);
    page += TestsTable(record);
    page += InfoSection(record);
    // One Readings object serves every test section, so what one view takes is not listed again
    // under that test's other readings.
    Readings readings(record);
    for (int test = 0; test < eng::kTestCount; ++test) {
        page += TestSection(record, readings, test);
    }
    page += Transcript(record);
    page += "<footer>Written by Veltro " + Esc(record.version) + " from run " + Esc(record.runId) +
            ". Red marks are readings outside their limits; green bands show the limits.</footer>";
    page += "</body></html>\n";
    return page;
}

// An empty path is rejected here with its own message. `error` may be null.
bool CheckHtmlPath(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error != nullptr) {
            *error = "empty path";
        }
        return false;
    }
    // The page is named and written by the text report's rules, so the same
    // check answers for it.
    return CheckReportPath(path, error);
}

bool WriteHtmlReport(const std::string& path, const RunRecord& record, int64_t nameUnixMs,
                     std::string* written, std::string* error) {
    // The whole page is built before WriteReportAs is called. The file name is built from ".html",
    // the board id and nameUnixMs.
    return veltro::results::WriteReportAs(path, ".html", record.ccbId, nameUnixMs,
                                          HtmlReport(record), written, error);
}

}  // namespace veltro::results
