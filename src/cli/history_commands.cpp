/*
 * Answers the history, show and yield questions from the run store. The store's path comes from
 * the database option or from the profile's path. A missing store is reported with empty output,
 * and otherwise the store is opened for queries and the command is run. Every text taken from the
 * store is escaped before it is printed. The exit code is 0 on success, 2 for a missing store on
 * show or any store error, and kExitOutput when the HTML page cannot be written.
 */
#include "cli/history_commands.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "cli/display.h"
#include "cli/runner.h"
#include "platform/profile.h"
#include "results/format.h"
#include "results/html_report.h"
#include "results/sqlite_store.h"

namespace veltro::cli {
namespace {

namespace hist = veltro::results;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HistoryPathFor(const Options& options) {
    // Unset options are passed as empty strings, leaving the choice of default path to
    // ResolveHistoryPath.
    return hist::ResolveHistoryPath(
        options.dbPath.value_or(""),
        veltro::platform::ResolveProfilePath(options.profile.value_or("")));
}

int AnswerQuery(const Options& options, std::ostream& out, std::ostream& err) {
    hist::SqliteRunStore store(HistoryPathFor(options));
    // A question only reads: a missing store is reported, never created,
    // and runs waiting beside it are left for the next run.
    if (!Exists(store.Path())) {
        // Only show fails here, since the named run cannot exist; history and yield print their
        // empty tables and exit 0.
        if (options.command == Command::kShow) {
            err << "veltro-run: no run " << options.runId << ": there is no history at "
                << store.Path() << "\n";
            return 2;
        }
        err << "veltro-run: there is no history at " << store.Path() << " yet\n";
        // A non-empty note from the store is printed as well.
        if (const std::string waiting = store.PendingNote(); !waiting.empty()) {
            err << "veltro-run: " << waiting << "\n";
        }
        if (options.command == Command::kHistory) {
            out << hist::FormatHistory({});
        } else {
            hist::YieldReport report;
            report.sinceMs = options.sinceMs;
            out << hist::FormatYield(report);
        }
        return 0;
    }
    const hist::OpenStatus opened = store.OpenForQueries();
    // A message is printed even when the open succeeded; only ok decides whether to go on.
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
            // A filtered table names its runs by prefixes that `show` still
            // takes, so they must be unique among every stored run.
            std::vector<std::string> storedIds;
            // Only a filtered table looks up every stored id. That second query's result replaces
            // the first one's, so a failure there fails the whole command.
            if (result.ok && (filter.board || filter.sinceMs || filter.failedOnly)) {
                std::vector<hist::HistoryRow> all;
                result = store.History({}, &all);
                for (hist::HistoryRow& r : all) {
                    storedIds.push_back(std::move(r.runId));
                }
            }
            if (result.ok) {
                // storedIds is empty for an unfiltered table, whose rows are every stored run
                // already.
                out << EscapeControls(hist::FormatHistory(rows, storedIds));
            }
            break;
        }
        case Command::kShow: {
            hist::RunRecord record;
            result = store.Show(options.runId, &record);
            if (result.ok) {
                out << EscapeControls(hist::FormatShow(record));
            }
            std::string why;
            // The page is written only after the run's text has been printed; the flush puts that
            // text out before the error line.
            if (result.ok && options.htmlPath &&
                !veltro::results::WriteHtmlReport(*options.htmlPath, record, record.startedMs,
                                                  nullptr, &why)) {
                out.flush();
                err << "veltro-run: HTML page not written: " << why << "\n";
                return kExitOutput;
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
            // Run is not a question to the history; reaching this case ends with an error and exit
            // 2.
            result = {false, "not a question to the history"};
            break;
    }
    if (!result.ok) {
        err << "veltro-run: " << EscapeControls(result.error) << "\n";
        return 2;
    }
    // Flushed before returning 0, so every answer has been written out by the time the caller sees
    // success.
    out.flush();
    return 0;
}

}  // namespace veltro::cli
