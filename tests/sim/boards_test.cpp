// zar-sim with several boards: a listener each on TCP and the gateway, one
// addressed line shared by several, and boards taken out and put in.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReadN;
using veltro::test::SimProcess;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// Upper bound on each wait for zar-sim in this file: its stdout lines, its log messages, and its
// exit when a command line is refused.
constexpr auto kLimit = std::chrono::seconds(10);

// The first n lines zar-sim printed; fewer when they did not come in time.
std::vector<std::string> Lines(SimProcess& sim, size_t n) {
    // Each pass parses the whole stdout again, so lines is cleared first. A trailing piece with no
    // newline is not yet a line and is left out.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < end) {
        lines.clear();
        const std::string out = sim.child().Out();
        size_t at = 0;
        for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', at)) {
            lines.push_back(out.substr(at, nl - at));
            at = nl + 1;
        }
        // Stops early once the child has exited, since no more lines can come. The caller's size
        // check then reports the shortfall.
        if (lines.size() >= n || !sim.child().Running()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
}

uint16_t PortOf(const std::string& line, const std::string& kind) {
    const std::string prefix = "listening " + kind + " 127.0.0.1:";
    // rfind at position 0 is a starts-with test. Returning 0 records a failure and also lets
    // callers stop on ASSERT_NE(port, 0).
    if (line.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "not a " << kind << " endpoint line: " << line;
        return 0;
    }
    // Everything after the prefix is the port. std::stoul throws if it is not a number.
    return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
}

// The SB_ID of the start-up status a fresh client reads; 0 when the board
// did not greet it or did not answer.
uint16_t IdOverTcp(uint16_t port) {
    UniqueFd c = test::ConnectTcp(port);
    // A TCP frame with a one-byte payload is 13 bytes, so the framing puts 12 bytes ahead of the
    // payload. The greeting must be the kAnnounce frame.
    if (ReadN(c.get(), 13) != test::TcpFrame({kAnnounce})) {
        ADD_FAILURE() << "no announce on port " << port;
        return 0;
    }
    test::WriteAll(c.get(), test::TcpFrame({0xEA}));
    // 12 + 80 = 92 bytes: the header, then an 80-byte payload whose first byte must be 0xE9. The
    // id is read by Be16 at payload offset 2, which is absolute byte 14.
    const Bytes reply = ReadN(c.get(), 12 + 80);
    return reply.size() == 92 && reply[12] == 0xE9 ? test::Be16(reply, 12 + 2) : 0;
}

uint16_t IdOverGateway(uint16_t port) {
    UniqueFd c = test::ConnectTcp(port);
    // The gateway greets with the two bytes 0x01 and kAnnounce, not with a TCP frame.
    if (ReadN(c.get(), 2) != Bytes{0x01, kAnnounce}) {
        ADD_FAILURE() << "no announce on port " << port;
        return 0;
    }
    test::WriteAll(c.get(), test::GatewayRequest({0xEA}));
    // Nine zero bytes and a length byte of 80 come ahead of the payload. The reads are split so
    // that a wrong record fails before the payload is read.
    if (ReadN(c.get(), 9) != Bytes(9, 0x00) || ReadN(c.get(), 1) != Bytes{80}) {
        ADD_FAILURE() << "no status record and length on port " << port;
        return 0;
    }
    const Bytes reply = ReadN(c.get(), 80);
    // Offsets here count from the payload itself, so the id sits at 2 rather than 14.
    return reply.size() == 80 && reply[0] == 0xE9 ? test::Be16(reply, 2) : 0;
}

// Status to `address` on a shared line: the SB_ID of the reply, or 0 when
// no whole reply came.
uint16_t IdOnLine(int fd, uint16_t address) {
    // On a shared line each data frame is preceded by an address frame, and only the board with
    // that address is meant to answer.
    test::WriteAll(fd, test::Concat(test::AddressFrame(address), test::SerialFrame({0xEA})));
    // A serial frame adds two bytes before the payload and two after it, so the 80-byte reply
    // arrives as 84 bytes. 3000 ms bounds the wait.
    const Bytes frame = ReadN(fd, 2 + 80 + 2, 3000);
    // Rebuilding a frame from the inner 80 bytes and comparing it checks both surrounding byte
    // pairs against what SerialFrame makes of that payload.
    if (frame.size() != 84 ||
        frame != test::SerialFrame(Bytes(frame.begin() + 2, frame.end() - 2))) {
        return 0;
    }
    // The id is at payload offset 2, behind the two leading frame bytes, which makes it byte 4.
    return test::Be16(frame, 2 + 2);
}

void Control(const std::string& fifo, const std::string& line) {
    // Opening a FIFO for writing with O_NONBLOCK fails when no process has it open for reading.
    // The assertion therefore also shows that zar-sim has the FIFO open.
    UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << "cannot open " << fifo;
    test::WriteAll(fd.get(), Bytes(line.begin(), line.end()));
    test::WriteAll(fd.get(), {'\n'});
}

TEST(SimBoards, EachListenerServesABoardOfItsOwn) {
    TempDir dir("zar-sim-boards");
    // There are three scenarios: one without board_id, one giving 500 to every board it covers,
    // and one giving 900 to a single board.
    WriteFile(dir / "all.json", R"({"fine_delay": 9})");
    WriteFile(dir / "id500.json", R"({"board_id": 500})");
    WriteFile(dir / "one.json", R"({"board_id": 900})");
    struct Case {
        const char* kind;
        std::vector<std::string> args;
        std::vector<uint16_t> ids;
        // Reads the id back through the framing of that transport: IdOverTcp or IdOverGateway.
        uint16_t (*idOf)(uint16_t port);
    } cases[] = {
        {"tcp", {"--tcp", "127.0.0.1:0", "--boards", "4"}, {1234, 1235, 1236, 1237}, IdOverTcp},
        // A scenario without an id keeps the board's own.
        {"tcp",
         {"--tcp", "0", "--boards", "3", "--scenario", dir / "all.json", "--scenario-for",
          "2=" + dir / "one.json"},
         {1234, 1235, 900},
         IdOverTcp},
        {"gateway",
         {"--gateway", "0", "--boards", "3", "--scenario", dir / "id500.json", "--scenario-for",
          "1=" + dir / "one.json"},
         {500, 900, 500},
         IdOverGateway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SimProcess sim(c.args, dir.path());
        // zar-sim prints one "listening" line per board, in board order, so line i carries the
        // port of board i.
        const std::vector<std::string> lines = Lines(sim, c.ids.size());
        ASSERT_EQ(lines.size(), c.ids.size()) << sim.Err();
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const uint16_t port = PortOf(lines[i], c.kind);
            ASSERT_NE(port, 0);
            EXPECT_EQ(c.idOf(port), c.ids[i]) << "board " << i;
        }
        // Asked again, in the other order: each listener keeps its board.
        for (size_t i = c.ids.size(); i-- > 0;) {
            // `i-- > 0` walks from the last index down to 0 without wrapping the unsigned counter.
            EXPECT_EQ(c.idOf(PortOf(lines[i], c.kind)), c.ids[i]) << "board " << i;
        }
        EXPECT_EQ(sim.Stop(), 0);
    }
}

TEST(SimBoards, ThreeBoardsShareOneLineAndEachAnswersOnlyItsAddress) {
    TempDir dir("zar-sim-boards");
    // On a shared line, --scenario-for is keyed by address, so "7=" picks the board at address 7.
    WriteFile(dir / "seven.json", R"({"board_id": 900})");
    SimProcess sim(
        {"--pty", "--addresses", "5,6,0x0007", "--scenario-for", "7=" + dir / "seven.json"},
        dir.path());
    // For --pty the endpoint is the path of the pseudo-terminal, under /dev/.
    ASSERT_EQ(sim.Endpoint().rfind("/dev/", 0), 0u) << sim.Err();
    // O_NOCTTY stops the terminal from becoming the test process's controlling terminal.
    UniqueFd tty(::open(sim.Endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(tty.valid());
    // Each of the three boards sends a 5-byte announce frame, which makes 15 bytes in all.
    const Bytes announce = test::SerialFrame({kAnnounce});
    // Each board greets the line.
    EXPECT_EQ(ReadN(tty.get(), 15), test::Concat(test::Concat(announce, announce), announce));
    // Boards take ids 1234, 1235 and 1236 in the order given by --addresses, so address 5 is 1234
    // and address 6 is 1235, while address 7 reports 900 from its scenario. Address 6 comes twice,
    // the second time after the other boards have answered.
    const std::pair<uint16_t, uint16_t> boards[] = {{6, 1235}, {7, 900}, {5, 1234}, {6, 1235}};
    for (const auto& [address, id] : boards) {
        EXPECT_EQ(IdOnLine(tty.get(), address), id) << "address " << address;
    }
    // No board of the line has address 8 or 0x0105, nor takes a data frame
    // that no address frame came before.
    for (const uint16_t other : {8, 0x0105}) {
        test::WriteAll(tty.get(),
                       test::Concat(test::AddressFrame(other), test::SerialFrame({0xEA})));
        // Quiet passes when nothing arrives within 700 ms.
        EXPECT_TRUE(test::Quiet(tty.get(), 700)) << "address " << other;
    }
    // A data frame with no address frame ahead of it.
    test::WriteAll(tty.get(), test::SerialFrame({0xEA}));
    EXPECT_TRUE(test::Quiet(tty.get(), 700));
    EXPECT_EQ(IdOnLine(tty.get(), 5), 1234) << "the line is still in step";
    tty.Reset();
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimBoards, BadFormsAreRefused) {
    TempDir dir("zar-sim-boards");
    const std::string file = dir / "ok.json";
    WriteFile(file, "{}");
    // Each case pairs a command line that zar-sim must refuse before serving with a piece of text
    // its error must contain.
    const struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--tcp", "0", "--boards", "2", "--scenario-for", "2=" + file}, "no board 2"},
        {{"--gateway", "0", "--scenario-for", "1=" + file}, "no board 1"},
        {{"--pty", "--addresses", "5,6", "--scenario-for", "7=" + file}, "no board 7"},
        {{"--pty", "--address", "5", "--scenario-for", "0=" + file}, "no board 0"},
        {{"--tcp", "0", "--boards", "2", "--scenario-for", "1=" + dir / "missing.json"},
         "no such file"},
        {{"--tcp", "0", "--boards", "2", "--scenario-for", "1=" + file, "--scenario-for",
          "0x1=" + file},
         "given twice"},
        {{"--tcp", "0", "--scenario-for", "0"}, "expected N=FILE"},
        {{"--tcp", "0", "--scenario-for", "x=" + file}, "expected a number"},
        {{"--pty", "--addresses", "5,6,5"}, "given twice"},
        {{"--pty", "--addresses", "5,,6"}, "expected a number"},
        {{"--pty", "--addresses", "70000"}, "expected a number"},
        {{"--pty", "--address", "5", "--addresses", "6,7"}, "excludes"},
        {{"--tcp", "0", "--addresses", "5,6"}, "requires --pty"},
        {{"--pty", "--boards", "2"}, "excludes"},
        {{"--tcp", "0", "--boards", "0"}, "--boards"},
        {{"--tcp", "65535", "--boards", "2"}, "past 65535"},
        {{"--tcp", "0", "--control", file}, "not a FIFO"},
        {{"--tcp", "0", "--control", file + "/ctl"}, "cannot make the FIFO"},
    };
    // The cases cover these inputs: keys naming no board (by index for --tcp and --gateway, by
    // address for --pty); a missing file; one board keyed both as "1" and as "0x1"; malformed
    // N=FILE values and address lists; a repeated address and an address of 70000; options that
    // exclude each other; zero boards; a fixed port of 65535 with two boards; and a --control path
    // that is a regular file or lies under one.
    for (const Case& c : cases) {
        const std::string args = ::testing::PrintToString(c.args);
        SimProcess sim(c.args, dir.path());
        // Exit code 2 within kLimit marks a refused command line.
        EXPECT_EQ(sim.child().Wait(kLimit), 2) << args;
        const std::string err = sim.Err();
        EXPECT_EQ(err.rfind("zar-sim: ", 0), 0u) << args << " gave: " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << args << " gave: " << err;
        // Empty stdout shows that no listening line was printed, so nothing was served.
        EXPECT_EQ(sim.child().Out(), "") << args;
    }
}

TEST(SimBoards, ABoardTakenOutOfItsListenerAndANewOnePutIn) {
    TempDir dir("zar-sim-boards");
    const std::string fifo = dir / "control";
    // --control names a FIFO that zar-sim creates and reads commands from. After Stop the FIFO
    // must be gone.
    SimProcess sim({"--tcp", "0", "--boards", "2", "--control", fifo}, dir.path());
    const std::vector<std::string> lines = Lines(sim, 2);
    ASSERT_EQ(lines.size(), 2u) << sim.Err();
    // Board 0 listens on the first printed port and board 1 on the second. Only board 1 is taken
    // out.
    const uint16_t other = PortOf(lines[0], "tcp");
    const uint16_t port = PortOf(lines[1], "tcp");
    ASSERT_TRUE(other != 0 && port != 0);

    // A client of the board when it is taken out is closed.
    UniqueFd held = test::ConnectTcp(port);
    // Reading the greeting first shows the client is attached to board 1 before the removal.
    ASSERT_EQ(ReadN(held.get(), 13), test::TcpFrame({kAnnounce}));
    Control(fifo, "remove 1");
    // ClosedWithin waits up to 5000 ms for zar-sim to close the connection.
    EXPECT_TRUE(test::ClosedWithin(held.get(), 5000));
    // Waiting for this log line orders the removal before the next connection.
    ASSERT_TRUE(sim.child().WaitForErr("board 1 taken out", kLimit)) << sim.Err();
    // While it is out, a client is let in and closed at once, greeted by nobody.
    {
        UniqueFd c = test::ConnectTcp(port);
        EXPECT_TRUE(test::ClosedWithin(c.get(), 5000));
    }
    EXPECT_EQ(IdOverTcp(other), 1234) << "the other board stays in";

    // A new board: the next unused id, then the one given.
    const struct {
        const char* command;
        const char* logged;
        uint16_t id;
    } swaps[] = {
        {"insert 1", "board 1 put in, id 1236", 1236},
        {"insert 1 0x0BB8", "board 1 put in, id 3000", 3000},
        {"insert 1", "board 1 put in, id 3001", 3001},
    };
    // Ids are not reused: board 1 had 1235, yet the first insert gives 1236. An id given in hex
    // (0x0BB8 is 3000) is taken as it is, and the next insert without an id continues from it with
    // 3001. Each pass ends with "remove 1" so that the next insert finds the slot empty.
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.command);
        Control(fifo, swap.command);
        // Waiting for the log line makes sure the insert has happened before the id is queried.
        ASSERT_TRUE(sim.child().WaitForErr(swap.logged, kLimit)) << sim.Err();
        EXPECT_EQ(IdOverTcp(port), swap.id);
        Control(fifo, "remove 1");
    }
    // Mistakes are named and change nothing.
    Control(fifo, "insert 0");
    Control(fifo, "remove 2");
    Control(fifo, "insert 1 16384");
    Control(fifo, "swap 1");
    for (const char* said :
         {"control: board 0 is in; remove it first", "control: no board 2",
          "control: expected a board id 0-16383, got \"16384\"",
          "control: expected \"remove N\" or \"insert N [ID]\", got \"swap 1\""}) {
        EXPECT_TRUE(sim.child().WaitForErr(said, kLimit)) << said << "\n" << sim.Err();
    }
    EXPECT_EQ(IdOverTcp(other), 1234);
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(veltro::test::Exists(fifo)) << "the FIFO zar-sim made is removed";
}

TEST(SimBoards, ABoardTakenOffASharedLineAndANewOnePutIn) {
    TempDir dir("zar-sim-boards");
    const std::string fifo = dir / "control";
    // Two boards, at addresses 5 and 6, with ids 1234 and 1235.
    SimProcess sim({"--pty", "--addresses", "5,6", "--control", fifo}, dir.path());
    ASSERT_EQ(sim.Endpoint().rfind("/dev/", 0), 0u) << sim.Err();
    UniqueFd tty(::open(sim.Endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(tty.valid());
    const Bytes announce = test::SerialFrame({kAnnounce});
    // Two 5-byte announces make 10 bytes.
    EXPECT_EQ(ReadN(tty.get(), 10), test::Concat(announce, announce));
    EXPECT_EQ(IdOnLine(tty.get(), 6), 1235);

    // On a shared line, "remove" and "insert" take the address rather than an index.
    Control(fifo, "remove 6");
    ASSERT_TRUE(sim.child().WaitForErr("board 6 taken out", kLimit)) << sim.Err();
    test::WriteAll(tty.get(), test::Concat(test::AddressFrame(6), test::SerialFrame({0xEA})));
    EXPECT_TRUE(test::Quiet(tty.get(), 700)) << "a board that is out answers nothing";
    EXPECT_EQ(IdOnLine(tty.get(), 5), 1234);

    // The new board greets the line as it comes, then answers with its id.
    Control(fifo, "insert 6");
    // The inserted board sends its announce without being asked; the read waits up to 5000 ms for
    // it.
    EXPECT_EQ(ReadN(tty.get(), 5, 5000), announce);
    // The new board at address 6 takes 1236, the next id not yet given, rather than the 1235 of
    // the board it replaces.
    EXPECT_EQ(IdOnLine(tty.get(), 6), 1236);
    EXPECT_EQ(IdOnLine(tty.get(), 5), 1234);
    tty.Reset();
    EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace veltro::sim
