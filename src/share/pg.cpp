#include "share/pg.h"

#include <poll.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltro::share::pg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Oid kByteaOid = 17;
// Rows of a COPY go out in pieces of this size.
constexpr size_t kCopyChunk = 64 * 1024;
// How much longer than the server's own time-out the client waits for it.
constexpr std::chrono::milliseconds kGrace{1000};

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// libpq's messages span lines ("...failed: FATAL:  ...\n"); ours are one.
std::string OneLine(const std::string& text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (IsSpace(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        out += c;
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

size_t UriPrefix(const std::string& s) {
    for (const char* prefix : {"postgresql://", "postgres://"}) {
        const size_t n = std::strlen(prefix);
        if (s.compare(0, n, prefix) == 0) {
            return n;
        }
    }
    return 0;
}

// The URI form, read as libpq reads it: the user part ends at the first '@'
// met before any '/', its password after its first ':'; then parameters
// after '?', separated by '&'.
std::string MaskUri(const std::string& s, size_t start, std::vector<std::string>* secrets) {
    std::string out = s.substr(0, start);
    size_t at = start;
    while (at < s.size() && s[at] != '@' && s[at] != '/') {
        ++at;
    }
    size_t rest = start;
    if (at < s.size() && s[at] == '@') {
        const size_t colon = s.find(':', start);
        if (colon != std::string::npos && colon < at) {
            out += s.substr(start, colon + 1 - start) + "***@";
            secrets->push_back(s.substr(colon + 1, at - colon - 1));
        } else {
            out += s.substr(start, at + 1 - start);
        }
        rest = at + 1;
    }
    const size_t query = s.find('?', rest);
    if (query == std::string::npos) {
        return out + s.substr(rest);
    }
    out += s.substr(rest, query + 1 - rest);
    size_t i = query + 1;
    for (;;) {
        const size_t amp = s.find('&', i);
        const size_t end = amp == std::string::npos ? s.size() : amp;
        const std::string param = s.substr(i, end - i);
        const size_t eq = param.find('=');
        if (eq != std::string::npos && PercentDecode(param.substr(0, eq)) == "password") {
            out += param.substr(0, eq + 1) + "***";
            secrets->push_back(param.substr(eq + 1));
        } else {
            out += param;
        }
        if (amp == std::string::npos) {
            break;
        }
        out += '&';
        i = amp + 1;
    }
    return out;
}

// The key=value form, read as libpq reads it: a value is a word, or quoted
// in single quotes; a backslash takes the next character as it is.
std::string MaskKeywords(const std::string& s, std::vector<std::string>* secrets) {
    std::string out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        if (IsSpace(s[i])) {
            out += s[i++];
            continue;
        }
        const size_t keyStart = i;
        while (i < n && s[i] != '=' && !IsSpace(s[i])) {
            ++i;
        }
        const bool isPassword = s.compare(keyStart, i - keyStart, "password") == 0;
        while (i < n && IsSpace(s[i])) {
            ++i;
        }
        if (i >= n || s[i] != '=') {
            // A word without a value may be a password without its key.
            return out + "...";
        }
        ++i;
        while (i < n && IsSpace(s[i])) {
            ++i;
        }
        const size_t valueStart = i;
        std::string value;
        bool closed = true;
        if (i < n && s[i] == '\'') {
            closed = false;
            ++i;
            while (i < n) {
                if (s[i] == '\\' && i + 1 < n) {
                    value += s[i + 1];
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value += s[i++];
                }
            }
        } else {
            while (i < n && !IsSpace(s[i])) {
                if (s[i] == '\\' && i + 1 < n) {
                    value += s[i + 1];
                    i += 2;
                } else {
                    value += s[i++];
                }
            }
        }
        out += s.substr(keyStart, valueStart - keyStart);
        if (isPassword) {
            out += "***";
            secrets->push_back(value);
            secrets->push_back(s.substr(valueStart, i - valueStart));
        } else if (!closed) {
            return out + "...";
        } else {
            out += s.substr(valueStart, i - valueStart);
        }
    }
    return out;
}

std::string Mask(const std::string& conninfo, std::vector<std::string>* secrets) {
    const size_t prefix = UriPrefix(conninfo);
    if (prefix == 0) {
        return MaskKeywords(conninfo, secrets);
    }
    std::string masked = MaskUri(conninfo, prefix, secrets);
    const size_t raw = secrets->size();
    for (size_t i = 0; i < raw; ++i) {
        secrets->push_back(PercentDecode((*secrets)[i]));
    }
    return masked;
}

void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
    if (what.empty()) {
        return;
    }
    size_t at = 0;
    while ((at = text->find(what, at)) != std::string::npos) {
        text->replace(at, what.size(), with);
        at += with.size();
    }
}

int64_t ParseInt(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return errno != 0 || *end != '\0' ? 0 : static_cast<int64_t>(v);
}

}  // namespace

std::string MaskPassword(const std::string& conninfo) {
    std::vector<std::string> secrets;
    return Mask(conninfo, &secrets);
}

std::string HidePassword(const std::string& text, const std::string& conninfo) {
    std::vector<std::string> secrets;
    const std::string masked = Mask(conninfo, &secrets);
    std::string out = text;
    if (masked != conninfo) {
        ReplaceAll(&out, conninfo, masked);
    }
    // Longest first, so a password that holds another is hidden whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        ReplaceAll(&out, secret, "***");
    }
    return out;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

Param Param::Double(double v) {
    if (std::isnan(v)) {
        return Param("NaN");
    }
    if (std::isinf(v)) {
        return Param(v > 0 ? "Infinity" : "-Infinity");
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return Param(text);
}

Param Param::Bytes(const std::string& bytes) {
    Param p(bytes);
    p.bytes_ = true;
    return p;
}

void Result::Free::operator()(pg_result* r) const {
    PQclear(r);
}

Result::Result(pg_result* r) : r_(r, Free()) {
    const ExecStatusType status = PQresultStatus(r);
    ok_ = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN ||
          status == PGRES_COPY_OUT || status == PGRES_EMPTY_QUERY;
    if (!ok_) {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        error_ = OneLine(primary != nullptr ? primary : PQresultErrorMessage(r));
        if (error_.empty()) {
            error_ = PQresStatus(status);
        }
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        sqlState_ = state != nullptr ? state : "";
    }
}

Result Result::Failure(std::string error, std::string sqlState) {
    Result r;
    r.error_ = std::move(error);
    r.sqlState_ = std::move(sqlState);
    return r;
}

int Result::Rows() const {
    return r_ ? PQntuples(r_.get()) : 0;
}

bool Result::IsNull(int row, int column) const {
    return !r_ || row < 0 || row >= PQntuples(r_.get()) || column < 0 ||
           column >= PQnfields(r_.get()) || PQgetisnull(r_.get(), row, column) != 0;
}

std::string Result::Text(int row, int column) const {
    if (IsNull(row, column)) {
        return {};
    }
    return std::string(PQgetvalue(r_.get(), row, column),
                       static_cast<size_t>(PQgetlength(r_.get(), row, column)));
}

int64_t Result::Int(int row, int column) const {
    return IsNull(row, column) ? 0 : ParseInt(PQgetvalue(r_.get(), row, column));
}

double Result::Double(int row, int column) const {
    if (IsNull(row, column)) {
        return std::nan("");
    }
    const char* text = PQgetvalue(r_.get(), row, column);
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end == text || *end != '\0' ? std::nan("") : v;
}

bool Result::Bool(int row, int column) const {
    return Text(row, column) == "t";
}

std::string Result::Bytes(int row, int column) const {
    if (IsNull(row, column)) {
        return {};
    }
    size_t length = 0;
    unsigned char* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, column)), &length);
    if (raw == nullptr) {
        return {};
    }
    std::string out(reinterpret_cast<const char*>(raw), length);
    PQfreemem(raw);
    return out;
}

int64_t Result::Affected() const {
    return r_ ? ParseInt(PQcmdTuples(r_.get())) : 0;
}

std::string Result::CommandTag() const {
    return r_ ? PQcmdStatus(r_.get()) : "";
}

bool Result::IsCopyIn() const {
    return r_ && PQresultStatus(r_.get()) == PGRES_COPY_IN;
}

void Connection::Finish::operator()(pg_conn* c) const {
    PQfinish(c);
}

Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

bool Connection::Connected() const {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

void Connection::Close() {
    conn_.reset();
}

std::string Connection::LastError() const {
    std::string text = conn_ ? OneLine(PQerrorMessage(conn_.get())) : std::string();
    if (text.empty()) {
        text = "the connection to the server was lost";
    }
    return HidePassword(text, conninfo_);
}

bool Connection::Connect(const std::string& conninfo, const ConnectOptions& options,
                         std::string* error) {
    Close();
    conninfo_ = conninfo;
    options_ = options;
    failure_ = Failure::kNone;
    // Read first, so that a string libpq cannot read is told as such and
    // not as a server that cannot be reached.
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
    if (parsed == nullptr) {
        *error =
            "the connection string cannot be read: " +
            HidePassword(OneLine(parseError != nullptr ? parseError : "out of memory"), conninfo);
        PQfreemem(parseError);
        failure_ = Failure::kBadConninfo;
        return false;
    }
    PQconninfoFree(parsed);

    // Later keywords win over those of the expanded string: the text we send
    // and read is UTF-8 whatever the string or the environment say.
    const char* const keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
    const char* const values[] = {conninfo.c_str(), "veltro", "UTF8", nullptr};
    std::unique_ptr<pg_conn, Finish> c(PQconnectStartParams(keys, values, 1));
    if (!c) {
        *error = "out of memory";
        failure_ = Failure::kUnreachable;
        return false;
    }
    const Deadline deadline = Clock::now() + options.connectTimeout;
    // Whether a server took the start-up packet: a failure after that is its
    // refusal, one before it means no server there.
    bool reached = false;
    PostgresPollingStatusType state =
        PQstatus(c.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        const ConnStatusType s = PQstatus(c.get());
        if (s != CONNECTION_STARTED && s != CONNECTION_MADE && s != CONNECTION_NEEDED) {
            reached = true;
        }
        const int fd = PQsocket(c.get());
        if (fd < 0) {
            state = PGRES_POLLING_FAILED;
            break;
        }
        pollfd p{fd, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc == 0) {
            *error = "no answer from the server within " +
                     std::to_string(options.connectTimeout.count()) + " ms";
            failure_ = Failure::kUnreachable;
            return false;
        }
        state = PQconnectPoll(c.get());
    }
    if (state == PGRES_POLLING_FAILED) {
        std::string text = OneLine(PQerrorMessage(c.get()));
        *error = HidePassword(text.empty() ? "the server cannot be reached" : text, conninfo);
        failure_ = reached ? Failure::kRefused : Failure::kUnreachable;
        return false;
    }
    // The server's notices (NOTICE:  ... skipping) are no message of ours.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(c.get(), 1) != 0) {
        *error = HidePassword(OneLine(PQerrorMessage(c.get())), conninfo);
        failure_ = Failure::kUnreachable;
        return false;
    }
    conn_ = std::move(c);
    const std::string ms = std::to_string(options.statementTimeout.count());
    const Result set = Exec(
        "SELECT set_config('statement_timeout', $1, false), "
        "set_config('idle_in_transaction_session_timeout', $1, false)",
        {ms});
    if (!set.ok()) {
        *error = set.Error();
        failure_ = Failure::kRefused;
        Close();
        return false;
    }
    return true;
}

Connection::Deadline Connection::StatementDeadline() const {
    return Clock::now() + options_.statementTimeout + kGrace;
}

bool Connection::WaitFor(short events, Deadline deadline) {
    for (;;) {
        const int fd = conn_ ? PQsocket(conn_.get()) : -1;
        if (fd < 0) {
            return true;  // the failure shows in what libpq answers next
        }
        pollfd p{fd, events, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return true;
        }
    }
}

Result Connection::Drop(const std::string& why) {
    Close();
    return Result::Failure(why, "08006");
}

bool Connection::FlushBy(Deadline deadline) {
    for (;;) {
        const int rc = PQflush(conn_.get());
        if (rc <= 0) {
            return rc == 0;
        }
        if (!WaitFor(POLLOUT | POLLIN, deadline)) {
            return false;
        }
        PQconsumeInput(conn_.get());
    }
}

Result Connection::CollectBy(Deadline deadline) {
    Result kept;
    bool have = false;
    for (;;) {
        while (PQisBusy(conn_.get()) != 0) {
            if (!WaitFor(POLLIN, deadline)) {
                return Drop("no answer from the server within " +
                            std::to_string((options_.statementTimeout + kGrace).count()) + " ms");
            }
            if (PQconsumeInput(conn_.get()) == 0) {
                break;  // the error comes as the next result
            }
        }
        PGresult* raw = PQgetResult(conn_.get());
        if (raw == nullptr) {
            break;
        }
        Result r(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            return r;
        }
        if (!have || kept.ok()) {
            kept = std::move(r);
            have = true;
        }
    }
    if (!have) {
        kept = Result::Failure(LastError(), "08006");
    }
    if (!kept.ok()) {
        kept.error_ = HidePassword(kept.error_, conninfo_);
    }
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        Close();
    }
    return kept;
}

Result Connection::Exec(const char* sql, const std::vector<Param>& params) {
    if (!Connected()) {
        return Result::Failure("not connected", "08003");
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
    for (const Param& p : params) {
        values.push_back(p.IsNull() ? nullptr : p.Value().data());
        lengths.push_back(static_cast<int>(p.Value().size()));
        formats.push_back(p.IsBytes() ? 1 : 0);
        types.push_back(p.IsBytes() ? kByteaOid : 0);
    }
    if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(params.size()), types.data(),
                          values.data(), lengths.data(), formats.data(), 0) == 0) {
        return Drop(LastError());
    }
    if (!FlushBy(StatementDeadline())) {
        return Drop("the statement could not be sent: " + LastError());
    }
    return CollectBy(StatementDeadline());
}

Result Connection::ExecScript(const char* sql) {
    if (!Connected()) {
        return Result::Failure("not connected", "08003");
    }
    if (PQsendQuery(conn_.get(), sql) == 0) {
        return Drop(LastError());
    }
    if (!FlushBy(StatementDeadline())) {
        return Drop("the statements could not be sent: " + LastError());
    }
    return CollectBy(StatementDeadline());
}

Result Connection::CopyIn(const char* copySql, const std::string& data) {
    Result start = Exec(copySql);
    if (!start.ok()) {
        return start;
    }
    if (!start.IsCopyIn()) {
        return Result::Failure("the server did not take COPY data");
    }
    const Deadline deadline = StatementDeadline();
    size_t sent = 0;
    while (sent < data.size()) {
        const size_t n = std::min(kCopyChunk, data.size() - sent);
        const int rc = PQputCopyData(conn_.get(), data.data() + sent, static_cast<int>(n));
        if (rc < 0) {
            return Drop(LastError());
        }
        if (rc == 1) {
            sent += n;
        } else if (!WaitFor(POLLOUT | POLLIN, deadline)) {
            return Drop("the server took no data within " +
                        std::to_string((options_.statementTimeout + kGrace).count()) + " ms");
        } else {
            PQconsumeInput(conn_.get());
        }
    }
    for (;;) {
        const int rc = PQputCopyEnd(conn_.get(), nullptr);
        if (rc < 0) {
            return Drop(LastError());
        }
        if (rc == 1) {
            break;
        }
        if (!WaitFor(POLLOUT | POLLIN, deadline)) {
            return Drop("the server took no data within " +
                        std::to_string((options_.statementTimeout + kGrace).count()) + " ms");
        }
        PQconsumeInput(conn_.get());
    }
    if (!FlushBy(deadline)) {
        return Drop("the data could not be sent: " + LastError());
    }
    return CollectBy(deadline);
}

Transaction::Transaction(Connection& connection, const char* begin)
    : c_(connection), begun_(connection.Exec(begin)), open_(begun_.ok()) {}

Transaction::~Transaction() {
    Rollback();
}

Result Transaction::Commit() {
    open_ = false;
    Result r = c_.Exec("COMMIT");
    // A transaction that failed earlier answers COMMIT with ROLLBACK, and
    // no error.
    if (r.ok() && r.CommandTag() != "COMMIT") {
        return Result::Failure("the transaction was rolled back");
    }
    return r;
}

void Transaction::Rollback() {
    if (open_) {
        open_ = false;
        if (c_.Connected()) {
            c_.Exec("ROLLBACK");
        }
    }
}

}  // namespace veltro::share::pg
