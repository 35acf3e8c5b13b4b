// Benchmarks of the shared store, against a throwaway PostgreSQL server on a
// Unix socket that this program starts with the tests' script and stops at
// its end:
// - Upload: one run of ~1,300 readings in its own transaction (goal
//   <= 15 ms);
// - Yield, YieldByStation and HistoryOfABoard over 1,000,000 runs generated
//   in SQL, with readings for 1,000 of them (goals <= 1 s, <= 1 s, <= 50 ms);
// - EightStationsAtOnce: eight stations uploading together, each its own
//   connection; the counter slowest_vs_single is the slowest upload over the
//   single-station median (goal <= 10).
// The 1,000,000 runs take a minute or two to generate, once per program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "history_fixtures.h"
#include "share/schema.h"
#include "share/share_store.h"

namespace {

namespace hist = veltro::results;
namespace pg = veltro::share::pg;
using veltro::share::ShareStore;
using veltro::share::UploadStatus;
using Clock = std::chrono::steady_clock;

constexpr int64_t kT0 = 1765540800000;  // 2025-12-12 12:00 UTC
// Milliseconds in a day. The run generator spreads its million runs over the 90 days before kT0
// using this, and BM_Yield's argument 30 turns into a lower bound of kT0 - 30 * kDay.
constexpr int64_t kDay = 86400000;

// The statement timeout is long because the bulk inserts in FillMillion together take a minute or
// two. The connect timeout gives the freshly started server time to answer.
pg::ConnectOptions Patient() {
    pg::ConnectOptions o;
    o.connectTimeout = std::chrono::seconds(30);
    o.statementTimeout = std::chrono::minutes(10);
    return o;
}

// The server, and the two databases the benchmarks use.
class Server {
  public:
    // Each step depends on the one before it. Any failure leaves folder_ empty, so ok() reports
    // false. dir_ is set as soon as mkdtemp succeeds, so the destructor still runs "stop" and
    // removes the folder after a partial start.
    Server() {
        // mkdtemp rewrites the six X's in place, so the pattern has to be a writable array rather
        // than a pointer to a literal.
        char pattern[] = "/tmp/veltro-bench-share-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        dir_ = pattern;
        state_ = dir_ + "/state";
        // std::system returns the shell's status, and any nonzero value is treated as a failed
        // start.
        if (Script("start") != 0) {
            return;
        }
        std::FILE* f = std::fopen(state_.c_str(), "r");
        char line[512] = {};
        if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr) {
            if (f != nullptr) {
                std::fclose(f);
            }
            return;
        }
        std::fclose(f);
        folder_ = line;
        // fgets keeps the newline, which would corrupt the host= value, so trailing newlines are
        // cut. For a line holding only "\n", find_last_not_of returns npos, npos + 1 wraps to 0,
        // the whole string is erased, and ok() is false.
        folder_.erase(folder_.find_last_not_of("\n") + 1);
    }
    // The destructor acts only when the folder was created. The error_code overload of remove_all
    // reports failures instead of throwing, so destruction cannot throw.
    ~Server() {
        if (!dir_.empty()) {
            Script("stop");
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // This is true only once the script has started the server and its state file has named the
    // socket folder.
    bool ok() const { return !folder_.empty(); }
    // A host that is a directory path makes libpq connect over the Unix socket in that folder. For
    // example, folder "/tmp/x" and db "upload" give "host=/tmp/x user=postgres dbname=upload".
    std::string Conninfo(const std::string& db) const {
        return "host=" + folder_ + " user=postgres dbname=" + db;
    }
    // A database with the schema; false with a message on stderr.
    bool MakeDatabase(const std::string& name) const {
        // The connection goes to the "postgres" database, because the database being made does not
        // exist yet.
        pg::Connection c;
        std::string error;
        if (!c.Connect(Conninfo("postgres"), Patient(), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        // QuoteIdentifier keeps the name a single SQL identifier inside the CREATE DATABASE text.
        const std::string sql = "CREATE DATABASE " + pg::QuoteIdentifier(name);
        const pg::Result r = c.Exec(sql.c_str());
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.Error().c_str());
            return false;
        }
        // This runs only after CREATE DATABASE succeeded. It lays the schema into the new
        // database, and its message goes to stderr like the other failures.
        const veltro::share::InitResult init =
            veltro::share::InitShare(Conninfo(name), "veltro_station", Patient());
        if (!init.ok) {
            std::fprintf(stderr, "%s\n", init.message.c_str());
        }
        return init.ok;
    }

  private:
    // VELTRO_PG_SERVER_SCRIPT is joined to the literal at compile time. The script path and the
    // state file path are each single-quoted, and the mkdtemp path contains no quotes. A return of
    // 0 means the script succeeded.
    int Script(const std::string& command) const {
        const std::string line =
            "bash '" VELTRO_PG_SERVER_SCRIPT "' " + command + " '" + state_ + "'";
        return std::system(line.c_str());
    }

    std::string dir_;
    std::string state_;
    std::string folder_;
};

// main creates this before any benchmark runs and returns early when ok() is false. The benchmarks
// therefore dereference it without a check, and main resets it so that "stop" runs before the
// program exits.
std::unique_ptr<Server> gServer;

hist::RunRecord MadeRun(int ccb, int64_t started) {
    return veltro::testing::FullRun(ccb, started);
}

// Every timed upload sends the same readings under a new run id and a new board number, so each
// one has to insert rather than find its run already stored.
void BM_Upload(benchmark::State& state) {
    // Google Benchmark may call this function several times while it sizes the iteration count.
    // The function-local static creates the database on the first call only, and later calls reuse
    // the result.
    static const bool made = gServer->MakeDatabase("upload");
    if (!made) {
        state.SkipWithError("no database");
        return;
    }
    ShareStore store(gServer->Conninfo("upload"));
    hist::RunRecord r = MadeRun(1, kT0);
    // The connection and this version's limit table come once per station.
    if (store.Upload(r).kind != UploadStatus::kUploaded) {
        state.SkipWithError("the first upload failed");
        return;
    }
    // Numbering starts at 2 because board 1 was used by the untimed first upload.
    int board = 2;
    for (auto _ : state) {
        // Making the new run id is kept out of the timing, so only Upload itself is measured.
        state.PauseTiming();
        r.runId = hist::NewRunId();
        r.ccbId = board++;
        state.ResumeTiming();
        const UploadStatus u = store.Upload(r);
        // alreadyThere would mean the run id matched an earlier upload, so the figure would not be
        // an insertion. It is treated as an error.
        if (u.kind != UploadStatus::kUploaded || u.alreadyThere) {
            state.SkipWithError(u.message.c_str());
            return;
        }
    }
    // The counter reports the size of the record actually uploaded, so the figure can be read per
    // reading.
    state.counters["readings"] = static_cast<double>(r.readings.size());
}
// MinTime(3.0) keeps the benchmark iterating for at least 3 s. At the 15 ms goal that is about 200
// uploads.
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// 1,000,000 runs over 90 days of eight stations: ~300,000 boards, retests,
// partial and stopped runs, runs without identifier, diagnosis texts in the
// failed ones, and every reading of the last 1,000 runs.
const char* const kGenerate[] = {
    "SELECT setseed(0.5)",
    "INSERT INTO veltro.runs(run_id, station, operator, version, commit_id, port_kind,"
    " port_address, ccb_id, started_ms, ended_ms, selected, passed, failed, comm_ms, pwr_ms,"
    " adc_dac_ms, bus_ms, ttcrx_ms, interrupted, output, info)"
    " SELECT (lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(i), 12, '0'))::uuid,"
    "  'bench-' || (i % 8), 'op', '0.1', 'abc', 'tcp', '127.0.0.1:18888',"
    "  CASE WHEN roll >= 5 AND roll < 7 THEN -1 ELSE board END,"
    "  started, started + 31000, selected,"
    "  CASE WHEN roll >= 3 AND roll < 5 THEN 3 ELSE selected & ~failbit END,"
    "  CASE WHEN roll >= 3 AND roll < 5 THEN 0 ELSE failbit END,"
    "  15000, 15000, 200, 400, 100, roll >= 3 AND roll < 5, ''::bytea, ''::bytea"
    " FROM (SELECT i, roll, board, started, selected,"
    "   CASE WHEN fail THEN (1 << bit) & selected ELSE 0 END AS failbit"
    "  FROM (SELECT i, (random() * 100)::int AS roll, (random() * 300000)::int AS board,"
    "    $1::bigint - 90 * $2::bigint + i * (90 * $2::bigint / 1000000) AS started,"
    "    random() < 0.1 AS fail, (random() * 4.999)::int AS bit,"
    "    CASE WHEN i % 100 < 3 THEN 28 ELSE 31 END AS selected"
    "   FROM generate_series(1, 1000000) AS i) a) b",
    "INSERT INTO veltro.diagnoses(run_id, seq, test, text_id, param, text, started_ms, station)"
    " SELECT run_id, k, 1, 122, -1,"
    "  convert_to('Diagnosis text ' || (1 + (abs(hashtext(run_id::text || k)) % 60)) ||"
    "   E'.\\r\\nCCB sheet 5\\r\\n', 'UTF8'), started_ms, station"
    " FROM veltro.runs, generate_series(0, 1 + abs(hashtext(run_id::text)) % 3 - 1) AS k"
    " WHERE failed <> 0",
    "INSERT INTO veltro.readings(run_id, seq, test, limit_id, idx, cycle, name, unit, value, low,"
    " high, passed, t_ms)"
    " SELECT r.run_id, s, s % 5, s % 80, -1, s / 80, 'Ccb.Vcc', 'V', 5.0 + s * 1e-4, 4.75, 5.25,"
    "  true, r.started_ms + s * 20"
    " FROM (SELECT run_id, started_ms FROM veltro.runs ORDER BY started_ms DESC LIMIT 1000) r,"
    "  generate_series(0, 1299) AS s",
};

// The order of the statements matters. The diagnoses and readings inserts select from veltro.runs,
// so runs must be inserted first. VACUUM ANALYZE then gives the planner statistics before any
// benchmark queries. Any failure prints to stderr and returns false.
bool FillMillion() {
    if (!gServer->MakeDatabase("million")) {
        return false;
    }
    pg::Connection c;
    std::string error;
    if (!c.Connect(gServer->Conninfo("million"), Patient(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const auto start = Clock::now();
    // Only statements containing "$1" get kT0 and kDay as $1 and $2. The runs insert sets started
    // = kT0 - 90 days + i * 7,776 ms (90 * 86,400,000 / 1,000,000), so run 1,000,000 starts
    // exactly at kT0.
    for (const char* sql : kGenerate) {
        const pg::Result r = c.Exec(sql, std::string(sql).find("$1") != std::string::npos
                                             ? std::vector<pg::Param>{kT0, kDay}
                                             : std::vector<pg::Param>{});
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.Error().c_str());
            return false;
        }
    }
    // As autovacuum would leave it on a server that has run for a while.
    for (const char* sql : {"VACUUM ANALYZE veltro.runs", "VACUUM ANALYZE veltro.diagnoses",
                            "VACUUM ANALYZE veltro.readings"}) {
        const pg::Result r = c.Exec(sql);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.Error().c_str());
            return false;
        }
    }
    // The time goes to stderr so it stays out of the benchmark table on stdout.
    std::fprintf(stderr, "1,000,000 runs generated in %.0f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
    return true;
}

// The function-local static fills the database once, on whichever query benchmark calls first. A
// failure is remembered, so the other two benchmarks skip without trying again.
bool Million() {
    static const bool filled = FillMillion();
    return filled;
}

// Argument 0 passes no lower bound and covers all 90 days. Argument 30 keeps runs with i >=
// 666,667, about a third of the million, given the 7,776 ms spacing.
void BM_Yield(benchmark::State& state) {
    if (!Million()) {
        state.SkipWithError("cannot generate the runs");
        return;
    }
    ShareStore store(gServer->Conninfo("million"));
    const std::optional<int64_t> since =
        state.range(0) == 0 ? std::nullopt : std::optional<int64_t>(kT0 - state.range(0) * kDay);
    hist::YieldReport report;
    for (auto _ : state) {
        const hist::QueryResult q = store.Yield(since, &report);
        if (!q.ok) {
            state.SkipWithError(q.error.c_str());
            return;
        }
    }
    // The counters come from the report of the last iteration. Every iteration queries the same
    // data.
    state.counters["runs"] = static_cast<double>(report.runs);
    state.counters["boards"] = static_cast<double>(report.boards);
}
BENCHMARK(BM_Yield)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond);

// The generator names stations 'bench-' || (i % 8), so the stations counter is expected to read 8.
void BM_YieldByStation(benchmark::State& state) {
    if (!Million()) {
        state.SkipWithError("cannot generate the runs");
        return;
    }
    ShareStore store(gServer->Conninfo("million"));
    hist::YieldReport report;
    std::vector<veltro::share::StationYield> stations;
    for (auto _ : state) {
        const hist::QueryResult q = store.Yield(std::nullopt, "", &report, &stations);
        if (!q.ok) {
            state.SkipWithError(q.error.c_str());
            return;
        }
    }
    state.counters["stations"] = static_cast<double>(stations.size());
}
BENCHMARK(BM_YieldByStation)->Unit(benchmark::kMillisecond);

// Stepping by 7919 modulo 300,000 gives each iteration a different board in 1..300,000. For
// example, iterations 0, 1 and 2 ask for boards 1, 7920 and 15839. This matches the range the
// generator draws board numbers from.
void BM_HistoryOfABoard(benchmark::State& state) {
    if (!Million()) {
        state.SkipWithError("cannot generate the runs");
        return;
    }
    ShareStore store(gServer->Conninfo("million"));
    hist::HistoryFilter filter;
    std::vector<hist::HistoryRow> rows;
    int board = 0;
    for (auto _ : state) {
        filter.board = 1 + (board++ * 7919) % 300000;
        const hist::QueryResult q = store.History(filter, &rows);
        if (!q.ok) {
            state.SkipWithError(q.error.c_str());
            return;
        }
    }
    // The rows counter comes from the last board queried only.
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_HistoryOfABoard)->Unit(benchmark::kMillisecond);

// For even sizes this returns the upper middle element. For example, {3, 1, 2, 4} sorts to 1, 2,
// 3, 4 and gives v[2] = 3. An empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Eight stations, each its own connection, uploading together; against the
// median of one station uploading alone.
void BM_EightStationsAtOnce(benchmark::State& state) {
    // A database of its own keeps these uploads out of the tables that BM_Upload fills.
    static const bool made = gServer->MakeDatabase("line");
    if (!made) {
        state.SkipWithError("no database");
        return;
    }
    constexpr int kStations = 8;
    // Each iteration times 8 * 5 = 40 uploads. With Iterations(5), `all` ends up holding 200
    // figures.
    constexpr int kEach = 5;
    std::vector<std::unique_ptr<ShareStore>> stores;
    for (int s = 0; s < kStations; ++s) {
        stores.push_back(std::make_unique<ShareStore>(gServer->Conninfo("line")));
        // This warm-up upload's status is ignored. It only gets each store connected before any
        // timing.
        stores.back()->Upload(MadeRun(s, kT0));  // connected, limit table there
    }
    hist::RunRecord run = MadeRun(1, kT0);
    std::vector<double> alone;
    // The baseline is 20 uploads through store 0 with no other traffic, made before any thread
    // starts. Its median is element 10 after sorting.
    for (int i = 0; i < 20; ++i) {
        run.runId = hist::NewRunId();
        const auto start = Clock::now();
        stores[0]->Upload(run);
        alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double single = Median(alone);
    double slowest = 0.0;
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<std::vector<double>> times(kStations);
        std::vector<std::thread> threads;
        for (int s = 0; s < kStations; ++s) {
            // Thread s uses only stores[s] and times[s], so no store or vector is written by two
            // threads at once. The main thread reads times only after every join.
            threads.emplace_back([&, s] {
                hist::RunRecord r = MadeRun(s, kT0);
                for (int i = 0; i < kEach; ++i) {
                    r.runId = hist::NewRunId();
                    const auto start = Clock::now();
                    stores[s]->Upload(r);
                    times[s].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // slowest is kept across all five iterations, so the counter is the worst single upload of
        // the whole benchmark.
        for (const auto& each : times) {
            for (double t : each) {
                slowest = std::max(slowest, t);
                all.push_back(t);
            }
        }
    }
    state.counters["single_ms"] = single;
    state.counters["median_ms"] = Median(all);
    state.counters["slowest_ms"] = slowest;
    // For example, a single-station median of 12 ms and a slowest upload of 60 ms give 5, within
    // the goal of 10. A zero baseline gives 0 instead of dividing by zero.
    state.counters["slowest_vs_single"] = single > 0 ? slowest / single : 0.0;
}
BENCHMARK(BM_EightStationsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Initialize runs first, so benchmark flags are handled before the server starts. A server that
// fails to start ends the program with 1 before any benchmark dereferences gServer.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gServer = std::make_unique<Server>();
    if (!gServer->ok()) {
        std::fprintf(stderr, "the benchmark's server did not start\n");
        // The reset runs the destructor, which stops whatever the script may have started and
        // removes the temporary folder.
        gServer.reset();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The reset runs "stop" and the folder removal at a known point, before static destruction.
    gServer.reset();
    return 0;
}
