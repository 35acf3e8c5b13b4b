// A small RAII wrapper over libpq: a connection made within a deadline of
// our own, results, and transactions. Every statement takes its values as
// parameters; SQL text is only ever a constant of the program. Every wait on
// the server is bounded: the server cancels a statement past the statement
// time-out, and the client gives up a little later still (closing the
// connection) should the server not answer at all.
//
// Errors are one line, in the server's own words where it gave any, with a
// password of the connection string never in them.
//
// Thread use: a Connection (and a Transaction on it) belongs to one thread at
// a time; a Result is plain data once made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace veltro::share::pg {

// The connection string with every password in it replaced by "***", in
// both the URI form (postgresql://user:secret@host/db?password=secret) and
// the key=value form (password=secret, password='a b'). The rest stays as
// it was. A string that cannot be read is cut where the reading failed.
std::string MaskPassword(const std::string& conninfo);

// `text` (a message of libpq's, which may quote the string) with the whole
// connection string masked and every password of it replaced by "***".
std::string HidePassword(const std::string& text, const std::string& conninfo);

// "name" with its double quotes doubled: for statements shown to a person.
std::string QuoteIdentifier(const std::string& name);

// One statement parameter: text (the server infers its type), bytes (sent
// in binary as bytea), or SQL NULL.
class Param {
  public:
    Param(const std::string& text) : value_(text), null_(false) {}
    Param(const char* text) : value_(text), null_(false) {}
    Param(int64_t v) : value_(std::to_string(v)), null_(false) {}
    Param(int v) : value_(std::to_string(v)), null_(false) {}
    Param(bool v) : value_(v ? "t" : "f"), null_(false) {}
    // Exact, with NaN and the infinities in the server's spelling.
    static Param Double(double v);
    static Param Bytes(const std::string& bytes);
    static Param Null() { return Param(); }

    bool IsNull() const { return null_; }
    bool IsBytes() const { return bytes_; }
    const std::string& Value() const { return value_; }

  private:
    Param() = default;
    std::string value_;
    bool null_ = true;
    bool bytes_ = false;
};

// The answer to one statement. Values come back as text; the accessors
// read them without trusting them (a malformed number reads as 0).
class Result {
  public:
    Result() = default;
    // A failure made on this side (time-out, lost connection).
    static Result Failure(std::string error, std::string sqlState = {});

    // The statement ran (a command, rows, or a COPY ready for data).
    bool ok() const { return ok_; }
    // One line; empty when ok.
    const std::string& Error() const { return error_; }
    // The server's five-character SQLSTATE; empty when it gave none.
    const std::string& SqlState() const { return sqlState_; }

    int Rows() const;
    bool IsNull(int row, int column) const;
    std::string Text(int row, int column) const;
    int64_t Int(int row, int column) const;
    double Double(int row, int column) const;  // NaN for NULL
    bool Bool(int row, int column) const;
    // A bytea column, decoded from the server's text form.
    std::string Bytes(int row, int column) const;
    // Rows a command touched (INSERT, COPY, ...).
    int64_t Affected() const;
    // "INSERT 0 1", "COMMIT", ...; empty for a failure made on this side.
    std::string CommandTag() const;
    bool IsCopyIn() const;

  private:
    friend class Connection;
    struct Free {
        void operator()(pg_result* r) const;
    };
    explicit Result(pg_result* r);

    std::shared_ptr<pg_result> r_;
    bool ok_ = false;
    std::string error_;
    std::string sqlState_;
};

struct ConnectOptions {
    // libpq's own connect_timeout has a floor of 2 s; this bound is ours.
    std::chrono::milliseconds connectTimeout{2000};
    // The server cancels a statement that runs longer, and ends a
    // transaction left idle longer; the client waits one more second for
    // the server's answer, then drops the connection.
    std::chrono::milliseconds statementTimeout{10000};
};

class Connection {
  public:
    enum class Failure {
        kNone,
        kBadConninfo,  // the string itself cannot be read
        kUnreachable,  // no server answered: none there, or no answer in time
        kRefused,      // a server answered and refused: credentials, database, ...
    };

    Connection() = default;
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects within options.connectTimeout; false with `error` set (one
    // line, password hidden) and Failed() telling which kind.
    bool Connect(const std::string& conninfo, const ConnectOptions& options, std::string* error);
    bool Connected() const;
    Failure Failed() const { return failure_; }
    void Close();

    // One statement with its parameters.
    Result Exec(const char* sql, const std::vector<Param>& params = {});
    // Several constant statements (a schema migration); no parameters.
    Result ExecScript(const char* sql);
    // `copySql` is a COPY ... FROM STDIN; `data` its rows in COPY's text form.
    Result CopyIn(const char* copySql, const std::string& data);

  private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    using Deadline = std::chrono::steady_clock::time_point;

    Deadline StatementDeadline() const;
    // Waits until the socket is ready for `events` or the deadline passes.
    bool WaitFor(short events, Deadline deadline);
    bool FlushBy(Deadline deadline);
    // The results of what was sent: the first error, else the last one; a
    // COPY's result is handed back at once.
    Result CollectBy(Deadline deadline);
    // The connection is useless now: drop it and say why.
    Result Drop(const std::string& why);
    std::string LastError() const;

    std::unique_ptr<pg_conn, Finish> conn_;
    std::string conninfo_;
    ConnectOptions options_;
    Failure failure_ = Failure::kNone;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Transaction {
  public:
    // `begin` may name an isolation level: "BEGIN ISOLATION LEVEL REPEATABLE READ".
    explicit Transaction(Connection& connection, const char* begin = "BEGIN");
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool ok() const { return begun_.ok(); }
    const Result& Begun() const { return begun_; }
    Result Commit();
    void Rollback();

  private:
    Connection& c_;
    Result begun_;
    bool open_ = false;
};

}  // namespace veltro::share::pg
