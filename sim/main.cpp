// zar-sim: a simulated ZAR board on plain TCP, behind a gateway, or on a
// pseudo-terminal serial line.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/board.h"
#include "sim/log.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"

namespace {

// The endpoint line is what scripts wait for: flush it at once.
void PrintLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltro::sim;

    CLI::App app{"zar-sim: a simulated ZAR board"};
    std::string tcp;
    std::string gateway;
    std::string ptyLink;
    std::string address;
    std::string scenarioPath;
    auto* tcpOpt = app.add_option("--tcp", tcp, "serve plain TCP (12-byte frames) on [HOST:]PORT")
                       ->type_name("[HOST:]PORT");
    auto* gwOpt = app.add_option("--gateway", gateway,
                                 "play the gateway and the board behind it on [HOST:]PORT")
                      ->type_name("[HOST:]PORT");
    auto* ptyOpt = app.add_option("--pty", ptyLink,
                                  "serve a serial line on a new pseudo-terminal; LINK names an "
                                  "optional symbolic link to it")
                       ->expected(0, 1)
                       ->type_name("[LINK]");
    auto* addrOpt = app.add_option("--address", address,
                                   "addressed line: answer only frames sent to board N (0-65535)")
                        ->type_name("N");
    // The validator's own description would show as "TEXT:FILE".
    app.add_option("--scenario", scenarioPath, "JSON file with readings and faults")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("FILE");
    tcpOpt->excludes(gwOpt)->excludes(ptyOpt);
    gwOpt->excludes(ptyOpt);
    addrOpt->needs(ptyOpt);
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
        std::cerr << "zar-sim: choose one of --tcp, --gateway, --pty\n" << app.help();
        return 2;
    }
    if (!why.empty()) {
        std::cerr << "zar-sim: " << why << "\n";
        return 2;
    }
    if (*addrOpt) {
        const std::optional<int64_t> n = ParseIntegerText(address);
        if (!n || *n < 0 || *n > 0xFFFF) {
            std::cerr << "zar-sim: --address: expected a board number 0-65535, got \"" << address
                      << "\"\n";
            return 2;
        }
        options.address = static_cast<uint16_t>(*n);
    }
    options.onEndpoint = PrintLine;

    try {
        Scenario scenario = scenarioPath.empty() ? Scenario() : LoadScenarioFile(scenarioPath);
        Board board(std::move(scenario));
        StopSource stop;
        InstallStopSignals(stop);
        Server server(board, options, stop);
        PrintLine(server.endpoint());
        server.Run();
        // Through the log: a stderr that nobody reads must not hold up the exit.
        Log("stopped; " + std::to_string(server.clientsServed()) + " clients served, " +
            std::to_string(server.badFrames()) + " bad frames, " +
            std::to_string(board.stats().malformed) + " malformed commands");
    } catch (const std::exception& e) {
        std::cerr << "zar-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
