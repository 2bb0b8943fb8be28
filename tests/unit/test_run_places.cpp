// Which configuration the Linux driver reads, which folder the command-file
// rule calls the program's folder, and where its journals go first.
#include <gtest/gtest.h>

#include <set>

#include "run_places.h"

namespace tillwire {
namespace {

// Each row gives the files that exist and the settings made, then the three places expected. Most
// rows also list a file of lower rank, so a row passes only if the order is kept: in the first,
// /c/a.ini must win although /e/b.ini and /opt/tw/Tillwire.ini exist too.
TEST(LinuxPlaces, TheFirstConfigurationThatExistsWins) {
    // The two folders differ so that programFolder shows which was taken: exe when the
    // configuration lies beside the program or none is found, cwd in the other rows. Both end in a
    // slash, and the results are compared as exact strings.
    const std::string exe = "/opt/tw/";
    const std::string cwd = "/shop/work/";
    const struct {
        const char* what;
        std::set<std::string> files;
        std::string option, env, xdg;
        std::string configuration, programFolder, journalFolder;
    } kCases[] = {
        {"--config first", {"/c/a.ini", "/e/b.ini", "/opt/tw/Tillwire.ini"}, "/c/a.ini", "/e/b.ini", "",
         "/c/a.ini", cwd, "/c/"},
        {"a relative --config is the current folder's", {"/shop/work/my.ini"}, "my.ini", "", "",
         "/shop/work/my.ini", cwd, cwd},
        {"then $TILLWIRE_CONFIG", {"/e/b.ini", "/opt/tw/Tillwire.ini"}, "", "/e/b.ini", "", "/e/b.ini", cwd, "/e/"},
        {"then beside the program", {"/opt/tw/Tillwire.ini", "/home/u/.config/tillwire/Tillwire.ini"}, "", "", "",
         "/opt/tw/Tillwire.ini", exe, exe},
        {"then the user's folder", {"/home/u/.config/tillwire/Tillwire.ini", "/etc/tillwire/Tillwire.ini"}, "", "", "",
         "/home/u/.config/tillwire/Tillwire.ini", cwd, "/home/u/.config/tillwire/"},
        {"$XDG_CONFIG_HOME moves it", {"/x/tillwire/Tillwire.ini", "/home/u/.config/tillwire/Tillwire.ini"}, "", "",
         "/x", "/x/tillwire/Tillwire.ini", cwd, "/x/tillwire/"},
        {"a relative $XDG_CONFIG_HOME is ignored", {"/home/u/.config/tillwire/Tillwire.ini"}, "", "", "rel",
         "/home/u/.config/tillwire/Tillwire.ini", cwd, "/home/u/.config/tillwire/"},
        {"then /etc, whose state goes to the user's state folder", {"/etc/tillwire/Tillwire.ini"}, "", "", "",
         "/etc/tillwire/Tillwire.ini", cwd, "/home/u/.local/state/tillwire/"},
        {"none: built-in settings beside the program", {}, "", "", "", "/opt/tw/Tillwire.ini", exe, exe},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The fields are filled by position and several neighbours are strings, so a changed order
        // in PlaceFacts could still compile and feed the wrong value. The lambda holds c by
        // reference, which is valid because facts ends with the same pass of the loop.
        PlaceFacts facts{c.option, c.env, c.xdg, "/home/u", exe, cwd,
                         [&c](const std::string& path) { return c.files.count(path) != 0; }, "", false,
                         "/home/u/.local/state/tillwire"};
        std::string error;
        const auto places = ChooseLinuxPlaces(facts, error);
        // ASSERT leaves the test here, because the lines below dereference the optional; the rows
        // after a failing one are then not run.
        ASSERT_TRUE(places.has_value()) << error;
        EXPECT_EQ(places->configuration, c.configuration);
        EXPECT_EQ(places->programFolder, c.programFolder);
        EXPECT_EQ(places->journalFolder, c.journalFolder);
    }
}

// A configuration under /etc must send its journals elsewhere and report /etc/tillwire/ as
// oldJournalFolder. The last row is the counter-case: even for root, /srv/shop/ keeps its journals
// and the old folder stays empty.
TEST(LinuxPlaces, StateNeverGoesToEtc) {
    const struct {
        const char* what;
        // configFile is the only file that exists in its row. With an empty option it has to be
        // found by the search itself.
        std::string configFile, option, xdgState;
        bool root;
        std::string journalFolder, oldJournalFolder;
    } kCases[] = {
        {"root", "/etc/tillwire/Tillwire.ini", "", "", true, "/var/lib/tillwire/", "/etc/tillwire/"},
        {"the service sets $XDG_STATE_HOME", "/etc/tillwire/shop.ini", "/etc/tillwire/shop.ini", "/var/lib", false,
         "/var/lib/tillwire/", "/etc/tillwire/"},
        {"a user", "/etc/tillwire/Tillwire.ini", "", "", false, "/home/u/.local/state/tillwire/", "/etc/tillwire/"},
        {"a relative $XDG_STATE_HOME is ignored", "/etc/tillwire/Tillwire.ini", "", "state", true,
         "/var/lib/tillwire/", "/etc/tillwire/"},
        {"a configuration elsewhere keeps its journals", "/srv/shop/Tillwire.ini", "/srv/shop/Tillwire.ini", "",
         true, "/srv/shop/", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        PlaceFacts facts{c.option, "", "", "/home/u", "/usr/bin/", "/w/",
                         [&c](const std::string& path) { return path == c.configFile; }, "", false, ""};
        facts.xdgStateHome = c.xdgState;
        facts.isRoot = c.root;
        // The same for every row, so the root rows also prove that it is passed over for
        // /var/lib/tillwire/.
        facts.userStateFolder = "/home/u/.local/state/tillwire";
        std::string error;
        const auto places = ChooseLinuxPlaces(facts, error);
        ASSERT_TRUE(places.has_value()) << error;
        EXPECT_EQ(places->configuration, c.configFile);
        EXPECT_EQ(places->journalFolder, c.journalFolder);
        EXPECT_EQ(places->oldJournalFolder, c.oldJournalFolder);
        // The + 1 keeps the slash: in "/etc/tillwire/shop.ini" the last one is at index 13, so 14
        // characters remain, "/etc/tillwire/".
        EXPECT_EQ(places->configFolder, c.configFile.substr(0, c.configFile.rfind('/') + 1));
    }
}

// The missing file is named once by the option and once by the environment; both must fail with an
// error that contains its path.
TEST(LinuxPlaces, AConfigurationNamedOnPurposeMustExist) {
    for (const bool byOption : {true, false}) {
        PlaceFacts facts{byOption ? "/no/such.ini" : "", byOption ? "" : "/no/such.ini", "", "/home/u", "/opt/tw/",
                         "/w/", [](const std::string&) { return true; }, "", false, ""};
        // Every other path exists here, so quietly falling back to a place of lower rank would
        // give a result and fail the test.
        facts.fileExists = [](const std::string& path) { return path != "/no/such.ini"; };
        std::string error;
        EXPECT_FALSE(ChooseLinuxPlaces(facts, error).has_value());
        EXPECT_NE(error.find("/no/such.ini"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tillwire
