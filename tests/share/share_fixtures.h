// What the share tests stand on: the throwaway server the CTest fixture
// started (or a server of a test's own, for a test that stops it), a
// database of its own for each test with its schema and a station role
// that may only add and read, and the administrator's questions to it.
//
// Thread use: the test's thread; a forked child makes its own connections.
#pragma once

#include <cstdint>
#include <string>

#include "share/pg.h"
#include "support/temp_dir.h"

namespace veltro::testing {

// The folder of the fixture's server (its socket is in it); empty, with a
// failure added, when no fixture started one (run the tests through ctest).
std::string FixtureServer();

// "host=<folder> user=<user> dbname=<db>" and the password, if any.
std::string Conninfo(const std::string& folder, const std::string& user, const std::string& db,
                     const std::string& password = {});

// A server of a test's own, started by the fixture's script: for a test
// that stops or kills it. Removed at the end of the scope.
class PrivateServer {
  public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ok() const { return !folder_.empty(); }
    const std::string& folder() const { return folder_; }
    // Kills it at once, as a crash would (pg_ctl -m immediate); data kept.
    bool Halt();
    bool Restart();

  private:
    bool Script(const std::string& command);

    veltro::test::TempDir dir_{"veltro-share-server"};
    std::string folder_;
};

// A fresh database on `folder`'s server named after the running test, and
// a role for a station of its own; both dropped at the end of the scope.
class TestDatabase {
  public:
    static constexpr const char* kStationPassword = "St4tion-Pw-7Qx";

    explicit TestDatabase(const std::string& folder);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& role() const { return role_; }
    std::string Admin() const;
    std::string Station() const;

    // The schema, and the station role's grants as an administrator runs them.
    bool InitAndGrant();

    // A statement as the administrator; fails the test on an error.
    share::pg::Result Sql(const char* sql, const std::vector<share::pg::Param>& params = {});
    // A count the administrator reads ("SELECT count(*) ...").
    int64_t Count(const char* sql, const std::vector<share::pg::Param>& params = {});

  private:
    bool Connect();

    std::string folder_;
    std::string name_;
    std::string role_;
    bool ok_ = false;
    share::pg::Connection admin_;
};

}  // namespace veltro::testing
