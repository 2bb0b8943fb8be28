// What the driver's messages say beside their fixed texts: why a command
// file is no command file (exit status 1), which names were tried when none
// was found (5), and that every line on a line-oriented stream carries the
// program's prefix.
#include <gtest/gtest.h>

#include "command_file.h"
#include "command_file_reason.h"
#include "input_resolution.h"
#include "run_notices.h"
#include "settings.h"
#include "temp_dir.h"

using namespace tillwire;
using namespace std::string_literals;
using tillwire::testing::TempDir;

// Each text stands for the whole content of f.inp. The s suffix matters where a text holds a 0
// byte: without it the string would end there, and the second case would turn into the empty one.
// Cutting keeps 60 characters and adds the dots: in the last case the line shows "S," and 58 of
// its 70 x, while the address alone shows 60.
TEST(UnusableCommandFileReason, SaysWhatIsWrongWithTheFirstLine) {
    struct Case { std::string text, reason; } cases[] = {
        {"", "f.inp is empty"},
        {"\0S,1,_;1\r\n"s, "f.inp starts with a 0 byte: it holds no line (it is no text file)"},
        {" \t \r\nS,1,_;1\r\n",
         "the first line of f.inp is blank: it must name the ECR's address, as in S,1,______ _ __;1;1.00;1"},
        {"PRINT THANK YOU\r\n",
         "the first line of f.inp, \"PRINT THANK YOU\", has no address field: it must name the ECR's address, as in "
         "S,1,______ _ __;1;1.00;1"},
        {"S,one,_;1\r\n",
         "the ECR address in the first line of f.inp, \"one\", is not a whole number (the line: \"S,one,_;1\")"},
        {"S,,_;1", "the ECR address in the first line of f.inp, \"\", is not a whole number (the line: \"S,,_;1\")"},
        // A binary file shows as one, and a long line is cut.
        {"\x89PNG,\x01\x02,x\nrest"s,
         "the ECR address in the first line of f.inp, \"\\x01\\x02\", is not a whole number (the line: "
         "\"\\x89PNG,\\x01\\x02,x\")"},
        {"S," + std::string(70, 'x'),
         "the ECR address in the first line of f.inp, \"" + std::string(60, 'x') +
             "...\", is not a whole number (the line: \"S," + std::string(58, 'x') + "...\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnusableCommandFileReason("f.inp", c.text), c.reason) << c.text;
}

// The same reasons by way of ProcessCommandFile. The temporary path is known only at run time, so
// the checks search the detail for the path and for a piece of the reason instead of comparing it
// whole.
TEST(UnusableCommandFileReason, ReachesTheRunReportOfEveryFileThatGivesCodeOne) {
    TempDir dir;
    Settings = TSettings{};
    Settings.SameFile = false;
    Settings.FilePath = dir.File("answer.out");
    const struct { const char* name; std::string text; const char* says; } files[] = {
        {"empty.inp", "", " is empty"},
        {"binary.inp", "\0\x01\x02"s, "starts with a 0 byte"},
        {"blank-first.inp", "   \r\nS,1,_;1\r\n", "is blank"},
        {"bad-address.inp", "S,one,_;1\r\n", "is not a whole number"},
    };
    for (const auto& f : files) {
        dir.Write(f.name, f.text);
        // A new report for each file, so that a detail left by the previous one cannot satisfy the
        // checks.
        RunReport report;
        EXPECT_EQ(ProcessCommandFile(dir.File(f.name), &report), rcCannotLoad) << f.name;
        EXPECT_NE(report.detail.find(dir.File(f.name)), std::string::npos) << report.detail;
        EXPECT_NE(report.detail.find(f.says), std::string::npos) << report.detail;
    }
    // A file that cannot be read keeps the system's reason (in the system's words).
    RunReport report;
    EXPECT_EQ(ProcessCommandFile(dir.File("missing.inp"), &report), rcCannotLoad);
    const std::string lead = "cannot read " + dir.File("missing.inp") + ": ";
    // rfind from position 0 can match only at the start, so this asks whether the detail begins
    // with the lead.
    EXPECT_EQ(report.detail.rfind(lead, 0), 0u) << report.detail;
    EXPECT_GT(report.detail.size(), lead.size()) << report.detail;
    // Settings is global. EXPECT checks do not leave the test when they fail, so this reset is
    // reached even then.
    Settings = TSettings{};
}

// The order is: all parameters as given, all of them behind the folder, then the default name
// without and with the folder.
TEST(NamesTriedText, EachCandidateOnceInOrder) {
    EXPECT_EQ(NamesTriedText(InputCandidates({"a.inp", "b.inp"}, "/p/", "CASH.INP")),
              "no command file found; the names tried, in order:\n  a.inp\n  b.inp\n  /p/a.inp\n  /p/b.inp\n"
              "  CASH.INP\n  /p/CASH.INP");
    // One parameter is the first and the last; none leaves the default only.
    EXPECT_EQ(NamesTriedText(InputCandidates({"a.inp"}, "/p/", "CASH.INP")),
              "no command file found; the names tried, in order:\n  a.inp\n  /p/a.inp\n  CASH.INP\n  /p/CASH.INP");
    EXPECT_EQ(NamesTriedText(InputCandidates({}, "/p/", "CASH.INP")),
              "no command file found; the names tried, in order:\n  CASH.INP\n  /p/CASH.INP");
}

// LF, CR and CR LF each end one line, and a line end at the very end opens no further one. The
// first line takes the first prefix and the others the second; empty text still gives one line.
TEST(PrefixedLines, EveryLineCarriesThePrefix) {
    struct Case { std::string text, lines; } cases[] = {
        {"one", "P: one\n"},
        {"", "P: \n"},
        {"one\ntwo", "P: one\nP:   two\n"},
        {"one\r\ntwo\rthree\n", "P: one\nP:   two\nP:   three\n"},
        {"one\n\nthree", "P: one\nP:   \nP:   three\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrefixedLines(c.text, "P: ", "P:   "), c.lines) << c.text;
}
