/*
 * Builds the text report, then chooses and claims its file name. ReportText and FormatReport both
 * reduce their input to one pass flag per test and pass those flags and the transcript to a single
 * formatter, so both front ends write the same bytes. For a folder target, names run base, base-2,
 * base-3 and onward, up to kMaxSiblings. ReportPath only predicts the first free name, while
 * WriteReportAs claims it with a non-replacing atomic write and moves on if another writer got
 * there first.
 */
#include "results/report_text.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/profile.h"

namespace veltro::results {

namespace {

// Gives up on numbering after this many names; a folder holding that many
// reports of one board is better told than searched further.
constexpr int kMaxSiblings = 100000;

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a symbolic link counts as a taken name even when its target is
// missing.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string BaseName(int ccbId, int64_t startUnixMs) {
    char text[64];
    // -1 means the run has no identifier, so the UTC start time stands in; any other value gives,
    // for example, CCB_42 for 42.
    if (ccbId == -1) {
        const platform::UtcTime t = platform::UtcFromUnixMs(startUnixMs);
        std::snprintf(text, sizeof text, "CCB_unknown_%04u%02u%02uT%02u%02u%02uZ", unsigned{t.year},
                      unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                      unsigned{t.second});
    } else {
        std::snprintf(text, sizeof text, "CCB_%d", ccbId);
    }
    return text;
}

std::string Sibling(const std::string& folder, const std::string& base, int number,
                    const std::string& extension = ".txt") {
    std::string path = folder;
    // A separator is added only when missing, so "out" and "out/" both give out/CCB_7.txt.
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += base;
    // The first name carries no number; number 2 gives CCB_7-2.txt.
    if (number > 1) {
        path += "-" + std::to_string(number);
    }
    return path + extension;
}

std::string Report(const std::array<bool, engine::kTestCount>& passed, const std::string& output) {
    std::string report = "Result Summary:\r\n";
    for (int i = 0; i < engine::kTestCount; ++i) {
        char line[32];
        // Tests are numbered from 0 in the summary, and each line ends in CRLF.
        std::snprintf(line, sizeof line, "Test%d=%d\r\n", i, passed[i] ? 1 : 0);
        report += line;
    }
    // Three empty lines separate the summary from the transcript, which follows unchanged.
    report += "\r\n\r\n\r\n";
    report += output;
    return report;
}

}  // namespace

std::string ReportText(const RunRecord& record) {
    std::array<bool, engine::kTestCount> passed{};
    for (int i = 0; i < engine::kTestCount; ++i) {
        // A test with no verdict, whether unselected or cut short, is reported as 0.
        passed[i] = record.tests[i].passed.value_or(false);
    }
    return Report(passed, record.output);
}

std::string FormatReport(const TestState& state) {
    std::array<bool, engine::kTestCount> passed{};
    for (int i = 0; i < engine::kTestCount; ++i) {
        // A dark lamp, or a lit lamp of any other colour, is reported as 0.
        passed[i] = state.LampOn[i] == 1 && state.LampColor[i] == engine::kColorGreen;
    }
    return Report(passed, state.OutputText);
}

std::string ProposedReportName(int ccbId) {
    char name[32];
    std::snprintf(name, sizeof name, "CCB_%d.txt", ccbId);
    return name;
}

std::string ReportBaseName(int ccbId, int64_t startUnixMs) {
    return BaseName(ccbId, startUnixMs);
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error) {
    return platform::WriteFileAtomically(path, bytes, platform::AtomicWriteOptions{}, error) == 0;
}

std::string ReportPath(const std::string& path, int ccbId, int64_t startUnixMs) {
    if (!IsDirectory(path)) {
        return path;
    }
    const std::string base = BaseName(ccbId, startUnixMs);
    int number = 1;
    // Counting stops at kMaxSiblings, and that name is returned without a further check.
    while (number < kMaxSiblings && Exists(Sibling(path, base, number))) {
        ++number;
    }
    return Sibling(path, base, number);
}

bool CheckReportPath(const std::string& path, std::string* error) {
    if (!IsDirectory(path)) {
        return platform::CheckCanWrite(path, error) == 0;
    }
    // Any report's name will do: only the folder is asked.
    return platform::CheckCanWrite(Sibling(path, BaseName(0, 0), 1), error) == 0;
}

bool WriteReport(const std::string& path, int ccbId, int64_t startUnixMs, const std::string& bytes,
                 std::string* written, std::string* error) {
    return WriteReportAs(path, ".txt", ccbId, startUnixMs, bytes, written, error);
}

bool WriteReportAs(const std::string& path, const std::string& extension, int ccbId,
                   int64_t startUnixMs, const std::string& bytes, std::string* written,
                   std::string* error) {
    // Any PATH that is not a folder is written in place and replaces a file already there.
    if (!IsDirectory(path)) {
        if (written != nullptr) {
            *written = path;
        }
        return WriteFileAtomically(path, bytes, error);
    }
    const std::string base = BaseName(ccbId, startUnixMs);
    platform::AtomicWriteOptions options;
    // With replacement off, claiming a name is atomic: if another program creates it between the
    // Exists check and the write, the write fails with EEXIST.
    options.replaceExisting = false;
    for (int number = 1; number <= kMaxSiblings; ++number) {
        const std::string candidate = Sibling(path, base, number, extension);
        if (Exists(candidate)) {
            continue;
        }
        const int err = platform::WriteFileAtomically(candidate, bytes, options, error);
        if (err == 0) {
            if (written != nullptr) {
                *written = candidate;
            }
            return true;
        }
        // Only a name taken in the meantime moves on to the next number; any other error ends the
        // attempt at once.
        if (err != EEXIST) {
            return false;
        }
    }
    // Every number up to kMaxSiblings was taken; the message names the last one.
    if (error != nullptr) {
        *error = "Cannot write " + Sibling(path, base, kMaxSiblings, extension) + ": " +
                 std::to_string(kMaxSiblings) + " reports of this name are there already";
    }
    return false;
}

}  // namespace veltro::results
