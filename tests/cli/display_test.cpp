// The transcript stream, the progress rows, the terminal front end and the
// JSON summary: what veltro-run shows and writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/display.h"
#include "cli/runner.h"
#include "cli/terminal_front_end.h"
#include "platform/message_box.h"
#include "results/json.h"
#include "results/run_record.h"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;

TEST(TranscriptStream, HandsOutEachByteOnceWithLfLineEnds) {
    const struct {
        const char* name;
        std::vector<std::string> snapshots;
        bool wholeLines;
        std::string expected;  // everything handed out, then Rest()
        std::string beforeRest;
    } cases[] = {
        {"growth", {"a\r\n", "a\r\nb\r\n", "a\r\nb\r\nc"}, false, "a\nb\nc", "a\nb\nc"},
        // A CR waits for its LF: no stray CR, no doubled line.
        {"pair split", {"x\r", "x\r\ny\r\n"}, false, "x\ny\n", "x\ny\n"},
        {"lone LF kept",
         {"Vcc:\nNet IN(23)\r\n"},
         false,
         "Vcc:\nNet IN(23)\n",
         "Vcc:\nNet IN(23)\n"},
        {"lone CR kept", {"50%\r60%\r\n"}, false, "50%\r60%\n", "50%\r60%\n"},
        // The panes were emptied for a new run: start again from the top.
        {"reset", {"old\r\n", "", "new\r\n"}, false, "old\nnew\n", "old\nnew\n"},
        {"replaced", {"abc\r\n", "xyz\r\nmore\r\n"}, false, "abc\nxyz\nmore\n", "abc\nxyz\nmore\n"},
        {"whole lines", {"a\r\nb", "a\r\nbc", "a\r\nbc\r\nd"}, true, "a\nbc\nd", "a\nbc\n"},
    };
    for (const auto& c : cases) {
        TranscriptStream stream;
        std::string got;
        for (const std::string& s : c.snapshots) {
            got += stream.Take(s, c.wholeLines);
        }
        // Checked before Rest is called, so a tail that the stream holds back shows up here as a
        // difference from expected. In the "whole lines" case, "a\r\nb" hands out "a\n" and holds
        // "b". "a\r\nbc" hands out nothing, because "bc" has no line end yet. The third snapshot
        // hands out "bc\n" and holds "d".
        EXPECT_EQ(got, c.beforeRest) << c.name;
        got += stream.Rest();
        EXPECT_EQ(got, c.expected) << c.name;
        // A second Rest must be empty, so the held-back tail is handed out only once.
        EXPECT_EQ(stream.Rest(), "") << c.name;
    }
}

// C0 bytes other than CR, LF and TAB become lowercase \xNN, one escape per byte, and so does DEL.
// A two-byte UTF-8 sequence that encodes a C1 control is escaped byte by byte. Other valid UTF-8
// passes unchanged, including C2 A0.
TEST(EscapeControls, ControlBytesBecomeHexAndTextStays) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        // A gateway status text that would clear the screen and set the title.
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f\x08\x0c\x1f", "\\x7f\\x08\\x0c\\x1f"},
        {"CR\rLF\nTAB\tstay", "CR\rLF\nTAB\tstay"},
        // UTF-8 text is no control; a C1 control written in UTF-8 is.
        {"Veltro \xE2\x80\x94 board, \xC3\xA9t\xC3\xA9",
         "Veltro \xE2\x80\x94 board, \xC3\xA9t\xC3\xA9"},
        {"\xC2\x9B"
         "2J",
         "\\xc2\\x9b2J"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The escaped form is streamed on failure, so a case with control bytes can still be told
        // apart in the log.
        EXPECT_EQ(EscapeControls(c.text), c.shown) << c.shown;
    }
}

// The stream escapes each new part of a snapshot as it hands it out. A lead byte C2 at the end of
// one snapshot can only be judged once the next snapshot shows the byte after it.
TEST(TranscriptStream, EscapesControlBytesEvenWhenARefreshSplitsThem) {
    TranscriptStream stream;
    // The escape sequence is complete in this snapshot, so it is handed out at once without
    // waiting for a line end.
    std::string got = stream.Take("Status\x1b[2J", false);
    EXPECT_EQ(got, "Status\\x1b[2J");
    // A C1 control whose second byte comes with the next refresh.
    got += stream.Take("Status\x1b[2J\xC2", false);
    got += stream.Take(
        "Status\x1b[2J\xC2\x9B"
        "0m\r\n",
        false);
    got += stream.Rest();
    // \xc2 must appear escaped next to \x9b. So the lone C2 that ended the second snapshot was not
    // handed out by itself, neither raw nor escaped.
    EXPECT_EQ(got, "Status\\x1b[2J\\xc2\\x9b0m\n");
}

// The name is padded to nine columns. The bar has 20 cells, one '#' per 5 percent, and the percent
// is right-aligned in four columns. A verdict of -1 shows nothing, 0 shows FAIL and 1 shows PASS.
// For example, 90 gives 18 '#' and 2 '.'; 250 and -5 are clamped to 100 and 0.
TEST(ProgressRows, BarPercentAndVerdict) {
    EXPECT_EQ(ProgressView::RowText(0, 0, -1), "Comm     [....................]   0%");
    EXPECT_EQ(ProgressView::RowText(2, 50, -1), "ADC/DAC  [##########..........]  50%");
    EXPECT_EQ(ProgressView::RowText(4, 90, 0), "TTCrx    [##################..]  90%  FAIL");
    EXPECT_EQ(ProgressView::RowText(1, 100, 1), "Pwr      [####################] 100%  PASS");
    EXPECT_EQ(ProgressView::RowText(3, 250, -1), ProgressView::RowText(3, 100, -1));
    EXPECT_EQ(ProgressView::RowText(3, -5, -1), ProgressView::RowText(3, 0, -1));
}

TEST(ProgressRows, PlainOutputIsOneLinePerVerdict) {
    // With false the view is plain. Update, Erase, Draw and SetNotice write nothing, and each
    // Verdict is one line of name and result with no bar.
    ProgressView view(false);
    // Five flags, one per test in index order: Comm, Pwr, ADC/DAC, Bus, TTCrx.
    view.Select({1, 1, 0, 0, 1});
    TestState s;
    s.Progress[0] = 40;
    EXPECT_EQ(view.Update(s), "");
    EXPECT_EQ(view.Verdict(0, true), "Comm     PASS\n");
    EXPECT_EQ(view.Verdict(4, false), "TTCrx    FAIL\n");
    EXPECT_EQ(view.Erase(), "");
    EXPECT_EQ(view.Draw(), "");
    EXPECT_EQ(view.SetNotice("Connecting..."), "");
}

TEST(ProgressRows, LiveRowsRedrawInPlaceForTheSelectedTestsOnly) {
    ProgressView view(true);
    // Only ADC/DAC, Bus and TTCrx are selected, so Draw prints three rows and no Comm row.
    view.Select({0, 0, 1, 1, 1});
    const std::string first = view.Draw();
    EXPECT_EQ(first.find("Comm"), std::string::npos);
    EXPECT_NE(first.find("ADC/DAC  [....................]   0%\n"), std::string::npos);
    // Three rows up, then clear to the end of the screen.
    TestState s;
    s.Progress[3] = 30;
    const std::string redraw = view.Update(s);
    // rfind at 0 checks the prefix: ESC[3A climbs the three rows Draw printed, CR goes to column
    // one, and ESC[J clears the rest.
    EXPECT_EQ(redraw.rfind("\x1b[3A\r\x1b[J", 0), 0u);
    // 30 percent fills 6 of the 20 cells.
    EXPECT_NE(redraw.find("Bus      [######..............]  30%"), std::string::npos);
    // Nothing changed, nothing drawn.
    EXPECT_EQ(view.Update(s), "");
    const std::string verdict = view.Verdict(3, true);
    // The verdict row shows the bar at 100% followed by a bold green PASS.
    EXPECT_NE(verdict.find("100%  \x1b[1;32mPASS"), std::string::npos) << verdict;
    // A notice adds one row while it shows.
    view.SetNotice("Connecting...");
    // While the notice shows, the screen holds three rows plus the notice, so Erase climbs four
    // lines.
    EXPECT_EQ(view.Erase(), "\x1b[4A\r\x1b[J");
    // After an erase nothing of the view is left on screen, so a second Erase has nothing to take
    // away.
    EXPECT_EQ(view.Erase(), "");
}

// A front end writing into two memory files.
class FrontEndFixture : public ::testing::Test {
  protected:
    // Opens two anonymous temporary files to receive the front end's stdout and stderr, and
    // selects Comm and Pwr. It then reports a successful open, so later boxes are shown as lines
    // and not held back as open failures. input is the descriptor PresentBox reads answers from;
    // -1 is passed where no case waits for one.
    void Make(TerminalOptions options, int input = -1) {
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        fe_ = std::make_unique<TerminalFrontEnd>(out_, err_, input, options);
        fe_->Select({1, 1, 0, 0, 0});
        fe_->OnOpenResult(true, "");
    }
    void TearDown() override {
        // The front end was given these FILE pointers, so it is destroyed before they are closed.
        fe_.reset();
        if (out_) {
            std::fclose(out_);
        }
        if (err_) {
            std::fclose(err_);
        }
    }
    // Flushes, then reads the whole file from the start, then seeks back to the end so later
    // writes append. Each call therefore returns everything written so far, not only what is new.
    static std::string Read(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
            text.append(buffer, n);
        }
        std::fseek(f, 0, SEEK_END);
        return text;
    }
    std::string Out() { return Read(out_); }
    std::string Err() { return Read(err_); }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::unique_ptr<TerminalFrontEnd> fe_;
};

TEST_F(FrontEndFixture, TranscriptGoesToStdoutAsItGrowsAndInfoAfterIt) {
    Make({});
    TestState s;
    s.OutputText = "RSR=0x00\r\n";
    // Only whole CR LF lines exist yet, and each is written as an LF line as soon as it appears.
    fe_->Refresh(s);
    EXPECT_EQ(Out(), "RSR=0x00\n");
    s.OutputText += "SB_ID=1234\r\nRun:";
    s.InfoText = "Input VCC too low or problem on analog input:\nNet IN(21)\r\n";
    fe_->Refresh(s);
    // Finish ends the unterminated "Run:" with a newline, writes an empty line and the Info
    // banner, then the info text with CR LF turned into LF. Default options draw no rows, so
    // stderr stays empty.
    fe_->Finish(true);
    EXPECT_EQ(Out(),
              "RSR=0x00\nSB_ID=1234\nRun:\n\n======== Info ========\n"
              "Input VCC too low or problem on analog input:\nNet IN(21)\n");
    EXPECT_EQ(Err(), "");
}

TEST_F(FrontEndFixture, QuietKeepsStdoutEmpty) {
    // The first flag keeps the transcript and the info off stdout. The verdict line still goes to
    // stderr in plain form.
    Make({true, false, false, false});
    TestState s;
    s.OutputText = "line\r\n";
    s.InfoText = "text\r\n";
    fe_->Refresh(s);
    fe_->OnTestStarted(0);
    fe_->OnTestEnded(0, false);
    fe_->Finish(true);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "Comm     FAIL\n");
}

TEST_F(FrontEndFixture, SharedScreenWritesWholeLinesBetweenTheRows) {
    // With these flags the transcript is written in whole lines only. The "half" snapshot writes
    // nothing, and Finish(false) ends the held "next" with a newline.
    Make({false, true, true, false});
    TestState s;
    s.OutputText = "half";
    fe_->Refresh(s);
    EXPECT_EQ(Out(), "");
    s.OutputText = "half line\r\nnext";
    fe_->Refresh(s);
    EXPECT_EQ(Out(), "half line\n");
    fe_->Finish(false);
    EXPECT_EQ(Out(), "half line\nnext\n");
}

TEST_F(FrontEndFixture, BoxesBecomeLinesAndOpenFailureBoxesWaitForTheOutcome) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    // Built without Make, so no open result has come yet: the first box arrives while the port is
    // still opening.
    fe_ = std::make_unique<TerminalFrontEnd>(out_, err_, -1, TerminalOptions{});
    // While the port opens, its failure box is held: the runner says it once.
    EXPECT_EQ(fe_->PresentBox("Connect 127.0.0.1:1 ->10061\nConnection refused\n",
                              veltro::platform::kMbOk | veltro::platform::kMbIconStop),
              veltro::platform::kIdOk);
    EXPECT_EQ(Err(), "");
    fe_->OnOpenResult(false, "Connect 127.0.0.1:1 ->10061\nConnection refused\n");
    // Stderr is still empty after the failed outcome: the held text is dropped, not printed.
    EXPECT_EQ(Err(), "");
    // Later boxes are lines, answered at once with their safe button.
    EXPECT_EQ(fe_->PresentBox("ZAR Busy\r\nPlease wait 2 minute and after press OK", 0),
              veltro::platform::kIdOk);
    EXPECT_EQ(fe_->PresentBox("I can't stop EventProcess", veltro::platform::kMbRetryCancel),
              veltro::platform::kIdCancel);
    EXPECT_EQ(Err(),
              "veltro-run: message: ZAR Busy / Please wait 2 minute and after press OK\n"
              "veltro-run: message: I can't stop EventProcess\n");
}

TEST_F(FrontEndFixture, PortTextsInBoxesAndLinesAreEscaped) {
    Make({});
    // Every text that comes from the port passes through EscapeControls: the box, the Say line,
    // the transcript and the info. The box and the Say line go to stderr; the transcript and the
    // info go to stdout.
    fe_->PresentBox("CIOPort_TCPM5 ->5\n\x1b[2J\x1b]0;owned\x07", veltro::platform::kMbOk);
    fe_->Say("veltro-run: cannot open gateway 127.0.0.1:9: \x1b[31mred");
    TestState s;
    s.OutputText = "\x1b]0;owned\x07\r\n";
    s.InfoText = "\x1b[2J\r\n";
    fe_->Refresh(s);
    fe_->Finish(true);
    EXPECT_EQ(Err(),
              "veltro-run: message: CIOPort_TCPM5 ->5 / \\x1b[2J\\x1b]0;owned\\x07\n"
              "veltro-run: cannot open gateway 127.0.0.1:9: \\x1b[31mred\n");
    EXPECT_EQ(Out(), "\\x1b]0;owned\\x07\n\n======== Info ========\n\\x1b[2J\n");
}

TEST_F(FrontEndFixture, InteractiveBoxWaitsForEnterAndCtrlCEndsTheWait) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The fourth flag makes boxes interactive: PresentBox prompts on stderr and blocks reading the
    // given descriptor. The read end of a pipe is given, so the case decides when Enter arrives.
    Make({false, false, false, true}, fds[0]);
    auto answer = std::async(std::launch::async, [&] {
        return fe_->PresentBox("ZAR Busy\r\nPlease wait 2 minute and after press OK", 0);
    });
    // No answer within 300 ms shows the call is blocked on input.
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(::write(fds[1], "\n", 1), 1);
    // The 20 s bound turns a missing wake-up into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), veltro::platform::kIdOk);
    EXPECT_NE(Err().find("press Enter"), std::string::npos);

    auto second = std::async(std::launch::async, [&] { return fe_->PresentBox("again", 0); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    // CancelInput, called from this thread, ends the wait of a box blocked in another thread. The
    // box still answers kIdOk.
    fe_->CancelInput();
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get(), veltro::platform::kIdOk);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(FrontEndFixture, LiveRowsAreDrawnOnceThroughConnectAndRunStart) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    // These options draw live rows on stderr. The sequence of notice, close, open result and run
    // start must leave exactly the rows of the two selected tests.
    fe_ = std::make_unique<TerminalFrontEnd>(out_, err_, -1, TerminalOptions{false, true, false});
    fe_->Select({0, 0, 1, 1, 0});
    fe_->ShowConnecting("Connecting");
    fe_->CloseConnecting();
    fe_->OnOpenResult(true, "");
    fe_->OnRunStarted({0, 0, 1, 1, 0});
    // Replay the cursor moves: every redraw must first take away all the
    // rows it drew before, or rows pile up on screen.
    const std::string err = Err();
    // Net count of lines on screen: each newline adds one, and each ESC[nA takes n away.
    int onScreen = 0;
    for (size_t i = 0; i < err.size(); ++i) {
        // find('A', i) takes the next A anywhere after i. The digit check below drops matches
        // where other text lies between ESC[ and that A, such as ESC[J or a colour code.
        if (err.compare(i, 2, "\x1b[") == 0 && err.find('A', i) != std::string::npos) {
            const size_t a = err.find('A', i);
            const std::string n = err.substr(i + 2, a - i - 2);
            if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) {
                onScreen -= std::stoi(n);
            }
        } else if (err[i] == '\n') {
            ++onScreen;
        }
    }
    // ADC/DAC and Bus are selected, so two rows remain.
    EXPECT_EQ(onScreen, 2) << err;
}

TEST(OneLine, JoinsLinesOfAMessage) {
    // OneLine splits on CR and LF, drops empty pieces and joins the rest with " / ". For example,
    // "x\r\n\r\ny" gives "x / y".
    EXPECT_EQ(TerminalFrontEnd::OneLine("a ->2\nNo such file\n"), "a ->2 / No such file");
    EXPECT_EQ(TerminalFrontEnd::OneLine("x\r\n\r\ny"), "x / y");
    EXPECT_EQ(TerminalFrontEnd::OneLine("\nlead"), "lead");
    EXPECT_EQ(TerminalFrontEnd::OneLine(""), "");
}

// --json writes the run's record; it keeps every key the summary always had.
TEST(Summary, JsonCarriesEveryKeyWithNullsWhereNothingIsKnown) {
    veltro::results::RunRecord s;
    s.runId = "3f2a9c1e-0000-4000-8000-000000000001";
    // -1 is written as null, as the first check shows; a real id such as 1234 is written as a
    // number.
    s.ccbId = -1;
    // TestRecord fields in order are selected, passed and the duration in ms. An empty optional
    // becomes null.
    s.tests[0] = {true, true, 15123};
    s.tests[1] = {true, std::nullopt, 200};  // stopped mid-test
    s.tests[2] = {false, std::nullopt, std::nullopt};
    s.tests[3] = {true, false, 3};
    s.tests[4] = {false, std::nullopt, std::nullopt};
    // 0xFF can never occur in UTF-8; the output check below expects U+FFFD in its place.
    s.output = "A\r\nbad \xff byte\r\n";
    s.info = "";
    s.port.kind = "secondary";
    s.port.address = "/dev/pts/3";
    s.port.parity = 'd';
    s.port.boardAddress = 258;
    s.startedMs = 1765540800123;
    // duration_ms is endedMs minus startedMs, here 31000.
    s.endedMs = s.startedMs + 31000;
    s.interrupted = true;
    s.exitCode = 130;
    // Parsing the text back proves it is valid JSON despite the bad byte in the output.
    const nlohmann::json j = nlohmann::json::parse(veltro::results::ToJsonText(s));
    EXPECT_TRUE(j["ccb_id"].is_null());
    ASSERT_EQ(j["tests"].size(), 5u);
    // Names come from the index, whatever the record holds.
    const char* names[] = {"Comm", "Pwr", "ADC/DAC", "Bus", "TTCrx"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(j["tests"][i]["name"], names[i]);
    }
    EXPECT_EQ(j["tests"][0]["passed"], true);
    EXPECT_EQ(j["tests"][0]["duration_ms"], 15123);
    EXPECT_TRUE(j["tests"][1]["passed"].is_null());
    EXPECT_EQ(j["tests"][1]["selected"], true);
    EXPECT_EQ(j["tests"][2]["selected"], false);
    EXPECT_TRUE(j["tests"][2]["passed"].is_null());
    EXPECT_TRUE(j["tests"][2]["duration_ms"].is_null());
    EXPECT_EQ(j["tests"][3]["passed"], false);
    // A byte that is not UTF-8 is replaced, not a reason to lose the file.
    EXPECT_EQ(j["output"], "A\r\nbad \xEF\xBF\xBD byte\r\n");
    EXPECT_EQ(j["port"]["kind"], "secondary");
    EXPECT_EQ(j["port"]["address"], "/dev/pts/3");
    EXPECT_EQ(j["port"]["board_address"], 258);
    EXPECT_EQ(j["started"], "2025-12-12T12:00:00.123Z");
    EXPECT_EQ(j["duration_ms"], 31000);
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["exit_code"], 130);
    EXPECT_TRUE(j["error"].is_null());

    s.ccbId = 1234;
    EXPECT_EQ(nlohmann::json::parse(veltro::results::ToJsonText(s))["ccb_id"], 1234);
}

// ExitCodeOfRun gives 0 only when at least one test is selected and every selected test has passed
// set to true. Unselected tests are ignored whatever they hold, and nothing selected gives 1. T{}
// is unselected with no verdict.
TEST(Summary, ExitCodeOfACompletedRun) {
    using T = veltro::results::TestRecord;
    const struct {
        std::array<T, 5> tests;
        int expected;
    } cases[] = {
        {{T{true, true, 1}, T{true, true, 1}, T{}, T{}, T{}}, 0},
        {{T{true, true, 1}, T{true, false, 1}, T{}, T{}, T{}}, 1},
        // Selected but no verdict: not a pass.
        {{T{true, true, 1}, T{true, std::nullopt, 1}, T{}, T{}, T{}}, 1},
        // A failure in a test nobody selected does not count.
        {{T{false, false, 1}, T{true, true, 1}, T{}, T{}, T{}}, 0},
        {{T{}, T{}, T{}, T{}, T{}}, 1},
    };
    for (const auto& c : cases) {
        veltro::results::RunRecord record;
        record.tests = c.tests;
        EXPECT_EQ(ExitCodeOfRun(record), c.expected);
    }
}

// Milliseconds since the epoch are formatted as UTC with three fraction digits. The trailing 999
// must stay in the fraction and not round up into the next second.
TEST(Summary, IsoTimesAreUtcWithMilliseconds) {
    EXPECT_EQ(veltro::results::IsoUtc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(veltro::results::IsoUtc(951782400999), "2000-02-29T00:00:00.999Z");
}

}  // namespace
}  // namespace veltro::cli
