// The file level of a run: line splitting, writing back, the output path and
// the atomic replacement of the answer file.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_file.h"
#include "file_system.h"
#include "settings.h"
#include "temp_dir.h"

using namespace tillwire;
using namespace std::string_literals;
using tillwire::testing::TempDir;

TEST(SplitLines, EveryKindOfLineEnd) {
    struct Case { std::string text; std::vector<std::string> lines; } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\nb\0c\r\nd"s, {"a", "b"}},
        {"\0abc"s, {}},
        {" \t \r\n", {" \t "}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(JoinLines, EveryLineEndsInCrLf) {
    EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(JoinLines({}), "");
}

TEST(OutputPath, SameFileOrTheAnswerFile) {
    Settings = TSettings{};
    EXPECT_EQ(OutputPath("in/cash.inp"), "in/cash.inp");
    Settings.SameFile = false;
    Settings.FilePath = "answers.out";
    EXPECT_EQ(OutputPath("in/cash.inp"), "answers.out");
    Settings = TSettings{};
}

TEST(ProcessCommandFile, UnreadableOrEmptyFilesGiveCodeOneAndWriteNothing) {
    TempDir dir;
    Settings = TSettings{};
    Settings.SameFile = false;
    Settings.FilePath = dir.File("answer.out");
    dir.Write("empty.inp", "");
    dir.Write("blank-first.inp", "   \r\nS,1,_;1\r\n");
    dir.Write("bad-address.inp", "S,one,_;1\r\n");
    std::filesystem::create_directories(dir.File("folder.inp"));
    for (const char* name : {"missing.inp", "empty.inp", "blank-first.inp", "bad-address.inp", "folder.inp"})
        EXPECT_EQ(ProcessCommandFile(dir.File(name)), rcCannotLoad) << name;
    EXPECT_FALSE(std::filesystem::exists(dir.File("answer.out")));
    Settings = TSettings{};
}

TEST(WriteFileAtomically, ReplacesWholeOrLeavesTheOldFile) {
    TempDir dir;
    dir.Write("answer.out", "old\r\n");
    ASSERT_TRUE(WriteFileAtomically(dir.File("answer.out"), "new\r\n"));
    EXPECT_EQ(dir.Read("answer.out"), "new\r\n");

    std::filesystem::permissions(dir.File("answer.out"), std::filesystem::perms::owner_read);
    EXPECT_FALSE(WriteFileAtomically(dir.File("answer.out"), "lost\r\n"));
    EXPECT_EQ(dir.Read("answer.out"), "new\r\n");

    EXPECT_FALSE(WriteFileAtomically(dir.File("missing/answer.out"), "x"));
    std::filesystem::create_directories(dir.File("folder"));
    EXPECT_FALSE(WriteFileAtomically(dir.File("folder"), "x"));

    // No temporary file is left behind by either outcome.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 2u);
}
