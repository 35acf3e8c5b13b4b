// The temporary folder and file helpers every suite's tests stand on: a
// folder left behind or a write that fails unseen would let one test read
// another's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace veltro::test {
namespace {

TEST(TempDir, IsFreshPerObjectAndGoesWithEverythingInIt) {
    std::string kept;
    {
        TempDir dir("veltro-check");
        TempDir other("veltro-check");
        EXPECT_NE(dir.path(), other.path());
        EXPECT_TRUE(ListDir(dir.path()).empty());
        ASSERT_EQ(::mkdir((dir / "deep").c_str(), 0755), 0);
        WriteFile(dir / "deep/file", "x");
        ASSERT_EQ(::symlink("/nonexistent", (dir / "link").c_str()), 0);
        kept = dir.path();
        EXPECT_NE(kept.find("/veltro-check-"), std::string::npos) << kept;
    }
    EXPECT_FALSE(Exists(kept));
}

TEST(FileHelpers, ReadWhatWasWrittenByteForByte) {
    TempDir dir;
    const std::string bytes("a\0b\r\n\xff", 6);
    WriteFile(dir / "f", bytes);
    EXPECT_EQ(ReadFile(dir / "f"), bytes);
    EXPECT_EQ(ReadRegularFile(dir / "f"), std::optional<std::string>(bytes));
    // A second write replaces the first.
    WriteFile(dir / "f", "z");
    EXPECT_EQ(ReadFile(dir / "f"), "z");
}

TEST(FileHelpers, WhatIsNoReadableFileReadsAsNothing) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    for (const char* name : {"missing", "folder"}) {
        EXPECT_EQ(ReadFile(dir / name), "") << name;
        EXPECT_EQ(ReadRegularFile(dir / name), std::nullopt) << name;
    }
    // Empty and missing differ only for ReadRegularFile.
    WriteFile(dir / "empty", "");
    EXPECT_EQ(ReadRegularFile(dir / "empty"), std::optional<std::string>(""));
}

TEST(FileHelpers, AWriteThatCannotLandThrows) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    // Under a regular file (ENOTDIR) and onto a folder (EISDIR): both fail
    // for root too.
    EXPECT_THROW(WriteFile(dir / "file/inner", "y"), std::runtime_error);
    EXPECT_THROW(WriteFile(dir / "folder", "y"), std::runtime_error);
    EXPECT_EQ(ReadFile(dir / "file"), "x");
}

TEST(FileHelpers, ListDirIsSortedAndExistsCountsADanglingLink) {
    TempDir dir;
    for (const char* name : {"b", "a", "c"}) {
        WriteFile(dir / name, "");
    }
    ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a", "b", "c", "dangling"}));
    EXPECT_TRUE(ListDir(dir / "missing").empty());
    EXPECT_TRUE(Exists(dir / "dangling"));
    EXPECT_FALSE(Exists(dir / "missing"));
}

}  // namespace
}  // namespace veltro::test
