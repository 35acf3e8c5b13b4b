#include "share_fixtures.h"

#include <unistd.h>

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "share/schema.h"
#include "support/child_process.h"

namespace veltro::testing {

namespace pg = veltro::share::pg;
using veltro::test::Child;

namespace {

// A server that starts takes about a second; a loaded machine, far longer.
constexpr std::chrono::seconds kScriptBound{90};

pg::ConnectOptions Patient() {
    pg::ConnectOptions o;
    o.connectTimeout = std::chrono::seconds(20);
    o.statementTimeout = std::chrono::seconds(60);
    return o;
}

// A value in single quotes for the one statement that cannot take
// parameters (a role's password); only the tests' own constants go in.
std::string Literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

bool Run(pg::Connection& c, const std::string& sql) {
    const pg::Result r = c.Exec(sql.c_str());
    if (!r.ok()) {
        ADD_FAILURE() << sql << ": " << r.Error();
    }
    return r.ok();
}

}  // namespace

std::string FixtureServer() {
    const std::string folder = veltro::test::ReadFile(VELTRO_PG_FIXTURE_STATE);
    const std::string line = folder.substr(0, folder.find('\n'));
    if (line.empty()) {
        ADD_FAILURE() << "no test server: " << VELTRO_PG_FIXTURE_STATE
                      << " is empty; run the tests through ctest, whose fixture starts one";
    }
    return line;
}

std::string Conninfo(const std::string& folder, const std::string& user, const std::string& db,
                     const std::string& password) {
    std::string c = "host=" + folder + " user=" + user + " dbname=" + db;
    if (!password.empty()) {
        c += " password=" + password;
    }
    return c;
}

PrivateServer::PrivateServer() {
    if (Script("start")) {
        const std::string text = veltro::test::ReadFile(dir_ / "state");
        folder_ = text.substr(0, text.find('\n'));
    }
}

PrivateServer::~PrivateServer() {
    Script("stop");
}

bool PrivateServer::Halt() {
    return Script("halt");
}

bool PrivateServer::Restart() {
    return Script("restart");
}

bool PrivateServer::Script(const std::string& command) {
    Child script({"/bin/bash", VELTRO_PG_SERVER_SCRIPT, command, dir_ / "state"},
                 dir_ / (command + ".out"), dir_ / (command + ".err"));
    const std::optional<int> code =
        script.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kScriptBound));
    if (code != 0) {
        ADD_FAILURE() << "pg_server.sh " << command << " ended with "
                      << (code ? std::to_string(*code) : "a time-out") << ": " << script.Err();
        return false;
    }
    return true;
}

TestDatabase::TestDatabase(const std::string& folder) : folder_(folder) {
    if (folder_.empty()) {
        return;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base = info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name()
                                       : std::string("share");
    for (char& c : base) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    // A test may make several: each gets a number of its own.
    static int made = 0;
    const std::string tail = "_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
    name_ = "t_" + base.substr(0, 55 - tail.size()) + tail;
    role_ = "st" + name_.substr(1);

    pg::Connection cluster;
    std::string error;
    if (!cluster.Connect(Conninfo(folder_, "postgres", "postgres"), Patient(), &error)) {
        ADD_FAILURE() << "the test server cannot be reached: " << error;
        return;
    }
    const std::string db = pg::QuoteIdentifier(name_), role = pg::QuoteIdentifier(role_);
    ok_ = Run(cluster, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)") &&
          Run(cluster, "DROP ROLE IF EXISTS " + role) && Run(cluster, "CREATE DATABASE " + db) &&
          Run(cluster, "CREATE ROLE " + role + " LOGIN PASSWORD " + Literal(kStationPassword)) &&
          Connect();
}

TestDatabase::~TestDatabase() {
    admin_.Close();
    if (folder_.empty()) {
        return;
    }
    pg::Connection cluster;
    std::string error;
    if (cluster.Connect(Conninfo(folder_, "postgres", "postgres"), Patient(), &error)) {
        Run(cluster, "DROP DATABASE IF EXISTS " + pg::QuoteIdentifier(name_) + " WITH (FORCE)");
        Run(cluster, "DROP ROLE IF EXISTS " + pg::QuoteIdentifier(role_));
    }
}

bool TestDatabase::Connect() {
    std::string error;
    if (!admin_.Connect(Admin(), Patient(), &error)) {
        ADD_FAILURE() << "the test database cannot be reached: " << error;
        return false;
    }
    return true;
}

std::string TestDatabase::Admin() const {
    return Conninfo(folder_, "postgres", name_);
}

std::string TestDatabase::Station() const {
    return Conninfo(folder_, role_, name_, kStationPassword);
}

bool TestDatabase::InitAndGrant() {
    const share::InitResult init = share::InitShare(Admin(), role_, Patient());
    if (!init.ok) {
        ADD_FAILURE() << init.message;
        return false;
    }
    for (const std::string& grant : init.grants) {
        if (!Run(admin_, grant)) {
            return false;
        }
    }
    return true;
}

pg::Result TestDatabase::Sql(const char* sql, const std::vector<pg::Param>& params) {
    if (!admin_.Connected()) {
        Connect();
    }
    pg::Result r = admin_.Exec(sql, params);
    if (!r.ok() && !admin_.Connected() && Connect()) {
        r = admin_.Exec(sql, params);  // the server was restarted since
    }
    if (!r.ok()) {
        ADD_FAILURE() << sql << ": " << r.Error();
    }
    return r;
}

int64_t TestDatabase::Count(const char* sql, const std::vector<pg::Param>& params) {
    const pg::Result r = Sql(sql, params);
    return r.ok() && r.Rows() == 1 ? r.Int(0, 0) : -1;
}

}  // namespace veltro::testing
