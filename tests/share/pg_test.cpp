// The libpq wrapper: passwords masked in both forms of a connection string,
// values that reach the server as they are, a connect and a statement that
// end within their bounds, and transactions that end on every path.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "share/pg.h"
#include "share_fixtures.h"

namespace veltro::testing {
namespace {

namespace pg = veltro::share::pg;
using Clock = std::chrono::steady_clock;

TEST(MaskPassword, HidesThePasswordInEveryFormAndKeepsTheRest) {
    struct Case {
        const char* conninfo;
        const char* masked;
    };
    const Case cases[] = {
        // URIs.
        {"postgresql://line:s3cret@db.example:5433/results?sslmode=require",
         "postgresql://line:***@db.example:5433/results?sslmode=require"},
        {"postgres://line:s3cret@/results", "postgres://line:***@/results"},
        {"postgresql://line@host/results?password=s3cret&sslmode=verify-full",
         "postgresql://line@host/results?password=***&sslmode=verify-full"},
        {"postgresql://line@host/db?pass%77ord=s3cret", "postgresql://line@host/db?pass%77ord=***"},
        {"postgresql://l:a%40b@h1,h2/db?password=x", "postgresql://l:***@h1,h2/db?password=***"},
        {"postgresql://line@host/results", "postgresql://line@host/results"},
        {"postgresql:///results?host=/run/pg", "postgresql:///results?host=/run/pg"},
        // key=value words.
        {"host=db user=line password=s3cret dbname=results",
         "host=db user=line password=*** dbname=results"},
        {"password = 's3 cr\\'et' host=db", "password = *** host=db"},
        {"host=db password=s3\\ cret", "host=db password=***"},
        {"  host='a b'  port=5432 ", "  host='a b'  port=5432 "},
        {"service=line", "service=line"},
        {"", ""},
        // Unreadable: cut where the reading failed.
        {"host=db s3cret", "host=db ..."},
        {"host=db password='s3cret", "host=db password=***"},
        {"host='db password=s3cret", "host=..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pg::MaskPassword(c.conninfo), c.masked) << c.conninfo;
    }
}

TEST(HidePassword, TakesThePasswordOutOfATextThatQuotesTheString) {
    const std::string uri = "postgresql://line:p%40ss-w0rd@[::1/db";
    // libpq quotes a URI it cannot read whole, password and all.
    const std::string text = "end of string reached in IPv6 host address in URI: \"" + uri +
                             "\"; p@ss-w0rd; p%40ss-w0rd";
    EXPECT_EQ(pg::HidePassword(text, uri),
              "end of string reached in IPv6 host address in URI: "
              "\"postgresql://line:***@[::1/db\"; ***; ***");
    EXPECT_EQ(pg::HidePassword("nothing to hide", "host=db"), "nothing to hide");

    // The real library's message, through the wrapper.
    pg::Connection c;
    std::string error;
    EXPECT_FALSE(c.Connect(uri, {}, &error));
    EXPECT_EQ(c.Failed(), pg::Connection::Failure::kBadConninfo);
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_EQ(error.find("ss-w0rd"), std::string::npos) << error;
}

TEST(QuoteIdentifier, DoublesQuotes) {
    EXPECT_EQ(pg::QuoteIdentifier("veltro_station"), "\"veltro_station\"");
    EXPECT_EQ(pg::QuoteIdentifier("a\"; DROP"), "\"a\"\"; DROP\"");
}

// A Unix socket that takes connections and never says a word, as a hung
// server would.
class SilentServer {
  public:
    explicit SilentServer(const std::string& folder) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = folder + "/.s.PGSQL.5432";
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, 8) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(Connection, ConnectEndsWithinItsOwnDeadlineAndTellsWhy) {
    veltro::test::TempDir dir("veltro-pg");
    SilentServer silent(dir.path());
    ASSERT_TRUE(silent.ok());
    veltro::test::TempDir empty("veltro-pg");

    pg::ConnectOptions quick;
    quick.connectTimeout = std::chrono::milliseconds(200);
    struct Case {
        const char* what;
        std::string conninfo;
        pg::Connection::Failure failure;
        const char* says;
    };
    const Case cases[] = {
        {"a server that never answers", Conninfo(dir.path(), "line", "results"),
         pg::Connection::Failure::kUnreachable, "no answer from the server within 200 ms"},
        {"no server at all", Conninfo(empty.path(), "line", "results"),
         pg::Connection::Failure::kUnreachable, "No such file or directory"},
        {"a string that is none", "host=x port=notanumber user",
         pg::Connection::Failure::kBadConninfo, "cannot be read"},
    };
    for (const Case& c : cases) {
        pg::Connection connection;
        std::string error;
        const auto start = Clock::now();
        EXPECT_FALSE(connection.Connect(c.conninfo, quick, &error)) << c.what;
        // libpq's own connect_timeout would wait 2 s at least.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900)) << c.what;
        EXPECT_EQ(connection.Failed(), c.failure) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(connection.Connected());
        EXPECT_FALSE(connection.Exec("SELECT 1").ok());
    }
}

class PgServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db_.ok());
        std::string error;
        ASSERT_TRUE(c_.Connect(db_.Admin(), {}, &error)) << error;
    }

    TestDatabase db_{FixtureServer()};
    pg::Connection c_;
};

TEST_F(PgServerTest, ValuesReachTheServerAsTheyAre) {
    for (const std::string text : {"plain", "it's \"quoted\"", "back\\slash",
                                   "x'; DROP TABLE t; --", "\xC3\xA9t\xC3\xA9", ""}) {
        const pg::Result r = c_.Exec("SELECT $1::text, length($1::text)", {text});
        ASSERT_TRUE(r.ok()) << r.Error();
        EXPECT_EQ(r.Text(0, 0), text);
        EXPECT_FALSE(r.IsNull(0, 0));
    }
    const std::string bytes("\x00\xFF\r\n\\x41'", 8);
    pg::Result r = c_.Exec("SELECT $1::bytea, octet_length($1::bytea)", {pg::Param::Bytes(bytes)});
    ASSERT_TRUE(r.ok()) << r.Error();
    EXPECT_EQ(r.Bytes(0, 0), bytes);
    EXPECT_EQ(r.Int(0, 1), 8);

    for (const double v : {0.1, -1e-300, 5.0010000000000003, 1.7976931348623157e308,
                           std::numeric_limits<double>::infinity(), -0.5}) {
        r = c_.Exec("SELECT $1::double precision", {pg::Param::Double(v)});
        ASSERT_TRUE(r.ok()) << r.Error();
        EXPECT_EQ(r.Double(0, 0), v);
    }
    r = c_.Exec(
        "SELECT $1::double precision, $2::bigint, $3::boolean, $4::text",
        {pg::Param::Double(std::nan("")), int64_t{-9007199254740993}, true, pg::Param::Null()});
    ASSERT_TRUE(r.ok()) << r.Error();
    EXPECT_TRUE(std::isnan(r.Double(0, 0)));
    EXPECT_EQ(r.Int(0, 1), -9007199254740993);
    EXPECT_TRUE(r.Bool(0, 2));
    EXPECT_TRUE(r.IsNull(0, 3));
    EXPECT_TRUE(std::isnan(r.Double(0, 3)));
    // Past the rows and columns there is nothing, not a crash.
    EXPECT_TRUE(r.IsNull(1, 0));
    EXPECT_EQ(r.Text(0, 9), "");
}

TEST_F(PgServerTest, ErrorsAreTheServersOwnOnOneLine) {
    const pg::Result r = c_.Exec("SELECT * FROM no_such_table");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.SqlState(), "42P01");
    EXPECT_EQ(r.Error(), "relation \"no_such_table\" does not exist");
    // The connection goes on.
    EXPECT_TRUE(c_.Exec("SELECT 1").ok());
}

TEST_F(PgServerTest, AStatementEndsAtItsTimeOut) {
    pg::ConnectOptions o;
    o.statementTimeout = std::chrono::milliseconds(300);
    pg::Connection c;
    std::string error;
    ASSERT_TRUE(c.Connect(db_.Admin(), o, &error)) << error;
    const auto start = Clock::now();
    const pg::Result r = c.Exec("SELECT pg_sleep(30)");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.SqlState(), "57014") << r.Error();
    EXPECT_NE(r.Error().find("statement timeout"), std::string::npos) << r.Error();
    EXPECT_TRUE(c.Connected());
}

TEST_F(PgServerTest, ATransactionEndsOnEveryPath) {
    ASSERT_TRUE(c_.Exec("CREATE TABLE t(a integer PRIMARY KEY)").ok());
    {
        pg::Transaction t(c_);
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(c_.Exec("INSERT INTO t VALUES (1)").ok());
    }  // left without a commit
    EXPECT_EQ(c_.Exec("SELECT count(*) FROM t").Int(0, 0), 0);
    {
        pg::Transaction t(c_);
        ASSERT_TRUE(c_.Exec("INSERT INTO t VALUES (2)").ok());
        EXPECT_FALSE(c_.Exec("INSERT INTO t VALUES (2)").ok());
        // The server answers COMMIT with ROLLBACK here, and no error.
        const pg::Result commit = t.Commit();
        EXPECT_FALSE(commit.ok());
        EXPECT_EQ(commit.Error(), "the transaction was rolled back");
    }
    {
        pg::Transaction t(c_);
        const pg::Result copy = c_.CopyIn("COPY t(a) FROM STDIN", "3\n4\n");
        ASSERT_TRUE(copy.ok()) << copy.Error();
        EXPECT_EQ(copy.Affected(), 2);
        EXPECT_TRUE(t.Commit().ok());
    }
    EXPECT_EQ(c_.Exec("SELECT count(*) FROM t").Int(0, 0), 2);
    {
        pg::Transaction t(c_);
        const pg::Result copy = c_.CopyIn("COPY t(a) FROM STDIN", "5\nfive\n");
        EXPECT_FALSE(copy.ok());
        EXPECT_EQ(copy.SqlState(), "22P02");
        EXPECT_NE(copy.Error().find("five"), std::string::npos) << copy.Error();
    }
    EXPECT_EQ(c_.Exec("SELECT count(*) FROM t").Int(0, 0), 2);
}

}  // namespace
}  // namespace veltro::testing
