// Which command file a run takes, and how a raw Windows command line splits.
#include <gtest/gtest.h>

#include <filesystem>

#include "file_system.h"
#include "input_resolution.h"
#include "temp_dir.h"

using namespace tillwire;
using tillwire::testing::TempDir;

// Covers the way from a raw command line to a command file: the line is split into words, then
// candidate names are tried in a fixed order until one names a file. The first two tests compare
// plain strings, while the fixture tests lay out real files in a temporary folder. Those tests
// change the current folder, which belongs to the whole process, so the fixture puts it back after
// each one.
TEST(SplitCommandLine, BlanksControlsAndQuotes) {
    struct Case { std::string line; std::vector<std::string> words; } cases[] = {
        {"Tillwire.exe", {"Tillwire.exe"}},
        {"Tillwire.exe print.dat", {"Tillwire.exe", "print.dat"}},
        {"  Tillwire.exe \t a\x01" "b  ", {"Tillwire.exe", "a", "b"}},
        {"\"C:\\Program Files\\T\\Tillwire.exe\" \"my file.inp\"", {"C:\\Program Files\\T\\Tillwire.exe", "my file.inp"}},
        {"t a\"b c\"d", {"t", "ab cd"}},
        {"t \"\" x", {"t", "", "x"}},
        {"t C:\\dir\\ \"x\\\"", {"t", "C:\\dir\\", "x\\"}},  // backslashes are ordinary
        {"t \"open ended", {"t", "open ended"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(InputCandidates, SixInOrder) {
    // With no parameters an empty name stands in for one, giving "" and "D/" ahead of the default
    // name: four candidates, not six.
    EXPECT_EQ(InputCandidates({}, "D/", "CASH.INP"),
              (std::vector<std::string>{"", "D/", "CASH.INP", "D/CASH.INP"}));
    // Just the first and last parameters count, so m yields no candidate. The folder is joined on
    // as it stands and must already end in a separator.
    EXPECT_EQ(InputCandidates({"a", "m", "z"}, "D/", "CASH.INP"),
              (std::vector<std::string>{"a", "z", "D/a", "D/z", "CASH.INP", "D/CASH.INP"}));
}

namespace {

// Runs the resolution inside a folder layout: cur/ is the current folder,
// exe/ the executable's folder.
class Resolution : public ::testing::Test {
protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::create_directories(dir.File("cur"));
        std::filesystem::create_directories(dir.File("exe"));
        std::filesystem::current_path(dir.File("cur"));
        exeDir = dir.File("exe") + PathSeparator();
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time dir goes away.
    void TearDown() override { std::filesystem::current_path(previous); }
    std::optional<std::string> Resolve(const std::vector<std::string>& parameters) {
        return ResolveCommandFile(parameters, exeDir, "CASHFILE.INP");
    }
    TempDir dir;
    std::filesystem::path previous;
    std::string exeDir;
};

}  // namespace

TEST_F(Resolution, TableOfLayouts) {
    dir.Write("cur/here.inp", "x");
    dir.Write("exe/there.inp", "x");
    std::filesystem::create_directories(dir.File("cur/folder.inp"));
    // No default file exists here, so nullopt means that no candidate fitted. With missing.inp and
    // there.inp, both names fail in cur/, then exe/missing.inp fails and exe/there.inp is taken.
    struct Case { std::vector<std::string> parameters; std::optional<std::string> expected; } cases[] = {
        {{}, std::nullopt},
        {{"here.inp"}, "here.inp"},
        {{"there.inp"}, exeDir + "there.inp"},
        {{"missing.inp", "ignored.inp", "here.inp"}, "here.inp"},
        {{"here.inp", "there.inp"}, "here.inp"},
        {{"missing.inp", "there.inp"}, exeDir + "there.inp"},
        {{"folder.inp"}, std::nullopt},
        {{""}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets tell one empty parameter, shown as [], from no parameters at all.
        for (const auto& p : c.parameters) shown += "[" + p + "]";
        EXPECT_EQ(Resolve(c.parameters), c.expected) << shown;
    }
}

TEST_F(Resolution, DefaultFileIsTheFallback) {
    dir.Write("exe/CASHFILE.INP", "x");
    EXPECT_EQ(Resolve({}), exeDir + "CASHFILE.INP");
    EXPECT_EQ(Resolve({"missing.inp"}), exeDir + "CASHFILE.INP");
    // The files add up as the test goes on, so the order of these steps matters: this one now
    // competes with the copy in exe/.
    dir.Write("cur/CASHFILE.INP", "x");
    EXPECT_EQ(Resolve({}), "CASHFILE.INP");  // the current folder wins
    dir.Write("cur/given.inp", "x");
    EXPECT_EQ(Resolve({"given.inp"}), "given.inp");  // a parameter beats the default
}
