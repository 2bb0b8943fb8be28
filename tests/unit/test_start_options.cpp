// The options of the Linux programs: the driver's (--config, --check, then
// the command file's parameters) and the watcher's (--config only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "start_options.h"

namespace tillwire {
namespace {

// Both programs go through the same ReadStartOptions and differ only in this grammar. The rows
// below show the effect: the driver takes --check, a bare -- and parameters, while the watcher
// gets each of these back as wrong.
constexpr StartGrammar kDriver{true, true};
constexpr StartGrammar kWatcher{false, false};

// Each row gives the words and the whole result expected from them, the empty and false fields
// too, so a word that lands in the wrong field fails the row.
TEST(StartOptions, ReadAsEachProgramTakesThem) {
    using Words = std::vector<std::string>;
    const struct {
        const char* what;
        StartGrammar grammar;
        Words words;
        std::string config;
        bool check, help, version;
        Words parameters;
        // The first word that cannot be taken, at which reading ends. What was read before it
        // stays and what follows is lost: --config a.ini --verbose cash.inp gives config a.ini,
        // wrong --verbose and no parameters, and --bogus --help leaves help false. For --config
        // without its file it is the option itself.
        std::string wrong;
    } kCases[] = {
        {"nothing", kDriver, {}, "", false, false, false, {}, ""},
        {"a command file", kDriver, {"cash.inp"}, "", false, false, false, {"cash.inp"}, ""},
        {"--config FILE", kDriver, {"--config", "a.ini", "cash.inp"}, "a.ini", false, false, false, {"cash.inp"}, ""},
        {"--config=FILE", kDriver, {"--config=a b.ini", "x", "y"}, "a b.ini", false, false, false, {"x", "y"}, ""},
        {"the last --config counts", kWatcher, {"--config", "a.ini", "--config=b.ini"}, "b.ini", false, false, false,
         {}, ""},
        {"--config without its file", kDriver, {"--config"}, "", false, false, false, {}, "--config"},
        {"--check", kDriver, {"--config", "a.ini", "--check"}, "a.ini", true, false, false, {}, ""},
        {"options end at the first parameter", kDriver, {"cash.inp", "--check", "--help"}, "", false, false, false,
         {"cash.inp", "--check", "--help"}, ""},
        {"-- ends the options", kDriver, {"--", "--odd.inp"}, "", false, false, false, {"--odd.inp"}, ""},
        {"a single dash is a parameter", kDriver, {"-", "-x"}, "", false, false, false, {"-", "-x"}, ""},
        {"an unknown option", kDriver, {"--config", "a.ini", "--verbose", "cash.inp"}, "a.ini", false, false, false,
         {}, "--verbose"},
        {"--help", kDriver, {"--help"}, "", false, true, false, {}, ""},
        {"--version", kDriver, {"--version"}, "", false, false, true, {}, ""},
        {"the watcher: --help after --config", kWatcher, {"--config", "a.ini", "--help"}, "a.ini", false, true,
         false, {}, ""},
        {"the watcher: what is wrong comes first", kWatcher, {"--bogus", "--help"}, "", false, false, false, {},
         "--bogus"},
        {"the watcher takes no --check", kWatcher, {"--check"}, "", false, false, false, {}, "--check"},
        {"the watcher takes no parameter", kWatcher, {"cash.inp"}, "", false, false, false, {}, "cash.inp"},
        {"nor --", kWatcher, {"--"}, "", false, false, false, {}, "--"},
    };
    for (const auto& c : kCases) {
        // Names the row in a failure message, as the expectations sit on the same lines for all
        // rows. They are EXPECT, not ASSERT, so one failure does not hide the other fields or the
        // later rows.
        SCOPED_TRACE(c.what);
        const StartOptions read = ReadStartOptions(c.words, c.grammar);
        EXPECT_EQ(read.config, c.config);
        EXPECT_EQ(read.check, c.check);
        EXPECT_EQ(read.help, c.help);
        EXPECT_EQ(read.version, c.version);
        EXPECT_EQ(read.parameters, c.parameters);
        EXPECT_EQ(read.wrong, c.wrong);
    }
}

}  // namespace
}  // namespace tillwire
