// How the watcher's messages reach its standard error: one line per line of
// text, behind the program's name or, on the journal, behind the priority;
// control characters other than line ends escaped so that no quoted name
// forges a line; and a notice of the batch pass met at every retry said once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_message.h"
#include "said_once.h"
#include "watch_config.h"
#include "watcher.h"

namespace tillwire::watch {
namespace {

TEST(StreamText, EachLineIsAnEntryWithThePriorityOnTheJournalAndTheNameElsewhere) {
    struct Case {
        Level level;
        std::string text;
        std::string journal;
        std::string plain;
    };
    const std::vector<Case> cases = {
        {Level::Error, "no folder", "<3>no folder\n", "tillwire-watch: no folder\n"},
        {Level::Warning, "w", "<4>w\n", "tillwire-watch: w\n"},
        {Level::Notice, "watching /x", "<5>watching /x\n", "tillwire-watch: watching /x\n"},
        {Level::Info, "a.inp printed", "<6>a.inp printed\n", "tillwire-watch: a.inp printed\n"},
        // The port's diagnosis comes in lines: each an entry, each with the
        // priority; a line end of any kind, and none left empty.
        {Level::Warning, "cannot open\n  /dev/ttyUSB0: gone\r\n  check it\r\n",
         "<4>cannot open\n<4>  /dev/ttyUSB0: gone\n<4>  check it\n",
         "tillwire-watch: cannot open\ntillwire-watch:   /dev/ttyUSB0: gone\ntillwire-watch:   check it\n"},
        {Level::Error, "a\rb\n\nc", "<3>a\n<3>b\n<3>c\n", "tillwire-watch: a\ntillwire-watch: b\ntillwire-watch: c\n"},
        // Other control characters stay escaped: no forged priority, no
        // terminal escapes.
        {Level::Info, std::string("x\x1b[2Jy\x7f\tz", 9), "<6>x\\x1b[2Jy\\x7f\\x09z\n",
         "tillwire-watch: x\\x1b[2Jy\\x7f\\x09z\n"},
        {Level::Notice, "", "<5>\n", "tillwire-watch: \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamText(c.level, c.text, true), c.journal) << c.text;
        EXPECT_EQ(StreamText(c.level, c.text, false), c.plain) << c.text;
    }
}

TEST(StreamText, AForgedPriorityInAQuotedLineStaysText) {
    // A line of a message that starts like a priority keeps the message's
    // own before it: the journal reads the first only.
    EXPECT_EQ(StreamText(Level::Info, "first\n<0>emergency", true), "<6>first\n<6><0>emergency\n");
}

TEST(SaidOnce, SaidAgainOnlyWhenTheTextChangesOrTheStateWasForgotten) {
    SaidOnce said;
    EXPECT_TRUE(said.Let("notice:a", "journal place unusable"));
    EXPECT_FALSE(said.Let("notice:a", "journal place unusable"));
    EXPECT_TRUE(said.Let("notice:a", "journal place unusable: another reason"));
    EXPECT_TRUE(said.Let("deliver:1", "cannot write the answer"));
    said.ForgetAll("notice:");
    EXPECT_TRUE(said.Let("notice:a", "journal place unusable: another reason"));
    EXPECT_FALSE(said.Let("deliver:1", "cannot write the answer")) << "another kind is not forgotten";
    said.Forget("deliver:1");
    EXPECT_TRUE(said.Let("deliver:1", "cannot write the answer"));
}

class Collecting : public WatchUi {
public:
    void State(bool, Level level, const std::string& text) override { said.push_back({level, text}); }
    void Note(Level level, const std::string& text) override { said.push_back({level, text}); }
    std::vector<std::pair<Level, std::string>> said;
};

TEST(WatcherNotice, ANoticeOfTheBatchPassMetAtEveryRetryIsSaidOnceAsAWarning) {
    Collecting ui;
    Watcher watcher(WatchConfig{}, std::string(), ui);
    const std::string full = "no folder for the batch journal can be written (/var/lib/tillwire/: Permission denied)";
    for (int retry = 0; retry < 5; ++retry) watcher.Notice(full);
    watcher.Notice("the batch journals in /var/lib/tillwire/ are in use by another run");
    ASSERT_EQ(ui.said.size(), 2u);
    EXPECT_EQ(ui.said[0], std::make_pair(Level::Warning, full));
}

}  // namespace
}  // namespace tillwire::watch
