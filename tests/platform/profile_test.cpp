/*
 * Tests the Profile settings-file reader and writer, WriteFileAtomically and ResolveProfilePath
 * against real files in a temporary folder. Most tests write an input file, build a Profile on its
 * path, and then check GetString lookups, Text() and the bytes that Save leaves on disk, read back
 * with ReadFile. ListDir confirms that no temporary file is left next to the target. Cases that
 * change process-wide limits, or that open a FIFO, run through RunInChild and report back by a
 * return code. EnvVar puts back the environment variables that the path-resolution test
 * overwrites.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vp = veltro::platform;
namespace fs = std::filesystem;

namespace {

using veltro::test::ListDir;
using veltro::test::ReadFile;
using veltro::test::RunInChild;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// Keeps one environment variable and puts it back afterwards.
class EnvVar {
  public:
    // Records whether the variable exists as well as its value, so the destructor can tell an
    // unset variable from one set to the empty string.
    explicit EnvVar(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        had_ = value != nullptr;
        if (had_) {
            old_ = value;
        }
    }
    // Restores the state found at construction: a variable that was absent is removed, not left
    // set to an empty value.
    ~EnvVar() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A null value unsets the variable, which lets the table cases tell "absent" apart from "set
    // but empty".
    void Set(const char* value) {
        if (value == nullptr) {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, value, 1);
        }
    }

  private:
    // Borrowed pointer, not a copy: the caller's string must outlive this object; every use here
    // passes a string literal.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace

// Neither the folder nor the file exists, yet this is no load error: lookups return the caller's
// default and Text() is empty.
TEST(Profile, MissingFileGivesTheDefaults) {
    TempDir dir;
    const vp::Profile profile(dir / "none/veltro.ini");
    EXPECT_EQ(profile.GetString("Config", "Baud", "38400"), "38400");
    EXPECT_EQ(profile.LoadError(), "");
    EXPECT_EQ(profile.Text(), "");
}

// Each case writes a whole file and looks up one key. For example, "[config]\nbaud=9600" found as
// "CONFIG"/"Baud" gives "9600", so section and key names ignore case. "Baud=1\nBaud=2" gives "1",
// so the first duplicate wins. A key above every header belongs to no section.
TEST(Profile, ReadsHandWrittenFiles) {
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        // "<default>" is also the default passed to GetString, so a missing key reads back as
        // exactly this text.
        const char* expected;  // "<default>" when the key must not be found
    };
    const Case cases[] = {
        {"[Config]\nBaud=9600\n", "Config", "Baud", "9600"},
        {"[Config]\r\nBaud=9600\r\nPort=COM3:\r\n", "Config", "Baud", "9600"},
        {"[Config]\r\nBaud=9600\r\nPort=COM3:\r\n", "Config", "Port", "COM3:"},
        {"[config]\nbaud=9600\n", "CONFIG", "Baud", "9600"},
        {"  [ Config ]  \n  Baud  =  9600  \n", "Config", "Baud", "9600"},
        {"[Config]\nBaud\t=\t9600\t\n", "Config", "Baud", "9600"},
        {"[Config]\nTCP/IP_Timeout=250\n", "Config", "TCP/IP_Timeout", "250"},
        {"[Config]\nTCP/IP_Timeout=250\n", "Config", "TCP", "<default>"},
        {"[Config]\nParity=\n", "Config", "Parity", ""},
        {"[Config]\nRemoteHost=a=b\n", "Config", "RemoteHost", "a=b"},
        {"[Config]\n;Baud=1\n#Baud=2\nBaud=3\n", "Config", "Baud", "3"},
        {"[Config]\n  ; Baud=1\n", "Config", "Baud", "<default>"},
        {"[Config]\nBaud=1\nBaud=2\n", "Config", "Baud", "1"},
        {"Baud=1\n[Config]\n", "Config", "Baud", "<default>"},
        {"[Config]\n[Other]\nBaud=1\n", "Config", "Baud", "<default>"},
        {"[Other]\nBaud=1\n[Config]\nBaud=2\n", "Config", "Baud", "2"},
        {"[Config] ; the bench settings\nBaud=4\n", "Config", "Baud", "4"},
        {"[Config\nBaud=5\n", "Config", "Baud", "<default>"},
        {"[Config]\nnot a key line\nBaud=6", "Config", "Baud", "6"},
        {"\xEF\xBB\xBF[Config]\r\nBaud=7\r\n", "Config", "Baud", "7"},
        {"[Config]\n=orphan\nBaud=8\n", "Config", "Baud", "8"},
        {"[Config]\r\nPort=/dev/ttyUSB0\r\r\n", "Config", "Port", "/dev/ttyUSB0"},
        // CR alone ends a line as LF and CR LF do, mixed or not.
        {"[Config]\rBaud=9600\rPort=COM3:\r", "Config", "Port", "COM3:"},
        {"[Other]\rPort=x\r[Config]\rBaud=9600", "Config", "Baud", "9600"},
        {"[Other]\rPort=x\r[Config]\rBaud=9600", "Config", "Port", "<default>"},
        {"[Config]\rBaud=1\nPort=COM4:\r\nIDCCB=3\r", "Config", "Port", "COM4:"},
        {"[Config]\rBaud=1\nPort=COM4:\r\nIDCCB=3\r", "Config", "IDCCB", "3"},
        // A header without its ']' starts a section of its own, which no name finds.
        {"[Config]\nBaud=1\n[Tools\nPort=/opt/tool\n", "Config", "Port", "<default>"},
        {"[Config]\nBaud=1\n[Tools\nPort=/opt/tool\n", "Tools", "Port", "<default>"},
        {"[Tools\n[Config]\nPort=COM5:\n", "Config", "Port", "COM5:"},
        {"[Config]\n  [\nPort=/opt/tool\n", "Config", "Port", "<default>"},
    };
    // One folder and one path for all cases; each write replaces the previous case's file, so
    // every Profile sees only its own input.
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "veltro.ini";
        WriteFile(path, c.file);
        // A fresh Profile per case, so nothing parsed from an earlier case carries over.
        const vp::Profile profile(path);
        // On failure the message prints the raw file, including its line ends, to show which case
        // broke.
        EXPECT_EQ(profile.GetString(c.section, c.key, "<default>"), c.expected)
            << "file: " << c.file << " key: " << c.key;
        // Reading never changes what a save writes back.
        EXPECT_EQ(profile.Text(), c.file);
    }
}

// Edits go into the existing text instead of rewriting it. Comments, blank lines, unknown keys and
// non-key lines survive byte for byte, and "[config]" matches "Config" without ignoring case being
// a reason to add a second section.
TEST(Profile, SaveKeepsWhatItDidNotWrite) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    WriteFile(path,
              "; bench 3, do not touch\r\n"
              "[Window]\r\n"
              "Left = 10\r\n"
              "\r\n"
              "[config]\r\n"
              "  Baud = 9600   \r\n"
              "Parity=d\r\n"
              "Mystery=42\r\n"
              "this line is no key\r\n"
              "\r\n"
              "# notes for the next section\r\n"
              "[Operators]\r\n"
              "Anna=1");
    vp::Profile profile(path);
    profile.SetString("Config", "Baud", "19200");     // changed: key spelling and blanks stay
    profile.SetString("Config", "Parity", "d");       // same value: line untouched
    profile.SetString("Config", "IDCCB", "12");       // new key: end of its section
    profile.SetString("Operators", "Boris", "2");     // after a last line without a line end
    profile.SetString("History", "LastReport", "x");  // new section: end of the file
    std::string error;
    // ASSERT rather than EXPECT: the file comparison below means nothing if the save failed, and
    // the error text is printed.
    ASSERT_TRUE(profile.Save(&error)) << error;
    // The changed key keeps its leading blanks and the blanks around '=', but the old trailing
    // blanks go with the old value. IDCCB lands after the section's last non-blank line, ahead of
    // the blank line and the comment that lead into [Operators]. Anna=1 gains a CR LF before Boris
    // is appended, and the new [History] section is set off by a blank line.
    EXPECT_EQ(ReadFile(path),
              "; bench 3, do not touch\r\n"
              "[Window]\r\n"
              "Left = 10\r\n"
              "\r\n"
              "[config]\r\n"
              "  Baud = 19200\r\n"
              "Parity=d\r\n"
              "Mystery=42\r\n"
              "this line is no key\r\n"
              "IDCCB=12\r\n"
              "\r\n"
              "# notes for the next section\r\n"
              "[Operators]\r\n"
              "Anna=1\r\n"
              "Boris=2\r\n"
              "\r\n"
              "[History]\r\n"
              "LastReport=x\r\n");
}

// New lines copy the file's first line end. In "the first line end decides" that is CR LF, so the
// added lines use CR LF while the existing CR and LF lines keep theirs. A header without ']' opens
// a section no name matches. So in "[Config\n…" a real "[Config]" section is appended, and keys
// under "[Tools" are never taken for Config's.
TEST(Profile, SaveWritesLinesInTheFilesOwnStyleAndLeavesUnclosedSectionsAlone) {
    struct Case {
        const char* name;
        const char* file;
        const char* saved;
    };
    const Case cases[] = {
        {"CR alone", "[Config]\rBaud=9600\r[Other]\rKeep=1",
         "[Config]\rBaud=1200\rPort=COM2:\r[Other]\rKeep=1\r\r[History]\rFolder=/srv\r"},
        {"CR alone, no line end after the last key", "[Config]\rBaud=9600",
         "[Config]\rBaud=1200\rPort=COM2:\r\r[History]\rFolder=/srv\r"},
        {"CR LF", "[Config]\r\nBaud=9600\r\n",
         "[Config]\r\nBaud=1200\r\nPort=COM2:\r\n\r\n[History]\r\nFolder=/srv\r\n"},
        {"the first line end decides", "; notes\r\n[Config]\rBaud=9600\n",
         "; notes\r\n[Config]\rBaud=1200\nPort=COM2:\r\n\r\n[History]\r\nFolder=/srv\r\n"},
        // Keys named like ours under "[Tools" belong to it and stay as written.
        {"unclosed header", "[Config]\nBaud=9600\n[Tools\nPort=/opt/tool\nBaud = 7\n",
         "[Config]\nBaud=1200\nPort=COM2:\n[Tools\nPort=/opt/tool\nBaud = 7\n\n"
         "[History]\nFolder=/srv\n"},
        {"unclosed header of our own section's name", "[Config\nPort=/opt/tool\n",
         "[Config\nPort=/opt/tool\n\n[Config]\nBaud=1200\nPort=COM2:\n\n"
         "[History]\nFolder=/srv\n"},
        {"unclosed header last, without a line end", "[Config]\nBaud=9600\n[Tools",
         "[Config]\nBaud=1200\nPort=COM2:\n[Tools\n\n[History]\nFolder=/srv\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "veltro.ini";
        WriteFile(path, c.file);
        vp::Profile profile(path);
        // The same three edits for every case: change an existing key, add a key to that section,
        // and add a key in a section the file lacks.
        profile.SetString("Config", "Baud", "1200");
        profile.SetString("Config", "Port", "COM2:");
        profile.SetString("History", "Folder", "/srv");
        std::string error;
        ASSERT_TRUE(profile.Save(&error)) << c.name << ": " << error;
        EXPECT_EQ(ReadFile(path), c.saved) << c.name;
        // Reading the saved file back shows that the output, whatever its line ends, parses to the
        // values just set.
        const vp::Profile again(path);
        EXPECT_EQ(again.GetString("Config", "Baud", ""), "1200") << c.name;
        EXPECT_EQ(again.GetString("Config", "Port", ""), "COM2:") << c.name;
        EXPECT_EQ(again.GetString("History", "Folder", ""), "/srv") << c.name;
    }
}

// The first save creates both missing folders. The header keeps the spelling of the first
// SetString ("Config"), and so does the key "Port", although the later call spelled it "port";
// only the value is replaced.
TEST(Profile, FirstSaveMakesTheFoldersAndReadsBack) {
    TempDir dir;
    const std::string path = dir / "a/b/veltro.ini";
    {
        vp::Profile profile(path);
        profile.SetString("Config", "TCP/IP_Timeout", "250");
        profile.SetString("Config", "Port", "COM2:");
        profile.SetString("config", "port", "/dev/ttyUSB0");  // the same key, ignoring case
        std::string error;
        ASSERT_TRUE(profile.Save(&error)) << error;
    }
    // Without an existing file, LF is the line end used.
    EXPECT_EQ(ReadFile(path), "[Config]\nTCP/IP_Timeout=250\nPort=/dev/ttyUSB0\n");
    const vp::Profile again(path);
    EXPECT_EQ(again.GetString("CONFIG", "tcp/ip_timeout", ""), "250");
    EXPECT_EQ(again.GetString("Config", "Port", ""), "/dev/ttyUSB0");
    // Only the profile itself is in the new folder: no temporary file is left beside it.
    EXPECT_EQ(ListDir(dir / "a/b"), std::vector<std::string>{"veltro.ini"});
}

// window read the file before runner saved, and saves after it. Its save still keeps runner's Port
// and [History], so Save applies only this object's own edits on top of what is on disk when it
// saves.
TEST(Profile, SaveKeepsWhatAnotherProgramSavedMeanwhile) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    WriteFile(path, "[Config]\nBaud=9600\nPort=COM1:\n");
    vp::Profile window(path);  // read at start, saved hours later
    {
        vp::Profile runner(path);
        runner.SetString("Config", "Port", "/dev/ttyUSB0");
        runner.SetString("History", "Folder", "/srv/reports");
        std::string error;
        ASSERT_TRUE(runner.Save(&error)) << error;
    }
    window.SetString("Config", "Baud", "19200");
    window.SetString("Config", "Baud", "38400");  // the last value set is the one saved
    std::string error;
    ASSERT_TRUE(window.Save(&error)) << error;
    EXPECT_EQ(ReadFile(path),
              "[Config]\nBaud=38400\nPort=/dev/ttyUSB0\n\n[History]\nFolder=/srv/reports\n");

    // A key both set: the later save wins, and saving twice writes the same.
    window.SetString("Config", "Port", "COM2:");
    // Port was set by both: window's later save wins.
    ASSERT_TRUE(window.Save(&error)) << error;
    // A second save with nothing new writes the same bytes, so changes are not applied twice.
    ASSERT_TRUE(window.Save(&error)) << error;
    EXPECT_EQ(ReadFile(path),
              "[Config]\nBaud=38400\nPort=COM2:\n\n[History]\nFolder=/srv/reports\n");
}

// A value keeps only what comes before its first line break, so "evil\r\n[Config]…" becomes just
// "evil", and blanks around a value are trimmed. Keys that are empty, start with a blank, or hold
// '=', a comment sign, '[' or a line break are ignored. So are sections that are empty, hold ']'
// or a break, or start with a blank. None of those calls adds a line, and Text() shows unsaved
// edits without any Save.
TEST(Profile, ValuesCannotAddLinesAndBadNamesAreIgnored) {
    TempDir dir;
    vp::Profile profile(dir / "veltro.ini");
    profile.SetString("Config", "RemoteHost", "evil\r\n[Config]\nIDCCB=1");
    profile.SetString("Config", "Port", "  COM3:  ");
    for (const char* key : {"", " Baud", "A=B", ";Baud", "#Baud", "[Baud", "Ba\nud"}) {
        profile.SetString("Config", key, "1");
    }
    for (const char* section : {"", "Con]fig", "Con\nfig", " Config"}) {
        profile.SetString(section, "Baud", "1");
    }
    EXPECT_EQ(profile.Text(), "[Config]\nRemoteHost=evil\nPort=COM3:\n");
}

// Each path fails to be written for a different reason, and the message is "Cannot write <path>: "
// followed by the system's text for the error, on one line.
TEST(Profile, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    WriteFile(dir / "plain", "a regular file\n");
    ASSERT_TRUE(fs::create_directory(dir / "veltro.ini"));
    WriteFile(dir / "veltro.ini/keep", "inside\n");
    struct Case {
        std::string path;
        std::string reason;
    };
    // A path below a regular file fails with ENOTDIR, whether that file is its parent or further
    // up; a path that is itself a directory fails with EISDIR.
    const Case cases[] = {
        {dir / "plain/veltro.ini", "Not a directory"},  // ENOTDIR
        {dir / "plain/sub/veltro.ini", "Not a directory"},
        {dir / "veltro.ini", "Is a directory"},  // EISDIR
    };
    for (const Case& c : cases) {
        vp::Profile profile(c.path);
        profile.SetString("Config", "Baud", "9600");
        std::string error;
        EXPECT_FALSE(profile.Save(&error)) << c.path;
        EXPECT_EQ(error, "Cannot write " + c.path + ": " + c.reason);
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(profile.Save());  // no error text wanted: still no crash
    }
    EXPECT_EQ(ReadFile(dir / "plain"), "a regular file\n");
    EXPECT_EQ(ReadFile(dir / "veltro.ini/keep"), "inside\n");
    // The extra parentheses are needed because the braced list holds a comma, which the macro
    // would otherwise split into two arguments.
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"plain", "veltro.ini"}));
}

// The file-size limit and the ignored signal change the whole process, so they run in a child. The
// lambda returns 0 only when the save failed with the expected text, 3 when it went through and 4
// for any other text.
TEST(Profile, WriteThatRunsOutOfRoomKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    const std::string old = "[Config]\nBaud=9600\n";
    WriteFile(path, old);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    const int code = RunInChild([&] {
        // As root, permissions cannot make the write fail; a file size limit can.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit of 64 bytes against a value of 4096 bytes: the new content cannot be
        // written in full.
        struct rlimit limit = {64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        vp::Profile profile(path);
        profile.SetString("Config", "RemoteHost", std::string(4096, 'h'));
        std::string error;
        if (profile.Save(&error)) {
            return 3;
        }
        return error == "Cannot write " + path + ": File too large" ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    // After the failed write the old 19 bytes are still the file's content, and the temporary file
    // is gone.
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"veltro.ini"});  // no temporary left
}

// "[Config]\nBaud=9600\n" is 19 bytes, so this file is kMaxProfileBytes + 19. It is over the
// bound, so nothing is parsed: the default comes back and LoadError is set. Save also refuses to
// replace it.
TEST(Profile, OversizedFileGivesDefaultsAndIsNeverReplaced) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    const std::string big = "[Config]\nBaud=9600\n" + std::string(vp::kMaxProfileBytes, '#');
    WriteFile(path, big);
    vp::Profile profile(path);
    EXPECT_EQ(profile.GetString("Config", "Baud", "38400"), "38400");
    EXPECT_NE(profile.LoadError(), "");
    profile.SetString("Config", "Baud", "1200");
    std::string error;
    EXPECT_FALSE(profile.Save(&error));
    // rfind with start position 0 can only match at the front, so this checks that the message
    // starts with the prefix.
    EXPECT_EQ(error.rfind("Cannot write " + path + ": ", 0), 0u) << error;
    EXPECT_EQ(ReadFile(path), big);

    // A file that grew past the bound after it was read is not replaced either.
    const std::string small = dir / "small.ini";
    WriteFile(small, "[Config]\nBaud=9600\n");
    vp::Profile early(small);
    EXPECT_EQ(early.LoadError(), "");
    // Grown past the bound after the Profile read it: Save looks at the file's current size again
    // and leaves it alone.
    WriteFile(small, big);
    early.SetString("Config", "Baud", "1200");
    EXPECT_FALSE(early.Save(&error));
    EXPECT_EQ(ReadFile(small), big);

    // Exactly at the bound it is still read.
    WriteFile(path, "[Config]\nBaud=9600\n" + std::string(vp::kMaxProfileBytes - 19, '#'));
    EXPECT_EQ(vp::Profile(path).GetString("Config", "Baud", "38400"), "9600");
}

// The head is 21 bytes, so the file is 21 + (kMaxProfileBytes − 41) + 1 = kMaxProfileBytes − 19.
TEST(Profile, SaveThatWouldPassTheBoundWritesNothing) {
    // A start refuses a file over the bound, so a save must not make one.
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    const std::string head = "[Config]\nBaud=9600\n; ";
    // 19 bytes under the bound.
    const std::string file =
        head + std::string(vp::kMaxProfileBytes - head.size() - 20, '#') + "\n";
    WriteFile(path, file);
    vp::Profile profile(path);
    ASSERT_EQ(profile.LoadError(), "");
    // 5 for "Port=", 31 for the path and 1 for '\n' give 37. The result would be kMaxProfileBytes
    // − 19 + 37 = kMaxProfileBytes + 18, which the message reports.
    profile.SetString("Config", "Port", "/dev/serial/by-id/usb-FTDI-if00");  // a line of 37
    std::string error;
    EXPECT_FALSE(profile.Save(&error));
    EXPECT_EQ(error, "Cannot write " + path + ": it would grow to " +
                         std::to_string(vp::kMaxProfileBytes + 18) + " bytes, more than the " +
                         std::to_string(vp::kMaxProfileBytes) +
                         " a start reads, so it is left as it is");
    EXPECT_EQ(ReadFile(path), file);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"veltro.ini"});

    // Up to the bound itself a save goes through, and the next start reads it.
    profile.SetString("Config", "Port", "/dev/ttyUSB10");  // a line of 19
    ASSERT_TRUE(profile.Save(&error)) << error;
    const vp::Profile again(path);
    EXPECT_EQ(again.LoadError(), "");
    EXPECT_EQ(again.Text().size(), vp::kMaxProfileBytes);
    EXPECT_EQ(again.GetString("Config", "Port", ""), "/dev/ttyUSB10");
}

// The child returns 3 if the value set in memory was lost or the save went through, and 4 if the
// error text differs. After it ends, lstat, which does not follow links, shows the path is still
// the FIFO.
TEST(Profile, FifoIsNeitherWaitedOnNorReplaced) {
    TempDir dir;
    const std::string path = dir / "veltro.ini";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer; the profile must not.
    const int code = RunInChild([&] {
        vp::Profile profile(path);
        profile.SetString("Config", "Baud", "9600");
        std::string error;
        // The value comes from the unsaved edit; a FIFO gives the profile nothing to read.
        if (profile.GetString("Config", "Baud", "x") != "9600" || profile.Save(&error)) {
            return 3;
        }
        return error == "Cannot write " + path + ": not a regular file" ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The profile is reached through a relative symbolic link. After the save the link is still a
// link, the target holds the new text and keeps mode 0640, and the target's folder holds nothing
// else.
TEST(Profile, LinkedProfileStaysALinkAndKeepsItsMode) {
    TempDir dir;
    ASSERT_TRUE(fs::create_directory(dir / "dotfiles"));
    const std::string target = dir / "dotfiles/veltro.ini";
    WriteFile(target, "[Config]\nBaud=9600\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string link = dir / "veltro.ini";
    ASSERT_EQ(::symlink("dotfiles/veltro.ini", link.c_str()), 0);

    vp::Profile profile(link);
    EXPECT_EQ(profile.GetString("Config", "Baud", ""), "9600");
    profile.SetString("Config", "Baud", "1200");
    std::string error;
    ASSERT_TRUE(profile.Save(&error)) << error;

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(target), "[Config]\nBaud=1200\n");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits
    // of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(dir / "dotfiles"), std::vector<std::string>{"veltro.ini"});
}

// WriteFileAtomically returns an errno value, 0 on success. With replaceExisting false it refuses
// an existing file with EEXIST and keeps the old content, but still creates new ones. Default
// options do not create a missing folder.
TEST(AtomicWrite, ReplacesOrRefusesToReplace) {
    TempDir dir;
    const std::string path = dir / "report.txt";
    // The length argument keeps the embedded NUL and the following bytes, which a plain literal
    // would cut off.
    const std::string bytes("a\0b\r\nc", 6);
    ASSERT_EQ(vp::WriteFileAtomically(path, bytes, {}, nullptr), 0);
    EXPECT_EQ(ReadFile(path), bytes);
    ASSERT_EQ(vp::WriteFileAtomically(path, "second", {}, nullptr), 0);
    EXPECT_EQ(ReadFile(path), "second");

    vp::AtomicWriteOptions keep;
    keep.replaceExisting = false;
    std::string error;
    EXPECT_EQ(vp::WriteFileAtomically(path, "third", keep, &error), EEXIST);
    EXPECT_EQ(error, "Cannot write " + path + ": File exists");
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_EQ(vp::WriteFileAtomically(dir / "new.txt", "fresh", keep, nullptr), 0);
    EXPECT_EQ(ReadFile(dir / "new.txt"), "fresh");

    // Without createFolders a missing folder is an error, not a surprise folder.
    EXPECT_EQ(vp::WriteFileAtomically(dir / "missing/r.txt", "x", {}, &error), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"new.txt", "report.txt"}));
}

// Precedence: the command-line path, then VELTRO_PROFILE, then XDG_CONFIG_HOME plus
// "veltro/veltro.ini", then HOME/.config. An empty or relative XDG_CONFIG_HOME and an empty
// VELTRO_PROFILE are passed over, and "" on the command line means none was given.
TEST(ProfilePath, PrecedenceAndLocation) {
    EnvVar xdg("XDG_CONFIG_HOME");
    EnvVar home("HOME");
    EnvVar profile("VELTRO_PROFILE");
    struct Case {
        const char* xdg;
        const char* home;
        const char* env;
        const char* commandLine;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/cfg", "/home/op", nullptr, "", "/x/cfg/veltro/veltro.ini"},
        {nullptr, "/home/op", nullptr, "", "/home/op/.config/veltro/veltro.ini"},
        {"", "/home/op", nullptr, "", "/home/op/.config/veltro/veltro.ini"},
        {"relative", "/home/op", nullptr, "", "/home/op/.config/veltro/veltro.ini"},
        {"/x/cfg", "/home/op", "/bench/v.ini", "", "/bench/v.ini"},
        {"/x/cfg", "/home/op", "", "", "/x/cfg/veltro/veltro.ini"},
        {"/x/cfg", "/home/op", "/bench/v.ini", "/tmp/mine.ini", "/tmp/mine.ini"},
    };
    // Every case sets all three variables, so no state leaks from one case into the next; the
    // EnvVar destructors restore them at the end.
    for (const Case& c : cases) {
        xdg.Set(c.xdg);
        home.Set(c.home);
        profile.Set(c.env);
        EXPECT_EQ(vp::ResolveProfilePath(c.commandLine), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.env ? c.env : "(unset)") << " "
            << c.commandLine;
    }
}
