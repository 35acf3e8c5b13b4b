/*
 * Runs the zar-sim binary at VELTRO_ZAR_SIM_PATH as a child process, with its stdout and stderr on
 * pipes, and checks its command-line behaviour from outside. Child starts the binary with
 * posix_spawn, reads its endpoint line, sends it signals and reaps it in Wait. Wait records the
 * exit so the destructor does not kill or reap the child a second time. Each test reads the
 * printed endpoint, connects to it or opens the pty, and exchanges a frame or two. It then stops
 * the child and checks the exit code and stderr: 0 after SIGTERM or SIGINT, 1 for a scenario that
 * is read but rejected, and 2 for a refused command line.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_util.h"

// environ is passed to posix_spawn so the child gets the test's environment.
extern char** environ;

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReadN;

// zar-sim run as a child with its stdout and stderr on pipes.
class Child {
  public:
    // With stderrFull, stderr is a pipe already full that the test never reads.
    explicit Child(std::vector<std::string> args, bool stderrFull = false) {
        // The binary path becomes argv[0], and posix_spawn also runs the path held in argv[0].
        args.insert(args.begin(), VELTRO_ZAR_SIM_PATH);
        int out[2];
        int err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below give the
        // child descriptors 1 and 2 without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        stdout_.Reset(out[0]);
        stderr_.Reset(err[0]);
        // The parent's write ends close when the constructor returns. Once the child exits, reads
        // on the read ends then see end of file.
        UniqueFd outWrite(out[1]);
        UniqueFd errWrite(err[1]);
        if (stderrFull) {
            FillPipe(errWrite.get());
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
        // These pointers point into args, which outlives the posix_spawn call that uses them.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number rather than setting errno.
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            // A pid_ of -1 keeps the destructor from signalling anything.
            pid_ = -1;
        }
    }
    ~Child() {
        // A child that is still running is killed and reaped, so no process outlives the test. A
        // child already reaped by Wait is left alone.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // One line of stdout, without its newline; empty on time-out.
    std::string ReadLine(int timeoutMs = 5000) {
        std::string line;
        while (true) {
            // Reads one byte at a time so that nothing past the newline is taken from the pipe.
            // The timeout applies to each byte separately.
            const Bytes b = ReadN(stdout_.get(), 1, timeoutMs);
            if (b.empty() || b[0] == '\n') {
                return line;
            }
            line += static_cast<char>(b[0]);
        }
    }

    // Exit code, or -1 when it did not exit within the time.
    int Wait(int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG lets the loop poll every 20 ms until the deadline.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal is reported as 128 plus the signal number, as shells do;
                // SIGKILL, for example, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // What the child has written so far (all of it, once it has exited).
    std::string Stdout() { return Drain(stdout_.get()); }
    std::string Stderr() { return Drain(stderr_.get()); }

    void Signal(int sig) { ::kill(pid_, sig); }

  private:
    // Filled through a non-blocking moment only: the child gets the pipe
    // blocking, as a shell would give it.
    static void FillPipe(int fd) {
        ::fcntl(fd, F_SETPIPE_SZ, 4096);
        // The call above shrinks the pipe to 4096 bytes so that a few writes fill it. The flags
        // are saved so they can be restored afterwards.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, 'x');
        // Writes until the non-blocking pipe takes no more. The flags must then be restored
        // because they belong to the open pipe, which the child inherits.
        while (::write(fd, filler.data(), filler.size()) > 0) {
        }
        ::fcntl(fd, F_SETFL, flags);
    }

    static std::string Drain(int fd) {
        // Reads up to 64 KiB, waiting at most 500 ms.
        const Bytes b = ReadN(fd, 65536, 500);
        return std::string(b.begin(), b.end());
    }

    pid_t pid_ = -1;
    // Set once Wait has reaped the child.
    bool exited_ = false;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

TEST(ZarSimCli, TcpPortZeroPrintsItsEndpointAndStopsOnSigterm) {
    Child sim({"--tcp", "0"});
    const std::string line = sim.ReadLine();
    const std::string prefix = "listening tcp 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
    ASSERT_NE(port, 0);
    {
        UniqueFd c = test::ConnectTcp(port);
        // The greeting is 0xFA in a 13-byte TCP frame.
        EXPECT_EQ(ReadN(c.get(), 13), test::TcpFrame({0xFA}));
        sim.Signal(SIGTERM);  // with a client connected
        EXPECT_EQ(sim.Wait(), 0);
    }
}

TEST(ZarSimCli, GatewayStopsOnSigintWhileIdle) {
    Child sim({"--gateway", "127.0.0.1:0"});
    EXPECT_EQ(sim.ReadLine().rfind("listening gateway 127.0.0.1:", 0), 0u);
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(ZarSimCli, PtyWithLinkAndAddress) {
    char dir[] = "/tmp/zar-sim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/line";
    // A path after --pty is where a link to the pseudo-terminal is made. The address here is given
    // in hex.
    Child sim({"--pty", link, "--address", "0x0007"});
    const std::string line = sim.ReadLine();
    // The printed line names the real /dev/ path, while the test opens the link.
    ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
    {
        UniqueFd tty(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(tty.valid());
        EXPECT_EQ(ReadN(tty.get(), 5), test::SerialFrame({0xFA}));
        test::WriteAll(tty.get(), test::Concat(test::AddressFrame(7), test::SerialFrame({0x82})));
        // A one-byte request to address 7 gets a 3-byte payload back, which is 7 bytes with the
        // serial framing.
        EXPECT_EQ(ReadN(tty.get(), 7), test::SerialFrame({0xFC, 0x82, 0x07}));
    }
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    struct stat st {};
    // lstat failing shows that zar-sim removed the link when it exited.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    ::rmdir(dir);
}

TEST(ZarSimCli, BadScenarioNamesTheKeyAndFails) {
    char dir[] = "/tmp/zar-sim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/bad.json";
    // "cout" is an unknown key in the first fault. The scenario is refused with exit 1, and the
    // error gives the key's full path.
    std::ofstream(file) << R"({"faults": [{"kind": "busy", "cout": 2}]})";
    Child sim({"--tcp", "0", "--scenario", file});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.Stderr().find("unknown key \"faults[0].cout\""), std::string::npos);
    std::remove(file.c_str());
    ::rmdir(dir);
}

// The port of a "listening tcp 127.0.0.1:PORT" line; 0 when it is not one.
uint16_t TcpPort(const std::string& line) {
    const std::string prefix = "listening tcp 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "not an endpoint line: " << line;
        return 0;
    }
    return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
}

TEST(ZarSimCli, StderrThatNobodyReadsNeverStallsTheBoard) {
    // Passing true starts the child with a stderr pipe that is already full.
    Child sim({"--tcp", "0"}, true);
    const uint16_t port = TcpPort(sim.ReadLine());
    ASSERT_NE(port, 0);
    // Every connection is logged, and junk too, into a pipe that is full.
    for (int i = 0; i < 5; ++i) {
        UniqueFd c = test::ConnectTcp(port);
        EXPECT_EQ(ReadN(c.get(), 13), test::TcpFrame({0xFA})) << "client " << i;
        // Three stray bytes ahead of the frame make zar-sim log junk as well as the connection.
        // The request still gets its 15-byte reply, so writing the log into the full pipe did not
        // stop serving.
        test::WriteAll(c.get(), test::Concat({0x01, 0x02, 0x03}, test::TcpFrame({0x82})));
        EXPECT_EQ(ReadN(c.get(), 15), test::TcpFrame({0xFC, 0x82, 0x07})) << "client " << i;
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

std::string LocalAddress(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return "?";
    }
    // The clients connect over loopback, so only the port tells them apart.
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(ZarSimCli, TakeoverIsLogged) {
    Child sim({"--tcp", "0"});
    const uint16_t port = TcpPort(sim.ReadLine());
    ASSERT_NE(port, 0);
    UniqueFd first = test::ConnectTcp(port);
    EXPECT_EQ(ReadN(first.get(), 13), test::TcpFrame({0xFA}));
    // The second client is also greeted. It takes the board over and the first client is closed.
    UniqueFd second = test::ConnectTcp(port);
    EXPECT_EQ(ReadN(second.get(), 13), test::TcpFrame({0xFA}));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // The log names each client by its local address, which getsockname returns on the test's end
    // of the socket.
    const std::string line = "zar-sim: client " + LocalAddress(first.get()) + " closed: client " +
                             LocalAddress(second.get()) + " takes the board over\n";
    const std::string err = sim.Stderr();
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(ZarSimCli, AFloodOfJunkCostsAFewLogLines) {
    Child sim({"--tcp", "0"});
    const uint16_t port = TcpPort(sim.ReadLine());
    ASSERT_NE(port, 0);
    {
        UniqueFd c = test::ConnectTcp(port);
        EXPECT_EQ(ReadN(c.get(), 13), test::TcpFrame({0xFA}));
        // 400 KB in which every 8 bytes hold two bad frames, then a request.
        Bytes junk;
        // 400 × 1024 = 409600 bytes in 8-byte groups gives 51200 groups of two bad frames each, so
        // 102400 bad frames, the count the summary below must show.
        while (junk.size() < 400 * 1024) {
            test::Append(junk, {0x55, 0x55, 0, 0, 0, 0, 0, 0});
        }
        // Writing on a second thread lets the reply be read while the 400 KB are still going out.
        std::thread writer(
            [&] { test::WriteAll(c.get(), test::Concat(junk, test::TcpFrame({0x82}))); });
        // 30000 ms leaves time for the whole flood to be read before the request.
        EXPECT_EQ(ReadN(c.get(), 15, 30000), test::TcpFrame({0xFC, 0x82, 0x07}));
        ::shutdown(c.get(), SHUT_RDWR);  // ends the writer should the board not read
        writer.join();
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    const std::string err = sim.Stderr();
    size_t lines = 0;
    // Counts the log lines for single bad frames. Between 1 and 50 such lines for 102400 bad
    // frames shows that the logging is limited.
    for (size_t at = err.find("bad tcp frame #"); at != std::string::npos;
         at = err.find("bad tcp frame #", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 50u);
    EXPECT_NE(err.find(" 102400 bad frames"), std::string::npos) << err.substr(0, 2000);
}

TEST(ZarSimCli, WarnsOfAFaultTheTransportCannotApply) {
    char dir[] = "/tmp/zar-sim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/refuse.json";
    // gateway_refuse under --tcp: zar-sim warns, naming the fault, and still serves.
    std::ofstream(file) << R"({"faults": [{"kind": "gateway_refuse", "error": 5}]})";
    Child sim({"--tcp", "0", "--scenario", file});
    EXPECT_NE(TcpPort(sim.ReadLine()), 0);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_NE(sim.Stderr().find("zar-sim: warning: faults[0] (gateway_refuse)"), std::string::npos);
    std::remove(file.c_str());
    ::rmdir(dir);
}

TEST(ZarSimCli, ScenarioThatCannotBeReadWholeFailsWithItsName) {
    char dir[] = "/tmp/zar-sim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string deep = std::string(dir) + "/deep.json";
    // The arrays nest 100000 deep where a number is expected. The run must still end with exit 1
    // and an error that names "dac".
    const size_t depth = 100000;
    std::ofstream(deep) << "{\"dac\": " << std::string(depth, '[') << std::string(depth, ']')
                        << "}";
    struct Case {
        std::string file;
        const char* says;
    } cases[] = {
        {deep, "\"dac\": expected an integer"},
        {"/dev/zero", "larger than"},
    };
    // /dev/zero never ends, so it is refused as larger than a limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Child sim({"--tcp", "0", "--scenario", c.file});
        // 10000 ms leaves time to read the deep file.
        EXPECT_EQ(sim.Wait(10000), 1);
        const std::string err = sim.Stderr();
        // Each error starts with "zar-sim: scenario: " followed by the file name.
        EXPECT_EQ(err.rfind("zar-sim: scenario: " + c.file + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    std::remove(deep.c_str());
    ::rmdir(dir);
}

TEST(ZarSimCli, HelpNamesTheScenarioArgumentAFile) {
    Child sim({"--help"});
    EXPECT_EQ(sim.Wait(), 0);
    const std::string help = sim.Stdout();
    EXPECT_NE(help.find("--scenario FILE "), std::string::npos) << help;
    EXPECT_EQ(help.find("TEXT"), std::string::npos) << help;
}

TEST(ZarSimCli, UsageErrorsExitWithoutServing) {
    // A scenario file that does not exist counts as a usage error with exit 2, unlike a scenario
    // that is read and then rejected, which exits with 1. The other cases are no arguments, two
    // transports at once, --address without --pty, an address of 70000, a port that is not a
    // number and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--tcp", "0", "--pty"},
        {"--tcp", "0", "--gateway", "0"},
        {"--tcp", "0", "--address", "1"},
        {"--pty", "--address", "70000"},
        {"--tcp", "port"},
        {"--tcp", "0", "--scenario", "/nonexistent/scenario.json"},
        {"--tcp", "0", "--bogus"},
        {"--pty", "--gateway", "0"},
    };
    for (const auto& args : cases) {
        Child sim(args);
        EXPECT_EQ(sim.Wait(), 2) << "args: " << ::testing::PrintToString(args);
        const std::string err = sim.Stderr();
        EXPECT_EQ(err.rfind("zar-sim: ", 0), 0u)
            << "args: " << ::testing::PrintToString(args) << " gave: " << err;
    }
}

}  // namespace
}  // namespace veltro::sim
