/*
 * Tests the text report and its saving to disk. FormatReport turns a final TestState into a
 * summary of five lamp verdicts followed by the Output transcript, byte for byte.
 * ProposedReportName and ReportPath choose the file name, and WriteFileAtomically and WriteReport
 * write the bytes. The writing tests check that every failure reports the path and reason, leaves
 * any earlier file as it was, and leaves no extra file in the folder; with a folder path
 * WriteReport picks the next free name, as ReportPath does.
 */
#include "results/report_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

using veltro::test::ListDir;
using veltro::test::ReadFile;
using veltro::test::RunInChild;
using veltro::test::TempDir;
using veltro::test::WriteFile;
namespace va = veltro::results;

namespace {

// Colour values as a lamp holds them; a lamp counts as passed only when it is on with exactly 1
// and its colour is exactly kGreen.
constexpr int32_t kGreen = 0xFF00;
constexpr int32_t kRed = 0xFF;

// Lamps are set from index 0 in the given order; any lamp not listed keeps TestState's default,
// which reports as 0. InfoText and CcbId are filled so the cases prove neither reaches the report.
TestState StateWith(std::initializer_list<std::pair<int, int32_t>> lamps, std::string output) {
    TestState state;
    int i = 0;
    for (const auto& [on, color] : lamps) {
        state.LampOn[i] = on;
        state.LampColor[i] = color;
        ++i;
    }
    state.OutputText = std::move(output);
    state.InfoText = "never in the report\r\n";
    state.CcbId = 4321;
    return state;
}

// 2026-01-02 03:04:05.678 UTC
constexpr int64_t kStartMs = 1767323045678;

}  // namespace

// The report is "Result Summary:" and one TestN=1 or TestN=0 line per lamp, three empty lines,
// then OutputText unchanged; every line end of the summary is CRLF.
TEST(FormatReport, SummaryAndTranscriptByteForByte) {
    struct Case {
        const char* what;
        TestState state;
        std::string expected;
    };
    const Case cases[] = {
        {"all green",
         StateWith({{1, kGreen}, {1, kGreen}, {1, kGreen}, {1, kGreen}, {1, kGreen}},
                   "Comm\r\nok\r\n"),
         "Result Summary:\r\nTest0=1\r\nTest1=1\r\nTest2=1\r\nTest3=1\r\nTest4=1\r\n"
         "\r\n\r\n\r\nComm\r\nok\r\n"},
        {"three passed, one red, one dark",
         StateWith({{1, kGreen}, {1, kGreen}, {1, kGreen}, {1, kRed}, {0, kGreen}}, "x\r\n"),
         "Result Summary:\r\nTest0=1\r\nTest1=1\r\nTest2=1\r\nTest3=0\r\nTest4=0\r\n"
         "\r\n\r\n\r\nx\r\n"},
        {"every lamp dark, nothing in Output",
         StateWith({{0, kGreen}, {0, kGreen}, {0, kGreen}, {0, kGreen}, {0, kGreen}}, ""),
         "Result Summary:\r\nTest0=0\r\nTest1=0\r\nTest2=0\r\nTest3=0\r\nTest4=0\r\n"
         "\r\n\r\n\r\n"},
        {"lit only when exactly 1 and exactly green",
         StateWith({{2, kGreen}, {1, kGreen | 0x10000}, {1, 0x00FF00FF}, {-1, kGreen}, {1, 0}}, ""),
         "Result Summary:\r\nTest0=0\r\nTest1=0\r\nTest2=0\r\nTest3=0\r\nTest4=0\r\n"
         "\r\n\r\n\r\n"},
        {"Output without a final line end",
         StateWith({{0, kRed}, {1, kGreen}, {0, kGreen}, {0, kGreen}, {1, kRed}},
                   "last line\r\nno end"),
         "Result Summary:\r\nTest0=0\r\nTest1=1\r\nTest2=0\r\nTest3=0\r\nTest4=0\r\n"
         "\r\n\r\n\r\nlast line\r\nno end"},
        {"Output with a lone LF and a NUL kept as they are",
         StateWith({{1, kGreen}}, std::string("a\nb\0c", 5)),
         "Result Summary:\r\nTest0=1\r\nTest1=0\r\nTest2=0\r\nTest3=0\r\nTest4=0\r\n"
         "\r\n\r\n\r\n" +
             std::string("a\nb\0c", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(va::FormatReport(c.state), c.expected) << c.what;
    }
}

// The id is written as a signed decimal; the lowest int32 is spelled -2147483647 - 1 because
// 2147483648 does not fit an int literal.
TEST(ProposedReportName, SignedDecimalIdentifier) {
    EXPECT_EQ(va::ProposedReportName(1234), "CCB_1234.txt");
    EXPECT_EQ(va::ProposedReportName(0), "CCB_0.txt");
    EXPECT_EQ(va::ProposedReportName(-1), "CCB_-1.txt");
    EXPECT_EQ(va::ProposedReportName(-2147483647 - 1), "CCB_-2147483648.txt");
}

// The second write is shorter than the first, so the file must end at "short" with no tail of the
// old report, and the folder must hold no leftover temporary file.
TEST(WriteFileAtomically, WritesAndReplacesTheExactBytes) {
    TempDir dir;
    const std::string path = dir / "CCB_7.txt";
    const std::string first = va::FormatReport(StateWith({{1, kGreen}}, "one\r\n"));
    std::string error;
    ASSERT_TRUE(va::WriteFileAtomically(path, first, &error)) << error;
    EXPECT_EQ(ReadFile(path), first);
    ASSERT_TRUE(va::WriteFileAtomically(path, "short", &error)) << error;
    EXPECT_EQ(ReadFile(path), "short");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"CCB_7.txt"});
}

// Each failure gives "Cannot write <path>: <reason>", with "no file name" for an empty path;
// afterwards the existing file and folder are unchanged and nothing new is left in the folder.
TEST(WriteFileAtomically, FailureNamesThePathAndTheReason) {
    TempDir dir;
    WriteFile(dir / "file", "good report\r\n");
    ASSERT_TRUE(std::filesystem::create_directory(dir / "folder"));
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {dir / "file/CCB_1.txt", "Cannot write " + (dir / "file/CCB_1.txt") + ": Not a directory"},
        {dir / "folder", "Cannot write " + (dir / "folder") + ": Is a directory"},
        {dir / "missing/CCB_1.txt",
         "Cannot write " + (dir / "missing/CCB_1.txt") + ": No such file or directory"},
        {dir / "nowhere/", "Cannot write " + (dir / "nowhere/") + ": No such file or directory"},
        {"", "Cannot write : no file name"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(va::WriteFileAtomically(c.path, "bytes", &error)) << c.path;
        EXPECT_EQ(error, c.expected);
    }
    EXPECT_EQ(ReadFile(dir / "file"), "good report\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

// Runs in a child process so the size limit applies only there; exit code 3 means the write
// claimed success, 4 a wrong message, 0 the expected failure. The parent then checks that the good
// report is intact and that no temporary file remains.
TEST(WriteFileAtomically, FullDiskNeverEmptiesAGoodReport) {
    TempDir dir;
    const std::string path = dir / "CCB_7.txt";
    const std::string good = "Result Summary:\r\nTest0=1\r\n";
    WriteFile(path, good);
    const int code = RunInChild([&] {
        // Root ignores permissions; a file size limit makes the write fail part way.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 16 bytes; with SIGXFSZ ignored, a write past the limit fails
        // with an error instead of ending the process.
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        if (va::WriteFileAtomically(path, std::string(100000, 'r'), &error)) {
            return 3;
        }
        return error == "Cannot write " + path + ": File too large" ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(path), good);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"CCB_7.txt"});
}

// A path that is not an existing folder is used as it is, whether or not the file exists; a
// folder, with or without a final slash, gets CCB_<id>.txt, and id -1 gets CCB_unknown_ plus the
// start time to the second in UTC, milliseconds dropped.
TEST(ReportPath, FolderGetsANewNameAndAFileIsUsedAsItIs) {
    TempDir dir;
    const std::string reports = dir / "reports";
    ASSERT_TRUE(std::filesystem::create_directory(reports));
    WriteFile(dir / "given.txt", "old");

    EXPECT_EQ(va::ReportPath(dir / "given.txt", 7, kStartMs), dir / "given.txt");
    EXPECT_EQ(va::ReportPath(dir / "new.txt", 7, kStartMs), dir / "new.txt");
    EXPECT_EQ(va::ReportPath(reports, 7, kStartMs), reports + "/CCB_7.txt");
    EXPECT_EQ(va::ReportPath(reports + "/", 7, kStartMs), reports + "/CCB_7.txt");
    EXPECT_EQ(va::ReportPath(reports, -1, kStartMs), reports + "/CCB_unknown_20260102T030405Z.txt");

    WriteFile(reports + "/CCB_7.txt", "");
    // A taken name gets -2, then -3; other ids, even CCB_70 beside CCB_7, keep their plain name.
    EXPECT_EQ(va::ReportPath(reports, 7, kStartMs), reports + "/CCB_7-2.txt");
    WriteFile(reports + "/CCB_7-2.txt", "");
    EXPECT_EQ(va::ReportPath(reports, 7, kStartMs), reports + "/CCB_7-3.txt");
    EXPECT_EQ(va::ReportPath(reports, 8, kStartMs), reports + "/CCB_8.txt");
    EXPECT_EQ(va::ReportPath(reports, 70, kStartMs), reports + "/CCB_70.txt");

    // A dangling link still holds its name.
    ASSERT_EQ(::symlink("nowhere", (reports + "/CCB_unknown_20260102T030405Z.txt").c_str()), 0);
    // The name is taken although the link points nowhere, so a name counts as taken when the link
    // itself exists, not its target.
    EXPECT_EQ(va::ReportPath(reports, -1, kStartMs),
              reports + "/CCB_unknown_20260102T030405Z-2.txt");
    // Another second of the same day is another name.
    EXPECT_EQ(va::ReportPath(reports, -1, kStartMs + 1000),
              reports + "/CCB_unknown_20260102T030406Z.txt");
}

// In a folder an existing report is never replaced: the new one goes to the next free name, given
// back in written; a file path is replaced, and a path under a regular file fails with Not a
// directory.
TEST(WriteReport, AFolderNeverLosesAReport) {
    TempDir dir;
    const std::string reports = dir / "reports";
    ASSERT_TRUE(std::filesystem::create_directory(reports));
    WriteFile(reports + "/CCB_7.txt", "first run");

    std::string written;
    std::string error;
    ASSERT_TRUE(va::WriteReport(reports, 7, kStartMs, "second run", &written, &error)) << error;
    EXPECT_EQ(written, reports + "/CCB_7-2.txt");
    EXPECT_EQ(ReadFile(reports + "/CCB_7.txt"), "first run");
    EXPECT_EQ(ReadFile(written), "second run");

    // A file path is replaced.
    WriteFile(dir / "r.txt", "old");
    ASSERT_TRUE(va::WriteReport(dir / "r.txt", 7, kStartMs, "new", &written, &error)) << error;
    EXPECT_EQ(written, dir / "r.txt");
    EXPECT_EQ(ReadFile(dir / "r.txt"), "new");

    EXPECT_FALSE(va::WriteReport(dir / "r.txt/x", 7, kStartMs, "new", &written, &error));
    EXPECT_EQ(error, "Cannot write " + (dir / "r.txt/x") + ": Not a directory");
}

// Two threads write 15 reports each, all with id 9, into one folder at once; every write must
// succeed.
TEST(WriteReport, TwoWritersIntoOneFolderKeepEveryReport) {
    TempDir dir;
    constexpr int kPerWriter = 15;
    auto writer = [&](char tag, std::vector<std::string>* paths) {
        for (int i = 0; i < kPerWriter; ++i) {
            std::string written;
            std::string error;
            const std::string bytes = std::string(1, tag) + std::to_string(i);
            if (va::WriteReport(dir.path(), 9, kStartMs, bytes, &written, &error)) {
                paths->push_back(written);
            }
        }
    };
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::thread first(writer, 'a', &a);
    std::thread second(writer, 'b', &b);
    first.join();
    second.join();
    ASSERT_EQ(a.size(), size_t{kPerWriter});
    ASSERT_EQ(b.size(), size_t{kPerWriter});
    std::set<std::string> contents;
    for (const auto& paths : {a, b}) {
        for (const std::string& path : paths) {
            contents.insert(ReadFile(path));
        }
    }
    // Thirty distinct contents in thirty files prove that no two writers took the same name and
    // that no report overwrote another.
    EXPECT_EQ(contents.size(), size_t{2 * kPerWriter});
    EXPECT_EQ(ListDir(dir.path()).size(), size_t{2 * kPerWriter});
}
