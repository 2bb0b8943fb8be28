// The file level of a run: line splitting, writing back, the output path and
// the atomic replacement of the answer file.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_file.h"
#include "command_lines.h"
#include "file_system.h"
#include "settings.h"
#include "text_helpers.h"
#include "temp_dir.h"

using namespace tillwire;
using namespace std::string_literals;
using tillwire::testing::TempDir;

// Checks the text and file helpers around a command run, from splitting a text into lines to
// replacing the answer file as a whole. The path tests go through the global Settings, so they set
// it first and put the defaults back at the end. The last two tests compare the quick code with a
// plain equivalent built here: AnswerLine with three ReplaceText calls, and CommandText with
// SplitLines, AnswerLine and JoinLines used in turn.
TEST(SplitLines, EveryKindOfLineEnd) {
    // CR LF counts as one line end, a lone CR or LF as one each, so "a\r\r\nb" has an empty line
    // in the middle. A closing line end opens no further line, and a NUL ends the text. The s
    // suffix keeps the bytes after the NUL in the literal.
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
    // "blank-first.inp" has a good command on its second line and still fails, because the first
    // line decides.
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

    // On POSIX a rename may replace a read-only file when its folder is writable, so a rename
    // alone would not give this refusal.
    std::filesystem::permissions(dir.File("answer.out"), std::filesystem::perms::owner_read);
    EXPECT_FALSE(WriteFileAtomically(dir.File("answer.out"), "lost\r\n"));
    EXPECT_EQ(dir.Read("answer.out"), "new\r\n");

    EXPECT_FALSE(WriteFileAtomically(dir.File("missing/answer.out"), "x"));
    std::filesystem::create_directories(dir.File("folder"));
    EXPECT_FALSE(WriteFileAtomically(dir.File("folder"), "x"));

    // No temporary file is left behind by either outcome.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
    // The two entries are answer.out and folder.
    EXPECT_EQ(entries, 2u);
}

namespace {

// The three placeholder replacements as the run has always done them.
Bytes AnswerByReplaceText(const Bytes& line, const Bytes& series, const Bytes& status, bool ok) {
    // The order matters: "_" is replaced before "__" and takes the first underscore it finds. With
    // status 417, "P,1,__ _;X" becomes "P,1,417_ _;X", and no "__" is left for Ok or Er.
    Bytes answer = line;
    ReplaceText(answer, "______", series, 0);
    ReplaceText(answer, "_", status, 0);
    ReplaceText(answer, "__", ok ? "Ok" : "Er", 0);
    return answer;
}

}  // namespace

TEST(AnswerLine, SameAsTheThreeReplacementsInOrder) {
    const Bytes lines[] = {"S,1,______ _ __;3;12.50;1", "P,1,__ _;X", "T,1,_;__", "no placeholders", "",
                           "______", "_____", "a_b__c___d______e", "x__________y"};
    // Values with underscores can be hit by a later replacement: status "__" turns "T,1,_;__" into
    // "T,1,__;__", then into "T,1,Ok;__".
    const Bytes values[] = {"", "XY0042", "_", "__", "a_b", "A\0B"s, "\0"s, "1234567890123456789"};
    for (const Bytes& line : lines) {
        for (const Bytes& series : values) {
            for (const Bytes& status : values) {
                for (bool ok : {true, false}) {
                    EXPECT_EQ(AnswerLine(line, series, status, ok), AnswerByReplaceText(line, series, status, ok))
                        << '"' << line << "\" series \"" << series << "\" status \"" << status << '"';
                }
            }
        }
    }
}

TEST(CommandText, WritesWhatTheLineListWouldHold) {
    // The answer streamed from the text and the answered lines is the list
    // of lines, answered in place, joined with CR LF.
    const Bytes texts[] = {"F,1,_ __;A\r\nx,_\nF,1,__\r\r\n \t\rlast _", "a\r\nb\0F,1,_;A\r\n"s, "", "\n\n\n",
                           Bytes(70000, 'y') + "_\n" + Bytes(3, '_')};
    for (const Bytes& text : texts) {
        CommandText answered(text);
        std::vector<Bytes> list = SplitLines(text);
        std::string_view line;
        for (size_t index = 0; answered.Next(line); ++index) {
            if (index % 2 == 0) continue;  // every other line is answered
            answered.Answer(index, line, "XY0042", std::to_string(417 + index), index % 3 == 0);
            list[index] = AnswerLine(list[index], "XY0042", std::to_string(417 + index), index % 3 == 0);
        }
        // The line is split from the text again because list[1] already holds an answer without
        // its placeholders.
        if (list.size() > 1) {
            // A line confirmed after the fact replaces its answer.
            answered.Answer(1, SplitLines(text)[1], "XY0042", "999", true);
            list[1] = AnswerLine(SplitLines(text)[1], "XY0042", "999", true);
        }
        Bytes written;
        // The answer may arrive in several pieces, so they are appended in order.
        ASSERT_TRUE(answered.WriteAnswers([&](const char* data, size_t size) {
            written.append(data, size);
            return true;
        }));
        EXPECT_EQ(written, JoinLines(list));
        EXPECT_EQ(answered.Lines(), list.size());
    }
}
