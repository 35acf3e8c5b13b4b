#include "share/schema.h"

#include <cmath>

#include "engine/limits.h"

namespace veltro::share {

namespace eng = veltro::engine;

namespace {

// Taken by every InitShare for its transaction, so that two at once do
// not both create the schema.
constexpr int64_t kInitLock = 0x56454C54524F5348;  // "VELTROSH"

const char* const kSchemaHome = R"sql(
CREATE SCHEMA IF NOT EXISTS veltro;
CREATE TABLE IF NOT EXISTS veltro.schema_version(version integer NOT NULL);
)sql";

// Each entry brings the schema from the version before it to its own
// number. Never edit an entry once released: add one.
const char* const kMigrations[] = {
    // 1: the first layout.
    R"sql(
CREATE TABLE veltro.runs(
    run_id uuid PRIMARY KEY,
    station text NOT NULL,
    operator text NOT NULL,
    version text NOT NULL,
    commit_id text NOT NULL,
    port_kind text NOT NULL,
    port_address text NOT NULL,
    port_parity text,
    board_address integer,
    ccb_id integer NOT NULL,
    started_ms bigint NOT NULL,
    ended_ms bigint NOT NULL,
    -- Bit i stands for test i (Comm, Pwr, ADC/DAC, Bus, TTCrx).
    selected smallint NOT NULL,
    passed smallint NOT NULL,
    failed smallint NOT NULL,
    comm_ms bigint,
    pwr_ms bigint,
    adc_dac_ms bigint,
    bus_ms bigint,
    ttcrx_ms bigint,
    interrupted boolean NOT NULL,
    exit_code integer,
    error text,
    output bytea NOT NULL,
    info bytea NOT NULL,
    uploaded timestamptz NOT NULL DEFAULT now());
CREATE INDEX runs_started ON veltro.runs(started_ms);
-- Yield reads these alone: each board's runs, or each station's, in the
-- order they started, with what decides their part in it.
CREATE INDEX runs_board ON veltro.runs(ccb_id, started_ms)
    INCLUDE (selected, passed, interrupted);
CREATE INDEX runs_station ON veltro.runs(station, ccb_id, started_ms)
    INCLUDE (selected, passed, interrupted);

CREATE TABLE veltro.readings(
    run_id uuid NOT NULL,
    seq integer NOT NULL,
    test smallint NOT NULL,
    limit_id integer NOT NULL,
    idx integer NOT NULL,
    cycle integer NOT NULL,
    name text NOT NULL,
    unit text NOT NULL,
    value double precision,
    low double precision,
    high double precision,
    passed boolean NOT NULL,
    t_ms bigint NOT NULL,
    PRIMARY KEY (run_id, seq));

-- With its run's start and station, so that yield ranks the texts from
-- this table alone.
CREATE TABLE veltro.diagnoses(
    run_id uuid NOT NULL,
    seq integer NOT NULL,
    test smallint NOT NULL,
    text_id integer NOT NULL,
    param integer NOT NULL,
    text bytea NOT NULL,
    started_ms bigint NOT NULL,
    station text NOT NULL,
    PRIMARY KEY (run_id, seq));

CREATE TABLE veltro.limits(
    version text NOT NULL,
    limit_id integer NOT NULL,
    name text NOT NULL,
    unit text NOT NULL,
    low double precision,
    high double precision,
    PRIMARY KEY (version, limit_id));

CREATE VIEW veltro.run_overview AS
SELECT run_id, station, operator, NULLIF(ccb_id, -1) AS board,
    to_timestamp(started_ms / 1000.0) AS started, to_timestamp(ended_ms / 1000.0) AS ended,
    (ended_ms - started_ms) / 1000.0 AS duration_s,
    CASE WHEN failed & selected <> 0 THEN 'FAIL'
         WHEN interrupted THEN 'STOPPED'
         WHEN selected = 0 THEN 'NO TESTS'
         WHEN passed & selected = selected THEN 'PASS'
         ELSE '?' END AS result,
    CASE WHEN selected & 1 = 0 THEN '-' WHEN passed & 1 <> 0 THEN 'pass'
         WHEN failed & 1 <> 0 THEN 'FAIL' ELSE '?' END AS comm,
    CASE WHEN selected & 2 = 0 THEN '-' WHEN passed & 2 <> 0 THEN 'pass'
         WHEN failed & 2 <> 0 THEN 'FAIL' ELSE '?' END AS pwr,
    CASE WHEN selected & 4 = 0 THEN '-' WHEN passed & 4 <> 0 THEN 'pass'
         WHEN failed & 4 <> 0 THEN 'FAIL' ELSE '?' END AS adc_dac,
    CASE WHEN selected & 8 = 0 THEN '-' WHEN passed & 8 <> 0 THEN 'pass'
         WHEN failed & 8 <> 0 THEN 'FAIL' ELSE '?' END AS bus,
    CASE WHEN selected & 16 = 0 THEN '-' WHEN passed & 16 <> 0 THEN 'pass'
         WHEN failed & 16 <> 0 THEN 'FAIL' ELSE '?' END AS ttcrx,
    interrupted, exit_code, error, version, commit_id, port_kind, port_address
FROM veltro.runs;
COMMENT ON VIEW veltro.run_overview IS
    'One row per run: who ran it where, the board, when, the result and each test''s verdict.';

CREATE VIEW veltro.reading_overview AS
SELECT g.run_id, r.station, NULLIF(r.ccb_id, -1) AS board, to_timestamp(g.t_ms / 1000.0) AS time,
    (ARRAY['Comm', 'Pwr', 'ADC/DAC', 'Bus', 'TTCrx'])[g.test + 1] AS test, g.seq, g.name, g.idx,
    g.cycle, g.value, g.unit, g.low, g.high,
    CASE WHEN g.passed THEN 'pass' ELSE 'FAIL' END AS outcome, g.limit_id
FROM veltro.readings g JOIN veltro.runs r ON r.run_id = g.run_id;
COMMENT ON VIEW veltro.reading_overview IS
    'One row per reading: its name, value and unit, the bounds it was judged against (NULL: none) and its outcome.';
)sql",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kShareSchemaVersion,
              "one migration per schema version");

// An array value in the server's text form, each element quoted; a missing
// element is NULL.
std::string ArrayLiteral(const std::vector<std::string>& items, const std::vector<bool>& null) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        if (!null.empty() && null[i]) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace

std::vector<std::string> GrantStatements(const std::string& role) {
    const std::string r = pg::QuoteIdentifier(role);
    return {
        "GRANT USAGE ON SCHEMA veltro TO " + r + ";",
        "GRANT SELECT ON ALL TABLES IN SCHEMA veltro TO " + r + ";",
        "GRANT INSERT ON veltro.runs, veltro.readings, veltro.diagnoses, veltro.limits TO " + r +
            ";",
    };
}

pg::Result ReadSchemaVersion(pg::Connection& c, int* version) {
    *version = 0;
    // Asked first, so that a server without the schema fails no transaction.
    pg::Result r = c.Exec("SELECT to_regclass('veltro.schema_version') IS NOT NULL");
    if (!r.ok() || !r.Bool(0, 0)) {
        return r;
    }
    r = c.Exec("SELECT max(version) FROM veltro.schema_version");
    if (r.ok() && !r.IsNull(0, 0)) {
        *version = static_cast<int>(r.Int(0, 0));
    }
    return r;
}

pg::Result AddLimitTable(pg::Connection& c, const std::string& version) {
    const pg::Result have =
        c.Exec("SELECT 1 FROM veltro.limits WHERE version = $1 LIMIT 1", {version});
    if (!have.ok() || have.Rows() > 0) {
        return have;
    }
    std::vector<std::string> ids, names, units, lows, highs;
    std::vector<bool> noLow, noHigh;
    for (int id = 0; id < eng::kLimitCount; ++id) {
        const eng::LimitSpec& l = eng::Limit(static_cast<eng::LimitId>(id));
        ids.push_back(std::to_string(id));
        names.push_back(l.name);
        units.push_back(l.unit);
        lows.push_back(pg::Param::Double(l.low).Value());
        highs.push_back(pg::Param::Double(l.high).Value());
        noLow.push_back(std::isnan(l.low));
        noHigh.push_back(std::isnan(l.high));
    }
    return c.Exec(
        "INSERT INTO veltro.limits(version, limit_id, name, unit, low, high) "
        "SELECT $1, t.* FROM unnest($2::integer[], $3::text[], $4::text[], "
        "$5::double precision[], $6::double precision[]) AS t "
        "ON CONFLICT DO NOTHING",
        {version, ArrayLiteral(ids, {}), ArrayLiteral(names, {}), ArrayLiteral(units, {}),
         ArrayLiteral(lows, noLow), ArrayLiteral(highs, noHigh)});
}

InitResult InitShare(const std::string& adminConninfo, const std::string& stationRole,
                     const pg::ConnectOptions& options) {
    InitResult out;
    const std::string name = pg::MaskPassword(adminConninfo);
    pg::Connection c;
    std::string error;
    if (!c.Connect(adminConninfo, options, &error)) {
        out.message =
            "The shared store " + name +
            (c.Failed() == pg::Connection::Failure::kUnreachable ? " cannot be reached: "
                                                                 : " refused the connection: ") +
            error;
        return out;
    }
    pg::Transaction t(c);
    pg::Result r = t.Begun();
    if (r.ok()) {
        r = c.Exec("SELECT pg_advisory_xact_lock($1)", {kInitLock});
    }
    if (r.ok()) {
        r = c.ExecScript(kSchemaHome);
    }
    if (!r.ok()) {
        out.message = "The schema of the shared store " + name + " cannot be made: " + r.Error();
        return out;
    }
    r = ReadSchemaVersion(c, &out.fromVersion);
    if (!r.ok()) {
        out.message =
            "The schema version of the shared store " + name + " cannot be read: " + r.Error();
        return out;
    }
    if (out.fromVersion > kShareSchemaVersion) {
        out.message = "The shared store " + name + " has schema version " +
                      std::to_string(out.fromVersion) + ", newer than this program's (" +
                      std::to_string(kShareSchemaVersion) + "); it was left as it is.";
        return out;
    }
    for (int v = out.fromVersion + 1; v <= kShareSchemaVersion && r.ok(); ++v) {
        r = c.ExecScript(kMigrations[v - 1]);
    }
    if (r.ok()) {
        r = out.fromVersion == 0
                ? c.Exec("INSERT INTO veltro.schema_version(version) VALUES ($1)",
                         {kShareSchemaVersion})
                : c.Exec("UPDATE veltro.schema_version SET version = $1", {kShareSchemaVersion});
    }
    if (r.ok()) {
        r = t.Commit();
    }
    if (!r.ok()) {
        out.message = "The schema of the shared store " + name + " cannot be brought to version " +
                      std::to_string(kShareSchemaVersion) + ": " + r.Error();
        return out;
    }
    out.ok = true;
    out.toVersion = kShareSchemaVersion;
    const std::string v = std::to_string(kShareSchemaVersion);
    if (out.fromVersion == 0) {
        out.message = "The shared store " + name + " now has the schema, version " + v + ".";
    } else if (out.fromVersion < kShareSchemaVersion) {
        out.message = "The shared store " + name + " was brought from schema version " +
                      std::to_string(out.fromVersion) + " to " + v + ".";
    } else {
        out.message = "The shared store " + name + " has the schema up to date, version " + v + ".";
    }
    out.grants = GrantStatements(stationRole);
    return out;
}

}  // namespace veltro::share
