#include "cli/history_commands.h"

#include <sys/stat.h>

#include <vector>

#include "cli/display.h"
#include "history/format.h"
#include "history/sqlite_store.h"
#include "platform/profile.h"

namespace veltro::cli {
namespace {

namespace hist = veltro::history;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HistoryPathFor(const Options& options) {
    return hist::ResolveHistoryPath(
        options.dbPath.value_or(""),
        veltro::platform::ResolveProfilePath(options.profile.value_or("")));
}

int AnswerQuery(const Options& options, std::ostream& out, std::ostream& err) {
    hist::SqliteRunStore store(HistoryPathFor(options));
    // Opening would create an empty store, and a mistyped --db would then
    // answer "no runs" for ever after; a missing one is only reported.
    if (!Exists(store.Path()) && !Exists(store.PendingFolder())) {
        if (options.command == Command::kShow) {
            err << "veltro-run: no run " << options.runId << ": there is no history at "
                << store.Path() << "\n";
            return 2;
        }
        err << "veltro-run: there is no history at " << store.Path() << " yet\n";
        if (options.command == Command::kHistory) {
            out << hist::FormatHistory({});
        } else {
            hist::YieldReport report;
            report.sinceMs = options.sinceMs;
            out << hist::FormatYield(report);
        }
        return 0;
    }
    const hist::OpenStatus opened = store.Open();
    if (!opened.message.empty()) {
        err << "veltro-run: " << EscapeControls(opened.message) << "\n";
    }
    if (!opened.ok) {
        return 2;
    }

    hist::QueryResult result;
    switch (options.command) {
        case Command::kHistory: {
            hist::HistoryFilter filter;
            filter.board = options.board;
            filter.sinceMs = options.sinceMs;
            filter.failedOnly = options.failedOnly;
            std::vector<hist::HistoryRow> rows;
            result = store.History(filter, &rows);
            if (result.ok) {
                out << EscapeControls(hist::FormatHistory(rows));
            }
            break;
        }
        case Command::kShow: {
            hist::RunRecord record;
            result = store.Show(options.runId, &record);
            if (result.ok) {
                out << EscapeControls(hist::FormatShow(record));
            }
            break;
        }
        case Command::kYield: {
            hist::YieldReport report;
            result = store.Yield(options.sinceMs, &report);
            if (result.ok) {
                out << EscapeControls(hist::FormatYield(report));
            }
            break;
        }
        case Command::kRun:
            result = {false, "not a question to the history"};
            break;
    }
    if (!result.ok) {
        err << "veltro-run: " << EscapeControls(result.error) << "\n";
        return 2;
    }
    out.flush();
    return 0;
}

}  // namespace veltro::cli
