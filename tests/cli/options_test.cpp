// veltro-run's command line and how it changes the profile's settings.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace veltro::cli {
namespace {

// Holds everything one ParseCommandLine call leaves behind: the Options on success, the exit code
// it sets (-1 if it sets none), and its stdout and stderr text.
struct Parsed {
    std::optional<Options> options;
    int code = -1;
    std::string out;
    std::string err;
};

// Takes args by value so it can put the program name in as argv[0] first. The name is inserted
// before any c_str pointer is taken, because insert may reallocate; args is not changed again, so
// the pointers stay valid through the call.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "veltro-run");
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out, err;
    Parsed p;
    p.options = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err, p.code);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Each case must end with no Options, exit code 2 and stderr starting with the program's name. The
// cases cover numbers out of range, unknown names, empty or blank text, --list-ports with an
// output file, run options given to history, yield or show, a malformed or impossible calendar
// day, and a subcommand with too few or too many words.
TEST(CommandLine, UsageErrorsExitTwoWithOneMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--kind", "com2"},
        {"--parity", "x"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "80a"},
        {"--timeout", "0"},
        {"--timeout", "3600001"},
        {"--idccb", "65536"},
        {"--idccb", "-1"},
        {"--baud", "0"},
        {"--tests", ""},
        {"--tests", "adc,pwm"},
        {"--wait", "-1"},
        {"--no-such-option"},
        {"stray"},
        {"--host", " "},
        {"--device", ""},
        {"--list-ports", "--report", "r.txt"},
        {"--list-ports", "--csv", "r.csv"},
        {"--db", ""},
        // The questions to the history take nothing that belongs to a run.
        {"history", "--kind", "tcp"},
        {"--report", "r", "history"},
        {"yield", "--json", "y.json"},
        {"history", "--since", "2026-02-30"},
        {"yield", "--since", "yesterday"},
        {"history", "--board", "-1"},
        {"history", "--board", "x"},
        {"show"},
        {"show", "a", "b"},
        {"yield", "--failed"},
        {"history", "yield"},
    };
    for (const auto& args : cases) {
        const Parsed p = Parse(args);
        EXPECT_FALSE(p.options.has_value()) << args[0];
        EXPECT_EQ(p.code, 2) << args[0];
        EXPECT_EQ(p.err.rfind("veltro-run: ", 0), 0u) << args[0] << ": " << p.err;
    }
}

// Integer options refuse an exponent such as 1e3 as not a whole number. --wait, a number of
// seconds, refuses only nan and inf as non-numbers. A value out of range is echoed without quotes;
// text that is not a number is echoed in quotes.
TEST(CommandLine, NumbersAreRefusedInTheSameWordsWhateverTheOption) {
    const struct {
        std::vector<std::string> args;
        std::string err;  // the whole first line
    } cases[] = {
        {{"--timeout", "1e3"},
         "veltro-run: --timeout: \"1e3\" is not a whole number: give one from 1 to 3600000"},
        {{"history", "--board", "1e3"},
         "veltro-run: --board: \"1e3\" is not a whole number: give one from 0 to 2147483647"},
        {{"history", "--board", "-1"},
         "veltro-run: --board: -1 is out of range: give a whole number from 0 to 2147483647"},
        {{"history", "--board", "99999999999"},
         "veltro-run: --board: 99999999999 is out of range: give a whole number from 0 to "
         "2147483647"},
        {{"--port", "80a"},
         "veltro-run: --port: \"80a\" is not a whole number: give one from 1 "
         "to 65535"},
        {{"--idccb", "65536"},
         "veltro-run: --idccb: 65536 is out of range: give a whole number from 0 to 65535"},
        {{"--baud", "4000000001"},
         "veltro-run: --baud: 4000000001 is out of range: give a whole number from 1 to "
         "4000000000"},
        {{"--wait", "nan"},
         "veltro-run: --wait: \"nan\" is not a number of seconds: give one from 0 to 86400"},
        {{"--wait", "inf"},
         "veltro-run: --wait: \"inf\" is not a number of seconds: give one from 0 to 86400"},
        {{"--wait", "-1"},
         "veltro-run: --wait: -1 is out of range: give a number of seconds from 0 to 86400"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.args);
        EXPECT_FALSE(p.options.has_value()) << c.err;
        EXPECT_EQ(p.code, 2) << c.err;
        // Only the first line of stderr is compared, so anything printed after it is left free.
        EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.err);
    }
    // The same options take their numbers as before.
    const Parsed p = Parse({"--timeout", "1000", "--wait", "1e3", "--baud", "4000000000"});
    ASSERT_TRUE(p.options.has_value()) << p.err;
    EXPECT_EQ(p.options->timeoutMs, 1000);
    EXPECT_EQ(p.options->waitSeconds, 1000.0);
    EXPECT_EQ(p.options->baud, 4000000000u);
    // 2147483647, the top of --board's range, is still accepted.
    const Parsed h = Parse({"history", "--board", "2147483647"});
    ASSERT_TRUE(h.options.has_value()) << h.err;
    EXPECT_EQ(h.options->board, 2147483647);
}

TEST(CommandLine, HelpShowsEveryOptionWithAnExample) {
    const Parsed p = Parse({"--help"});
    ASSERT_FALSE(p.options.has_value());
    EXPECT_EQ(p.code, 0);
    const std::vector<std::string> options = {
        "--profile",       "--kind",       "--parity", "--host",        "--port",
        "--timeout",       "--device",     "--baud",   "--idccb",       "--tests",
        "--save-settings", "--list-ports", "--wait",   "--interactive", "--quiet",
        "--report",        "--json",       "--csv",    "--db",          "--operator"};
    // An option's section runs from its "  --name " entry up to the next listed option's entry, or
    // to the end of the text for the last one. That section must hold an example starting "(e.g.
    // --name".
    for (size_t i = 0; i < options.size(); ++i) {
        const size_t at = p.out.find("  " + options[i] + " ");
        ASSERT_NE(at, std::string::npos) << options[i];
        const size_t next =
            i + 1 < options.size() ? p.out.find("  " + options[i + 1] + " ") : p.out.size();
        EXPECT_NE(p.out.substr(at, next - at).find("(e.g. " + options[i]), std::string::npos)
            << p.out.substr(at, next - at);
    }
    // The TCP port is not the serial device: the help says which is which.
    EXPECT_NE(p.out.find("the serial device is --device"), std::string::npos);
    EXPECT_NE(p.out.find("Exit codes:"), std::string::npos);
    // Pwr alone on a board that has just started cannot pass.
    EXPECT_NE(p.out.find("Pwr needs\n"), std::string::npos);
    EXPECT_NE(p.out.find("the board's program running, which Comm starts"), std::string::npos);
    // The history's subcommands, each with an example.
    for (const char* example : {"\n  veltro-run history --board 1234 --failed ",
                                "\n  veltro-run show 3f2a9c1e ", "\n  veltro-run yield --since "}) {
        EXPECT_NE(p.out.find(example), std::string::npos) << example;
    }
    // Besides their examples, the three subcommands each have their own entry, indented by two
    // spaces.
    for (const char* sub : {"\n  history ", "\n  show ", "\n  yield "}) {
        EXPECT_NE(p.out.find(sub), std::string::npos) << sub;
    }
}

// Each subcommand answers --help with exit 0 and no Options. It shows a usage line for itself and
// says the store comes from --db, else from VELTRO_DB.
TEST(CommandLine, SubcommandHelpShowsItsOptionsAndWhereTheStoreIs) {
    for (const char* sub : {"history", "show", "yield"}) {
        const Parsed p = Parse({sub, "--help"});
        EXPECT_FALSE(p.options.has_value());
        EXPECT_EQ(p.code, 0);
        EXPECT_NE(p.out.find(std::string("\n  veltro-run ") + sub + " "), std::string::npos)
            << p.out;
        EXPECT_NE(p.out.find("--db PATH, else $VELTRO_DB"), std::string::npos) << p.out;
    }
}

// A day alone gives its midnight as UTC milliseconds. "T10:30Z" adds 10 h 30 min = 37800000 ms,
// and ":15" more makes 37815000 ms. --db may come before or after the subcommand. With no
// subcommand the command is kRun and the history fields stay empty.
TEST(CommandLine, HistoryQuestionsReachTheOptions) {
    const struct {
        std::vector<std::string> args;
        Command command;
        std::optional<int> board;
        std::optional<int64_t> sinceMs;
        bool failed;
        std::string runId;
        std::optional<std::string> db;
    } cases[] = {
        {{"history"}, Command::kHistory, std::nullopt, std::nullopt, false, "", std::nullopt},
        {{"history", "--board", "1234", "--since", "2026-12-01", "--failed"},
         Command::kHistory,
         1234,
         int64_t{1796083200000},
         true,
         "",
         std::nullopt},
        {{"--db", "h.db", "history", "--since", "2026-12-01T10:30Z"},
         Command::kHistory,
         std::nullopt,
         int64_t{1796083200000 + 37800000},
         false,
         "",
         "h.db"},
        {{"show", "3f2a9c1e", "--db", "h.db"},
         Command::kShow,
         std::nullopt,
         std::nullopt,
         false,
         "3f2a9c1e",
         "h.db"},
        {{"yield", "--since", "2026-12-01T10:30:15Z"},
         Command::kYield,
         std::nullopt,
         int64_t{1796083200000 + 37815000},
         false,
         "",
         std::nullopt},
        {{"--kind", "tcp"}, Command::kRun, std::nullopt, std::nullopt, false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.args);
        ASSERT_TRUE(p.options.has_value()) << c.args[0] << ": " << p.err;
        const Options& o = *p.options;
        EXPECT_EQ(o.command, c.command) << c.args[0];
        EXPECT_EQ(o.board, c.board) << c.args[0];
        EXPECT_EQ(o.sinceMs, c.sinceMs) << c.args[0];
        EXPECT_EQ(o.failedOnly, c.failed) << c.args[0];
        EXPECT_EQ(o.runId, c.runId) << c.args[0];
        EXPECT_EQ(o.dbPath, c.db) << c.args[0];
    }
}

// --version prints a line that starts with the program's name, exits 0 and returns no Options.
TEST(CommandLine, VersionExitsZero) {
    const Parsed p = Parse({"--version"});
    EXPECT_FALSE(p.options.has_value());
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out.rfind("veltro-run ", 0), 0u) << p.out;
}

// Sets every run option at once. The kind is matched without regard to case (GateWay gives
// kPortTcpM5), and the parity letter is lowered, so E becomes 'e'.
TEST(CommandLine, ValuesReachTheOptions) {
    const Parsed p =
        Parse({"--kind",          "GateWay", "--parity",  "E",     "--host",   "10.1.2.3",
               "--port",          "4000",    "--timeout", "250",   "--device", "COM3:",
               "--baud",          "115200",  "--idccb",   "65535", "--wait",   "2.5",
               "--report",        "r",       "--json",    "j",     "--quiet",  "--interactive",
               "--save-settings", "--csv",   "c.csv",     "--db",  "h.db",     "--operator",
               "Anna K"});
    ASSERT_TRUE(p.options.has_value()) << p.err;
    const Options& o = *p.options;
    EXPECT_EQ(o.kind, kPortTcpM5);
    EXPECT_EQ(o.parity, 'e');
    EXPECT_EQ(o.host, "10.1.2.3");
    EXPECT_EQ(o.port, 4000);
    EXPECT_EQ(o.timeoutMs, 250);
    EXPECT_EQ(o.device, "COM3:");
    EXPECT_EQ(o.baud, 115200u);
    EXPECT_EQ(o.idccb, 65535);
    EXPECT_EQ(o.waitSeconds, 2.5);
    EXPECT_EQ(o.reportPath, "r");
    EXPECT_EQ(o.jsonPath, "j");
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.interactive);
    EXPECT_TRUE(o.saveSettings);
    // --tests was not given, so all five tests stay selected.
    EXPECT_EQ(o.tests, (Selection{1, 1, 1, 1, 1}));
    EXPECT_EQ(o.csvPath, "c.csv");
    EXPECT_EQ(o.dbPath, "h.db");
    EXPECT_EQ(o.operatorName, "Anna K");
    EXPECT_EQ(o.command, Command::kRun);
}

// The first case shows the field order of Selection: comm, pwr, adc, bus, ttcrx. Names ignore case
// and surrounding spaces, a repeated name is harmless, ADC/DAC names the adc test, and all selects
// every test.
TEST(TestList, NamesInAnyOrderAndCase) {
    const struct {
        const char* text;
        Selection expected;
    } cases[] = {
        {"comm,pwr,adc,bus,ttcrx", {1, 1, 1, 1, 1}},
        {"TTCrx,ADC/DAC", {0, 0, 1, 0, 1}},
        {" bus , comm ", {1, 0, 0, 1, 0}},
        {"pwr,pwr", {0, 1, 0, 0, 0}},
        {"all", {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        Selection s{};
        // An empty return means the whole list was accepted.
        EXPECT_EQ(ParseTestList(c.text, s), "") << c.text;
        EXPECT_EQ(s, c.expected) << c.text;
    }
    // A refused list returns a message and leaves the selection as it was, so a bad --tests cannot
    // half-change it. dac alone is not a name, and "," holds only empty names.
    Selection untouched{1, 0, 1, 0, 1};
    EXPECT_NE(ParseTestList("adc,dac", untouched), "");
    EXPECT_EQ(untouched, (Selection{1, 0, 1, 0, 1}));
    EXPECT_NE(ParseTestList(",", untouched), "");
}

// The kind sets the parity: 'n' for primary, 'd' for secondary, tcp and gateway. An explicit
// parity wins over the kind's. With neither given, the profile's letter stays, even 'A'.
TEST(Overrides, KindSetsParityAsTheSettingsDialogDoes) {
    const struct {
        const char* name;
        std::optional<int> kind;
        std::optional<char> parity;
        char profileParity;
        char expected;
    } cases[] = {
        // Addressing follows parity: primary over a profile holding 'd' must
        // send no address frames.
        {"primary over d", kPortPrimary, std::nullopt, 'd', 'n'},
        {"secondary over n", kPortSecondary, std::nullopt, 'n', 'd'},
        {"tcp over n", kPortTcp, std::nullopt, 'n', 'd'},
        {"gateway over e", kPortTcpM5, std::nullopt, 'e', 'd'},
        {"parity wins over kind", kPortPrimary, 'd', 'n', 'd'},
        {"parity alone", std::nullopt, 'o', 'd', 'o'},
        {"nothing given", std::nullopt, std::nullopt, 'A', 'A'},
    };
    for (const auto& c : cases) {
        PortConfig config;
        config.Parity = c.profileParity;
        Options o;
        o.kind = c.kind;
        o.parity = c.parity;
        ApplyOverrides(o, config);
        EXPECT_EQ(config.Parity, c.expected) << c.name;
        // PortKind is checked only when a kind was given; otherwise the profile's kind stays.
        if (c.kind) {
            EXPECT_EQ(config.PortKind, *c.kind) << c.name;
        }
    }
}

TEST(Overrides, EachValueLandsInItsOwnField) {
    PortConfig config;
    const PortConfig before = config;
    Options o;
    // Options with nothing set leave every config field as it was.
    ApplyOverrides(o, config);
    EXPECT_EQ(config.RemoteHost, before.RemoteHost);
    EXPECT_EQ(config.Port, before.Port);

    // host goes to RemoteHost, port to RemotePort, timeoutMs to TcpTimeout, device to Port, baud
    // to Baud and idccb to IDCCB. Kind and parity, left unset, keep their defaults.
    o.host = "127.0.0.1";
    o.port = 4001;
    o.timeoutMs = 200;
    o.device = "/dev/pts/9";
    o.baud = 9600;
    o.idccb = 7;
    ApplyOverrides(o, config);
    EXPECT_EQ(config.RemoteHost, "127.0.0.1");
    EXPECT_EQ(config.RemotePort, 4001);
    EXPECT_EQ(config.TcpTimeout, 200);
    EXPECT_EQ(config.Port, "/dev/pts/9");
    EXPECT_EQ(config.Baud, 9600u);
    EXPECT_EQ(config.IDCCB, 7);
    EXPECT_EQ(config.PortKind, before.PortKind);
    EXPECT_EQ(config.Parity, before.Parity);
}

// expected must appear in CheckConfig's message, and an empty expected means the config must pass.
// TCP kinds check the port (0 and 70000 fail), the host and a time-out of 1 to 3600000 ms. Serial
// kinds check the device, the baud, the byte size and the stop bits, where 1.5 passes. Neither
// kind checks the other's settings.
TEST(ConfigCheck, NamesTheKeyAndTheOptionOfAValueThatCannotWork) {
    const struct {
        const char* name;
        void (*change)(PortConfig&);
        const char* expected;  // "" = usable
    } cases[] = {
        {"tcp defaults", [](PortConfig& c) { c.PortKind = kPortTcp; }, ""},
        {"serial defaults", [](PortConfig& c) { c.PortKind = kPortSecondary; }, ""},
        {"tcp port 0",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.RemotePort = 0;
         },
         "RemotePort in the profile or give --port"},
        {"gateway port 70000",
         [](PortConfig& c) {
             c.PortKind = kPortTcpM5;
             c.RemotePort = 70000;
         },
         "--port"},
        {"time-out 0",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.TcpTimeout = 0;
         },
         "TCP/IP_Timeout"},
        // --timeout's bounds: 4294967295 in the profile reads as 2147483647 ms.
        {"time-out of 24.8 days",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.TcpTimeout = 2147483647;
         },
         "TCP time-out 2147483647 ms is outside 1-3600000: fix TCP/IP_Timeout in the profile or "
         "give --timeout"},
        {"gateway time-out of an hour and a millisecond",
         [](PortConfig& c) {
             c.PortKind = kPortTcpM5;
             c.TcpTimeout = 3600001;
         },
         "TCP/IP_Timeout"},
        {"gateway time-out of an hour",
         [](PortConfig& c) {
             c.PortKind = kPortTcpM5;
             c.TcpTimeout = 3600000;
         },
         ""},
        {"tcp time-out of 1 ms",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.TcpTimeout = 1;
         },
         ""},
        // A serial run reads no TCP setting.
        {"serial with a time-out of 24.8 days",
         [](PortConfig& c) {
             c.PortKind = kPortSecondary;
             c.TcpTimeout = 2147483647;
         },
         ""},
        {"empty host",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.RemoteHost = "";
         },
         "--host"},
        // A serial setting does not matter to a TCP run.
        {"tcp with baud 0",
         [](PortConfig& c) {
             c.PortKind = kPortTcp;
             c.Baud = 0;
         },
         ""},
        {"baud 0",
         [](PortConfig& c) {
             c.PortKind = kPortPrimary;
             c.Baud = 0;
         },
         "--baud"},
        {"no device",
         [](PortConfig& c) {
             c.PortKind = kPortSecondary;
             c.Port = "";
         },
         "--device"},
        {"byte size 9",
         [](PortConfig& c) {
             c.PortKind = kPortPrimary;
             c.ByteSize = 9;
         },
         "ByteSize"},
        {"stop bits 3",
         [](PortConfig& c) {
             c.PortKind = kPortPrimary;
             c.StopBit = 3.0f;
         },
         "StopBit"},
        {"stop bits 1.5",
         [](PortConfig& c) {
             c.PortKind = kPortPrimary;
             c.StopBit = 1.5f;
         },
         ""},
    };
    for (const auto& c : cases) {
        PortConfig config;
        c.change(config);
        const std::string why = CheckConfig(config);
        // An empty expected string is recognised by its first character being the terminator.
        if (*c.expected == '\0') {
            EXPECT_EQ(why, "") << c.name;
        } else {
            EXPECT_NE(why.find(c.expected), std::string::npos) << c.name << ": " << why;
        }
    }
}

// Serial kinds show their device as the address and TCP kinds show host:port; the kind word is
// independent of the config.
TEST(PortWords, KindAndAddressAsTheSummaryShowsThem) {
    PortConfig config;
    config.RemoteHost = "127.0.0.1";
    config.RemotePort = 4002;
    config.Port = "/dev/ttyUSB0";
    const struct {
        int kind;
        const char* word;
        const char* address;
    } cases[] = {
        {kPortPrimary, "primary", "/dev/ttyUSB0"},
        {kPortSecondary, "secondary", "/dev/ttyUSB0"},
        {kPortTcp, "tcp", "127.0.0.1:4002"},
        {kPortTcpM5, "gateway", "127.0.0.1:4002"},
    };
    for (const auto& c : cases) {
        config.PortKind = c.kind;
        EXPECT_STREQ(KindWord(c.kind), c.word);
        EXPECT_EQ(PortAddress(config), c.address);
    }
    // A number outside the four kinds gives "?" instead of a name.
    EXPECT_STREQ(KindWord(7), "?");
}

}  // namespace
}  // namespace veltro::cli
