/*
 * Builds the plain-text answers about stored runs: the table of runs, one run in full, the yield
 * summary and a board's window title. Small helpers turn times, verdicts and numbers into short
 * words. These words fill snprintf row formats in fixed-size buffers, which keeps the columns
 * aligned. FormatHistory asks ShortIdLength for a single prefix length that keeps every shown id
 * distinct among the shown and stored ids, compared case-folded. FormatShow lists at most
 * kMaxListed failing readings and ends with ReportText's output appended as it is.
 */
#include "results/format.h"
#include "results/report_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace veltro::results {

namespace eng = veltro::engine;

namespace {

// Only so many out-of-limit readings are listed; the CSV has them all.
constexpr size_t kMaxListed = 40;

std::string Seconds(int64_t ms) {
    char text[32];
    // One decimal place: 1234 ms gives "1.2 s".
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string Started(int64_t ms) {
    std::string t = IsoUtc(ms);  // 2026-12-12T22:47:01.123Z
    // Relies on IsoUtc's fixed layout, keeping the date and the hh:mm:ss and dropping the 'T', the
    // milliseconds and the 'Z'.
    return t.substr(0, 10) + " " + t.substr(11, 8);
}

// To the minute: the history table has no room for seconds, `show` has them.
std::string StartedToTheMinute(int64_t ms) {
    // The first 16 characters of "2026-12-12 22:47:01" give "2026-12-12 22:47".
    return Started(ms).substr(0, 16);
}

std::string LowerCase(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

size_t CommonPrefix(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// "-" for a test that was not selected, "?" for a selected test with no verdict, otherwise "pass"
// or "FAIL".
const char* VerdictWord(bool selected, const std::optional<bool>& verdict) {
    if (!selected) {
        return "-";
    }
    if (!verdict) {
        return "?";
    }
    return *verdict ? "pass" : "FAIL";
}

std::string ResultWord(const std::array<bool, eng::kTestCount>& selected,
                       const std::array<std::optional<bool>, eng::kTestCount>& verdicts,
                       bool interrupted, bool noBoard) {
    // The checks come in order of precedence. NO BOARD beats everything, and any failed selected
    // test gives FAIL even on an interrupted run. After that come STOPPED and then NO TESTS. Last,
    // "?" is returned when some selected test has no verdict. Example: Comm passed, Pwr has no
    // verdict and the run was interrupted, which gives STOPPED.
    if (noBoard) {
        return "NO BOARD";
    }
    bool any = false;
    bool failed = false;
    bool open = false;
    for (int i = 0; i < eng::kTestCount; ++i) {
        if (!selected[i]) {
            continue;
        }
        any = true;
        if (!verdicts[i]) {
            open = true;
        } else if (!*verdicts[i]) {
            failed = true;
        }
    }
    if (failed) {
        return "FAIL";
    }
    if (interrupted) {
        return "STOPPED";
    }
    if (!any) {
        return "NO TESTS";
    }
    return open ? "?" : "PASS";
}

std::string Board(int ccbId) {
    return ccbId == -1 ? std::string("-") : std::to_string(ccbId);
}

std::string Number(double v) {
    char text[40];
    // Six significant digits: 4.75 prints as "4.75" and 123456789 prints as "1.23457e+08".
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

// Each CR LF, lone CR or lone LF counts as one break, and a break at the very end adds nothing.
// Example: "a\r\nb\n" becomes "a / b". A blank line in the middle gives two separators in a row.
std::string OneLine(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            if (i + 1 < text.size()) {
                out += " / ";
            }
            continue;
        }
        out += c;
    }
    return out;
}

// All ids are case-folded, sorted and made unique. For each shown id, its sorted neighbours on
// either side are the ids sharing the most leading characters with it. The length must go one past
// that shared part. Example: "abcdefgh12" next to "ABCDEFGH34" share 8, so the length becomes 9.
size_t ShortIdLength(const std::vector<std::string>& shown,
                     const std::vector<std::string>& stored) {
    std::vector<std::string> all;
    all.reserve(shown.size() + stored.size());
    for (const auto* ids : {&shown, &stored}) {
        for (const std::string& id : *ids) {
            all.push_back(LowerCase(id));
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());

    // Starts at kShortIdLength, so every row shows at least that many characters when the ids are
    // long enough.
    size_t length = kShortIdLength;
    size_t longest = 0;
    for (const std::string& id : shown) {
        const std::string key = LowerCase(id);
        longest = std::max(longest, key.size());
        // Sorted, the ids that share most of its start are its neighbours.
        const auto at = std::lower_bound(all.begin(), all.end(), key);
        size_t shared = 0;
        if (at != all.begin()) {
            shared = CommonPrefix(*(at - 1), key);
        }
        // `at` is the key's own slot, because every shown id is in `all`. Only the slot after it
        // needs checking against end.
        if (at != all.end() && at + 1 != all.end()) {
            shared = std::max(shared, CommonPrefix(*(at + 1), key));
        }
        length = std::max(length, shared + 1);
    }
    // Capped at the longest shown id: shown ids of 5 characters give 5, not 8.
    return std::min(length, longest);
}

std::string FormatHistory(const std::vector<HistoryRow>& rows,
                          const std::vector<std::string>& storedIds) {
    if (rows.empty()) {
        return "No runs match.\n";
    }
    std::vector<std::string> shown;
    shown.reserve(rows.size());
    for (const HistoryRow& r : rows) {
        shown.push_back(r.runId);
    }
    const int idLength = static_cast<int>(ShortIdLength(shown, storedIds));
    // The column is at least 3 wide so the header "RUN" fits even when ids are shorter.
    const int idWidth = std::max(idLength, 3);
    // Narrow columns, a wider gap between them than inside the verdicts: a
    // row fits 80 columns with an operator name of up to ten characters, or
    // eight once the store is so large that ids need ten to tell them apart.
    constexpr const char* kRow = "%-*.*s  %-16s %5s  %-8s  %-4s %-4s %-4s %-4s %-5s %s\n";
    std::string out;
    char line[512];
    // In "%-*.*s" the width pads and the precision cuts. The header passes precision 3 so "RUN"
    // prints whole.
    std::snprintf(line, sizeof line, kRow, idWidth, 3, "RUN", "STARTED (UTC)", "BOARD", "RESULT",
                  "Comm", "Pwr", "ADC", "Bus", "TTCrx", "OPERATOR");
    out += line;
    for (const HistoryRow& r : rows) {
        // Each id is cut to idLength and padded to idWidth. The five verdict columns take tests 0
        // to 4 in the header's order.
        std::snprintf(
            line, sizeof line, kRow, idWidth, idLength, r.runId.c_str(),
            StartedToTheMinute(r.startedMs).c_str(), Board(r.ccbId).c_str(),
            ResultWord(r.selected, r.verdicts, r.interrupted, r.noBoard).c_str(),
            VerdictWord(r.selected[0], r.verdicts[0]), VerdictWord(r.selected[1], r.verdicts[1]),
            VerdictWord(r.selected[2], r.verdicts[2]), VerdictWord(r.selected[3], r.verdicts[3]),
            VerdictWord(r.selected[4], r.verdicts[4]), r.operatorName.c_str());
        out += line;
    }
    return out;
}

std::string FormatShow(const RunRecord& r) {
    // Copies the per-test flags into the arrays ResultWord takes, so the table row and this view
    // judge a run the same way.
    std::array<bool, eng::kTestCount> selected{};
    std::array<std::optional<bool>, eng::kTestCount> verdicts;
    for (int i = 0; i < eng::kTestCount; ++i) {
        selected[i] = r.tests[i].selected;
        verdicts[i] = r.tests[i].passed;
    }
    std::string out;
    out += "Run       " + r.runId + "\n";
    out +=
        "Board     " + (r.ccbId == -1 ? std::string("none found") : std::to_string(r.ccbId)) + "\n";
    // An interrupted run with a failed test reads "FAIL (ended early)". Without a failure it reads
    // "STOPPED (ended early)".
    out += "Result    " + ResultWord(selected, verdicts, r.interrupted, r.NoBoard()) +
           (r.interrupted ? " (ended early)" : "") + "\n";
    out += "Started   " + IsoUtc(r.startedMs) + "\n";
    out += "Duration  " + Seconds(r.endedMs - r.startedMs) + "\n";
    out += "Station   " + r.station + "\n";
    out += "Operator  " + r.operatorName + "\n";
    out += "Tester    " + r.version + " (commit " + r.commit + ")\n";
    out += "Port      " + (r.port.kind.empty() ? std::string("none") : r.port.kind) + " " +
           r.port.address + "\n";
    if (r.exitCode) {
        out += "Exit code " + std::to_string(*r.exitCode) + "\n";
    }
    if (!r.error.empty()) {
        out += "Error     " + r.error + "\n";
    }
    out += "Tests\n";
    char line[256];
    for (int i = 0; i < eng::kTestCount; ++i) {
        const TestRecord& t = r.tests[i];
        // A selected test without a duration reads "not started". The temporary string from
        // Seconds lives until snprintf returns, because both are in one full expression.
        std::snprintf(line, sizeof line, "  %-8s %-5s %s\n", eng::kTestNames[i],
                      VerdictWord(t.selected, t.passed),
                      !t.selected    ? "not selected"
                      : t.durationMs ? Seconds(*t.durationMs).c_str()
                                     : "not started");
        out += line;
    }
    size_t failedCount = 0;
    for (const ReadingRecord& x : r.readings) {
        failedCount += x.passed ? 0 : 1;
    }
    out += "Readings  " + std::to_string(r.readings.size()) + ", " + std::to_string(failedCount) +
           " out of limits\n";
    size_t listed = 0;
    for (const ReadingRecord& x : r.readings) {
        if (x.passed) {
            continue;
        }
        // Readings 0 to 39 are printed. The 41st failing reading prints "..." in its place and the
        // loop stops.
        if (listed++ == kMaxListed) {
            out += "  ...\n";
            break;
        }
        const eng::LimitSpec& l = eng::Limit(x.limit);
        std::string name = l.name;
        if (x.index >= 0 && name.find('[') == std::string::npos) {
            name += "[" + std::to_string(x.index) + "]";
        }
        // A NaN bound prints as nothing: a lower bound alone gives "[4.75, ]".
        std::string bounds = "[" + (std::isnan(l.low) ? std::string() : Number(l.low)) + ", " +
                             (std::isnan(l.high) ? std::string() : Number(l.high)) + "]";
        // The cycle suffix reads like " #37" and is empty when the cycle is 0 or less.
        std::snprintf(line, sizeof line, "  %-8s %-22s %12s %-5s %s%s\n",
                      x.test >= 0 && x.test < eng::kTestCount ? eng::kTestNames[x.test] : "?",
                      name.c_str(), Number(x.value).c_str(), l.unit, bounds.c_str(),
                      x.cycle > 0 ? (" #" + std::to_string(x.cycle)).c_str() : "");
        out += line;
    }
    out += "Diagnosis " + std::to_string(r.diagnoses.size()) + " text" +
           (r.diagnoses.size() == 1 ? "" : "s") + "\n";
    for (const DiagnosisRecord& d : r.diagnoses) {
        out += "  [" + std::to_string(d.textId) + "] " + OneLine(d.text) + "\n";
    }
    // Nothing follows the report, so the output ends exactly as ReportText's text does.
    out += "Report:\n";
    out += ReportText(r);
    return out;
}

std::string FormatYield(const YieldReport& y) {
    std::string out;
    char line[512];
    // Without sinceMs, the period covers every stored run.
    const std::string period =
        y.sinceMs ? "since " + IsoDate(*y.sinceMs) : std::string("over all stored runs");
    // With no board counted, no percentage line is printed.
    if (y.boards == 0) {
        out += "First-pass yield " + period + ": no board had a complete run\n";
    } else {
        std::snprintf(line, sizeof line, "First-pass yield %s: %.1f %% (%lld of %lld boards)\n",
                      period.c_str(), 100.0 * y.FirstPassYield(),
                      static_cast<long long>(y.firstPassPassed), static_cast<long long>(y.boards));
        out += line;
    }
    // Each count is cast to long long to match %lld, whatever its field's type.
    std::snprintf(line, sizeof line,
                  "Runs                                %lld\n"
                  "  complete, boards identified       %lld\n"
                  "  complete, no board identifier     %lld\n"
                  "  fewer than five tests selected    %lld\n"
                  "  ended early                       %lld\n"
                  "  no board answered                 %lld\n",
                  static_cast<long long>(y.runs), static_cast<long long>(y.boards + y.retests),
                  static_cast<long long>(y.noIdentifier), static_cast<long long>(y.fewerTests),
                  static_cast<long long>(y.interrupted), static_cast<long long>(y.noBoard));
    out += line;
    std::snprintf(line, sizeof line,
                  "Retests per board                   %.2f (%lld on %lld boards)\n",
                  y.boards == 0 ? 0.0 : static_cast<double>(y.retests) / y.boards,
                  static_cast<long long>(y.retests), static_cast<long long>(y.boardsRetested));
    out += line;
    if (!y.retested.empty()) {
        out += "\nBoards retested\n  BOARD   RUNS  FIRST  LAST\n";
        for (const BoardRetests& b : y.retested) {
            std::snprintf(line, sizeof line, "  %5d  %5lld  %-5s  %s\n", b.ccbId,
                          static_cast<long long>(b.completeRuns), b.firstPassed ? "pass" : "FAIL",
                          b.lastPassed ? "pass" : "FAIL");
            out += line;
        }
    }
    if (!y.failingTexts.empty()) {
        out += "\nFailing diagnosis texts (runs in which each appeared)\n   RUNS  TEXT\n";
        for (const RankedText& t : y.failingTexts) {
            // Only the count goes through the 512-byte buffer. The text is appended afterwards, so
            // a long diagnosis text is never cut short.
            std::snprintf(line, sizeof line, "  %5lld  ", static_cast<long long>(t.runs));
            out += line + OneLine(t.text) + "\n";
        }
    }
    return out;
}

std::string WindowTitle(int ccbId, const BoardHistory& h) {
    std::string title = "Veltro \xE2\x80\x94 board " + std::to_string(ccbId) + ": ";
    // No earlier runs ends the title early. Otherwise the count takes "run" or "runs", and a
    // missing lastFailedMs reads "never failed".
    if (h.earlierRuns == 0) {
        return title + "no earlier runs";
    }
    title +=
        std::to_string(h.earlierRuns) + (h.earlierRuns == 1 ? " earlier run" : " earlier runs");
    if (h.lastFailedMs) {
        title += ", last failed " + IsoDate(*h.lastFailedMs);
    } else {
        title += ", never failed";
    }
    return title;
}

}  // namespace veltro::results
