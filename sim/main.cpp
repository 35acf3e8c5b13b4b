// zar-sim: simulated ZAR boards on plain TCP, behind a gateway, or on a
// pseudo-terminal serial line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/board.h"
#include "sim/log.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"

namespace {

using namespace veltro::sim;

// The endpoint line is what scripts wait for: flush it at once.
void PrintLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A usage error: the message goes to stderr and zar-sim exits 2.
struct UsageError {
    std::string message;
};

// Accepts only 0 to max, so the cast below cannot wrap, since callers pass at most 0xFFFF; any
// text ParseIntegerText rejects gives the same usage error.
uint16_t ParseNumber(const std::string& text, int64_t max, const std::string& what) {
    const std::optional<int64_t> n = ParseIntegerText(text);
    if (!n || *n < 0 || *n > max) {
        throw UsageError{what + ": expected a number 0-" + std::to_string(max) + ", got \"" + text +
                         "\""};
    }
    return static_cast<uint16_t>(*n);
}

// One board's place: a listener of its own on TCP and the gateway, an
// address (a seat) on a line.
struct Slot {
    // The number a control line names the board by.
    uint16_t key = 0;  // its index, or its address on an addressed line
    Server* server = nullptr;
    // Which of the server's boards this is: its place in the address list on the serial line, 0
    // where each board has a listener of its own.
    size_t seat = 0;
    // Kept so that an insert builds the new board from this scenario, with only its id changed.
    Scenario scenario;  // what a board put in here is made of
    // Whether the seat has a board; remove and insert check it, so neither is accepted twice in a
    // row.
    bool in = true;
};

// The identifier of a scenario's board, where the tester reads it.
uint16_t IdOf(const Scenario& scenario) {
    // Takes the id as the scenario's Ccb_ID status value, narrowed to 16 bits.
    return static_cast<uint16_t>(scenario.ccbStatus.Get("Ccb_ID"));
}

// Takes boards out and puts new ones in, on lines such as "remove 2" or
// "insert 2 1300" from the control input.
class Station {
  public:
    // Seeds used_ with the starting boards' ids so that NextUnusedId hands out none of them.
    explicit Station(std::vector<Slot>& slots) : slots_(slots) {
        for (const Slot& slot : slots_) {
            used_.insert(IdOf(slot.scenario));
        }
    }

    // A blank line is ignored; anything else that is not a valid command is logged and changes
    // nothing, with echoed text cut to 40 bytes.
    void Command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        std::string which;
        std::string id;
        std::string extra;
        in >> verb >> which >> id >> extra;
        if (verb.empty()) {
            return;
        }
        const bool insert = verb == "insert";
        // Remove takes exactly one number and insert one or two; a fourth word is refused for
        // both.
        if ((verb != "remove" && !insert) || which.empty() || !extra.empty() ||
            (!insert && !id.empty())) {
            Log("control: expected \"remove N\" or \"insert N [ID]\", got \"" + line.substr(0, 40) +
                "\"");
            return;
        }
        // A number that fails to parse matches no slot and is reported as no board.
        const std::optional<int64_t> key = ParseIntegerText(which);
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            if (key && *key == s.key) {
                slot = &s;
            }
        }
        if (slot == nullptr) {
            Log("control: no board " + which.substr(0, 40));
            return;
        }
        const std::string name = "board " + std::to_string(slot->key);
        if (!insert) {
            if (!slot->in) {
                Log("control: " + name + " is out already");
                return;
            }
            slot->in = false;
            // The server is given no board for this seat, while the Board object stays alive in
            // main's first list or in boards_.
            slot->server->SetBoard(slot->seat, nullptr);
            Log(name + " taken out");
            return;
        }
        if (slot->in) {
            Log("control: " + name + " is in; remove it first");
            return;
        }
        // An explicit id must fit 0-16383, and an id already in use may be given again; without
        // one, the next unused id is taken.
        uint16_t newId = 0;
        if (!id.empty()) {
            const std::optional<int64_t> n = ParseIntegerText(id);
            if (!n || *n < 0 || *n > 0x3FFF) {
                Log("control: expected a board id 0-16383, got \"" + id.substr(0, 40) + "\"");
                return;
            }
            newId = static_cast<uint16_t>(*n);
        } else {
            newId = NextUnusedId();
        }
        used_.insert(newId);
        // The copy gets the new id, so the slot's own scenario keeps its original id for the next
        // insert.
        Scenario scenario = slot->scenario;
        scenario.SetBoardId(newId);
        auto board = std::make_shared<Board>(std::move(scenario));
        // Kept here so that its stats still count at exit even after it is removed again.
        boards_.push_back(board);
        slot->in = true;
        slot->server->SetBoard(slot->seat, std::move(board));
        Log(name + " put in, id " + std::to_string(newId));
    }

    // Boards put in since the start (their counts go into the last line).
    const std::vector<std::shared_ptr<Board>>& boards() const { return boards_; }

  private:
    // Above every identifier used so far; from 0 again past the top.
    uint16_t NextUnusedId() const {
        // Needs used_ to be non-empty, which the constructor ensures because main never builds an
        // empty slot list. With ids {1300, 1301} this returns 1302. Once 16383 is used it scans up
        // from 0 for a gap, so {0, 1, 16383} gives 2, and if every id is used it returns 16383.
        const uint16_t top = *used_.rbegin();
        if (top < 0x3FFF) {
            return static_cast<uint16_t>(top + 1);
        }
        uint16_t id = 0;
        while (used_.count(id) != 0 && id < 0x3FFF) {
            ++id;
        }
        return id;
    }

    std::vector<Slot>& slots_;
    std::set<uint16_t> used_;
    std::vector<std::shared_ptr<Board>> boards_;
};

// The control input: a FIFO zar-sim makes (and removes), or stdin for "-".
class Control {
  public:
    // An empty path opens nothing, so fd() is negative and main never polls a control input.
    explicit Control(const std::string& path) : path_(path) {
        if (path.empty()) {
            return;
        }
        if (path == "-") {
            // A duplicate, so the descriptor this object holds is never STDIN_FILENO itself.
            fd_.Reset(::dup(STDIN_FILENO));
            return;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link at the path is refused like any other
        // non-FIFO.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISFIFO(st.st_mode)) {
                throw UsageError{"--control: " + path + " exists and is not a FIFO"};
            }
        } else if (::mkfifo(path.c_str(), 0600) == 0) {
            // Only a FIFO made here is removed by the destructor; an existing one is left in
            // place.
            made_ = true;
        } else {
            throw UsageError{"--control: cannot make the FIFO " + path + ": " +
                             std::strerror(errno)};
        }
        // The read end comes first and does not block: a non-blocking open of the write end fails
        // while no reader exists, and a blocking open of the read end would wait for a writer.
        fd_.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // A writer of our own: the FIFO never reads as ended between writers.
        keepOpen_.Reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd_.valid() || !keepOpen_.valid()) {
            throw UsageError{"--control: cannot open " + path + ": " + std::strerror(errno)};
        }
    }
    ~Control() {
        if (made_) {
            ::unlink(path_.c_str());
        }
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    int fd() const { return fd_.get(); }

    // Reads what is there; each whole line goes to `station`. False at the end of stdin.
    bool Read(Station& station) {
        char chunk[512];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        // A FIFO read never returns 0 while keepOpen_ is open, so this branch ends stdin at its
        // end or any input on a real error; the descriptor is then dropped and main stops polling
        // it.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            fd_.Reset();
            return false;
        }
        // A would-block or interrupted read adds nothing and returns true, so the next poll tries
        // again.
        pending_.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        size_t newline = 0;
        // Complete lines are handled in arrival order; an unterminated tail waits in pending_ for
        // more bytes.
        while ((newline = pending_.find('\n')) != std::string::npos) {
            station.Command(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
        }
        // A command is a few words: a longer line is nobody's command.
        if (pending_.size() > 256) {
            Log("control: a line of over 256 bytes ignored");
            pending_.clear();
        }
        return true;
    }

  private:
    std::string path_;
    bool made_ = false;
    UniqueFd fd_;
    UniqueFd keepOpen_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zar-sim: simulated ZAR boards"};
    std::string tcp;
    std::string gateway;
    std::string ptyLink;
    std::string address;
    std::string addresses;
    int boardCount = 1;
    std::string scenarioPath;
    std::vector<std::string> scenarioFor;
    std::string controlPath;
    auto* tcpOpt = app.add_option("--tcp", tcp, "serve plain TCP (12-byte frames) on [HOST:]PORT")
                       ->type_name("[HOST:]PORT");
    auto* gwOpt = app.add_option("--gateway", gateway,
                                 "play the gateway and the board behind it on [HOST:]PORT")
                      ->type_name("[HOST:]PORT");
    // --pty may be given with no value, which leaves ptyLink empty.
    auto* ptyOpt = app.add_option("--pty", ptyLink,
                                  "serve a serial line on a new pseudo-terminal; LINK names an "
                                  "optional symbolic link to it")
                       ->expected(0, 1)
                       ->type_name("[LINK]");
    auto* addrOpt = app.add_option("--address", address,
                                   "addressed line: answer only frames sent to board N (0-65535)")
                        ->type_name("N");
    auto* addrsOpt =
        app.add_option("--addresses", addresses,
                       "addressed line with several boards, one for each address (5,6,7)")
            ->type_name("N,N,...");
    auto* boardsOpt = app.add_option("--boards", boardCount,
                                     "with --tcp or --gateway: N boards, each on a listener of "
                                     "its own (on PORT, PORT+1, ... unless PORT is 0)")
                          ->check(CLI::Range(1, 256).description(""))
                          ->type_name("N");
    // The validator's own description would show as "TEXT:FILE".
    app.add_option("--scenario", scenarioPath,
                   "JSON file with readings and faults, for every board")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("FILE");
    app.add_option("--scenario-for", scenarioFor,
                   "the scenario of one board, by its index (TCP, gateway) or its address")
        ->type_name("N=FILE");
    app.add_option("--control", controlPath,
                   "read \"remove N\" and \"insert N [ID]\" lines from the FIFO PATH (made if "
                   "missing), or from stdin for -")
        ->type_name("PATH");
    // One transport at most; addresses only on the serial line and in only one of the two forms;
    // --boards only where each board gets a listener.
    tcpOpt->excludes(gwOpt)->excludes(ptyOpt);
    gwOpt->excludes(ptyOpt);
    addrOpt->needs(ptyOpt);
    addrsOpt->needs(ptyOpt)->excludes(addrOpt);
    boardsOpt->excludes(ptyOpt);
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
        return "zar-sim: " + CLI::FailureMessage::simple(parser, e);
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own exit codes (105, 108, ...) would tell a script nothing
        // stable: help is 0, every other usage error 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    ServerOptions options;
    // The boards' keys: index on TCP and the gateway, address on an addressed line.
    std::vector<uint16_t> keys;
    std::map<uint16_t, std::string> scenarioOf;
    // Built inside the try below so that a bad --control path is a usage error with exit 2.
    std::optional<Control> control;
    try {
        std::string why;
        if (*tcpOpt) {
            options.kind = TransportKind::Tcp;
            why = ParseHostPort(tcp, options.host, options.port);
        } else if (*gwOpt) {
            options.kind = TransportKind::Gateway;
            why = ParseHostPort(gateway, options.host, options.port);
        } else if (*ptyOpt) {
            options.kind = TransportKind::Pty;
            options.ptyLink = ptyLink;
        } else {
            // No transport was chosen: a message, the help text and exit 2.
            std::cerr << "zar-sim: choose one of --tcp, --gateway, --pty\n" << app.help();
            return 2;
        }
        if (!why.empty()) {
            throw UsageError{why};
        }
        // A single address is the only key; options.addresses stays unset, unlike with
        // --addresses.
        if (*addrOpt) {
            const std::optional<int64_t> n = ParseIntegerText(address);
            if (!n || *n < 0 || *n > 0xFFFF) {
                throw UsageError{"--address: expected a board number 0-65535, got \"" + address +
                                 "\""};
            }
            options.address = static_cast<uint16_t>(*n);
            keys.push_back(*options.address);
        } else if (*addrsOpt) {
            std::istringstream list(addresses);
            std::string item;
            // Each comma-separated item must parse on its own, and a repeated address is refused;
            // an empty option gives no items and the error below.
            while (std::getline(list, item, ',')) {
                const uint16_t a = ParseNumber(item, 0xFFFF, "--addresses");
                for (const uint16_t k : keys) {
                    if (k == a) {
                        throw UsageError{"--addresses: address " + item + " given twice"};
                    }
                }
                keys.push_back(a);
            }
            if (keys.empty()) {
                throw UsageError{"--addresses: expected addresses such as 5,6,7"};
            }
            options.addresses = keys;
        } else {
            // Keys 0..N-1. With PORT 8000 and --boards 3 the listeners take 8000, 8001 and 8002;
            // PORT 65534 with 3 boards would need 65536 and is refused, while port 0 lets each
            // listener pick its own.
            for (int i = 0; i < boardCount; ++i) {
                keys.push_back(static_cast<uint16_t>(i));
            }
            if (options.port != 0 && options.port + boardCount - 1 > 0xFFFF) {
                throw UsageError{"--boards: " + std::to_string(boardCount) + " ports from " +
                                 std::to_string(options.port) + " go past 65535"};
            }
        }
        for (const std::string& item : scenarioFor) {
            const size_t eq = item.find('=');
            // Refuses a missing '=' and an empty file name such as "2="; the key must be one of
            // the boards chosen above.
            if (eq == std::string::npos || eq + 1 == item.size()) {
                throw UsageError{"--scenario-for: expected N=FILE, got \"" + item + "\""};
            }
            const uint16_t key = ParseNumber(item.substr(0, eq), 0xFFFF, "--scenario-for");
            bool known = false;
            for (const uint16_t k : keys) {
                known = known || k == key;
            }
            if (!known) {
                throw UsageError{
                    "--scenario-for " + item + ": no board " + item.substr(0, eq) +
                    (options.kind == TransportKind::Pty && !keys.empty() && (*addrOpt || *addrsOpt)
                         ? " on this line"
                         : " (boards 0-" + std::to_string(keys.size() - 1) + ")")};
            }
            const std::string file = item.substr(eq + 1);
            struct stat st {};
            // Only existence is checked here, with directories refused; the file is read when the
            // boards are built.
            if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                throw UsageError{"--scenario-for " + item + ": no such file: " + file};
            }
            // Two entries for one board are refused even when they name the same file.
            if (!scenarioOf.emplace(key, file).second) {
                throw UsageError{"--scenario-for: board " + item.substr(0, eq) + " given twice"};
            }
        }
        control.emplace(controlPath);
    } catch (const UsageError& e) {
        std::cerr << "zar-sim: " << e.message << "\n";
        return 2;
    }
    options.onEndpoint = PrintLine;

    int code = 0;
    try {
        StopSource stop;
        std::vector<Slot> slots;
        std::vector<std::shared_ptr<Board>> first;
        // Each board takes its --scenario-for file if one is given, else the shared --scenario,
        // else a default scenario; ids run up from kDefaultBoardId by index, so the third board is
        // given kDefaultBoardId + 2.
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto found = scenarioOf.find(keys[i]);
            const std::string& path = found != scenarioOf.end() ? found->second : scenarioPath;
            const auto id = static_cast<uint16_t>(kDefaultBoardId + i);
            Slot slot;
            slot.key = keys[i];
            // On the serial line one server holds every board and the seat picks among them;
            // elsewhere each server has a single board at seat 0.
            slot.seat = options.kind == TransportKind::Pty ? i : 0;
            if (path.empty()) {
                slot.scenario.SetBoardId(id);
            } else {
                slot.scenario = LoadScenarioFile(path, id);
            }
            // first keeps the starting boards alive to the end so that their counts can be summed
            // after the servers stop.
            first.push_back(std::make_shared<Board>(slot.scenario));
            slots.push_back(std::move(slot));
        }
        std::vector<std::unique_ptr<Server>> servers;
        if (options.kind == TransportKind::Pty) {
            servers.push_back(std::make_unique<Server>(first, options, stop));
            for (Slot& slot : slots) {
                slot.server = servers.back().get();
            }
        } else {
            for (size_t i = 0; i < slots.size(); ++i) {
                // Each listener gets its own copy of the options: port 0 stays 0 so that each one
                // picks a free port, and log lines carry "board i: " only when there are several.
                ServerOptions own = options;
                if (options.port != 0) {
                    own.port = static_cast<uint16_t>(options.port + i);
                }
                if (slots.size() > 1) {
                    own.logPrefix = "board " + std::to_string(i) + ": ";
                }
                servers.push_back(std::make_unique<Server>(
                    std::vector<std::shared_ptr<Board>>{first[i]}, own, stop));
                slots[i].server = servers.back().get();
            }
        }
        InstallStopSignals(stop);
        // All endpoint lines, one per server in key order, are out before any server thread
        // starts.
        for (const auto& server : servers) {
            PrintLine(server->endpoint());
        }

        std::mutex failureMutex;
        std::string failure;
        // Every server stops and is joined however this scope ends.
        struct Joined {
            StopSource& stop;
            std::vector<std::thread> threads;
            ~Joined() {
                stop.Stop();
                for (std::thread& t : threads) {
                    t.join();
                }
            }
        } running{stop, {}};
        std::vector<std::thread>& threads = running.threads;
        for (const auto& server : servers) {
            // A server that throws records its message, the last one wins, and stops the other
            // servers and the control loop through the shared StopSource.
            threads.emplace_back([&, s = server.get()] {
                try {
                    s->Run();
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    failure = e.what();
                    stop.Stop();
                }
            });
        }
        Station station(slots);
        // Without a control input, the second poll entry gets fd -1, which poll ignores.
        bool reading = control->fd() >= 0;
        while (!stop.stopped()) {
            pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {reading ? control->fd() : -1, POLLIN, 0}};
            ::poll(fds, 2, 1000);
            // POLLHUP counts too, so an ended stdin is read, returns false, and is no longer
            // polled.
            if (reading && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                reading = control->Read(station);
            }
        }
        // Joined here so that failure and the counters are read only after every server has
        // finished; the list is then emptied so that Joined's destructor does not join them a
        // second time.
        for (std::thread& t : threads) {
            t.join();
        }
        threads.clear();
        // A server's failure becomes exit code 1 through the catch below, and no closing summary
        // is logged.
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
        uint64_t clients = 0;
        uint64_t badFrames = 0;
        uint64_t malformed = 0;
        for (const auto& server : servers) {
            clients += server->clientsServed();
            badFrames += server->badFrames();
        }
        // Both the starting boards and every board inserted since are counted, including those
        // taken out again, because both lists keep them alive.
        for (const auto& board : first) {
            malformed += board->stats().malformed;
        }
        for (const auto& board : station.boards()) {
            malformed += board->stats().malformed;
        }
        // Through the log: a stderr that nobody reads must not hold up the exit.
        Log("stopped; " + std::to_string(clients) + " clients served, " +
            std::to_string(badFrames) + " bad frames, " + std::to_string(malformed) +
            " malformed commands");
    } catch (const std::exception& e) {
        // Exit 1 for failures at run time, as against 2 for usage errors.
        std::cerr << "zar-sim: " << e.what() << std::endl;
        code = 1;
    }
    return code;
}
