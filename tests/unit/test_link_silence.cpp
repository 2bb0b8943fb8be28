// Saying that the register stopped answering while the link still retries:
// the silence watch's rules with times of the test's choosing, and the
// exchange against a register that goes dark after a command, with and
// without an observer (on the register's own clock, so "the observer changes
// nothing" is checked to the millisecond).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "link_silence.h"
#include "schedule_ecr.h"
#include "settings.h"

namespace tillwire {
namespace {

using fakes::Borrow;
using fakes::ScheduleEcr;

std::vector<LinkSilence> g_said;
const ScheduleEcr* g_register = nullptr;

int64_t RegisterClockMs() { return static_cast<int64_t>(g_register->now); }

void Record(const LinkSilence& news) { g_said.push_back(news); }

// One event of a port's life: s select sent, h answer heard, q a wait
// without input, n a new port; at a time in ms.
struct Event {
    char what;
    int64_t atMs;
};

std::string Replay(const std::vector<Event>& events, int64_t noticeMs) {
    g_said.clear();
    SilenceWatch watch;
    for (const Event& e : events) {
        switch (e.what) {
        case 'n': watch.NewPort(); break;
        case 's': watch.SelectSent(e.atMs); break;
        case 'h': watch.Heard(e.atMs, Record); break;
        case 'q': watch.Quiet(e.atMs, noticeMs, Record); break;
        }
    }
    std::string said;
    for (const LinkSilence& news : g_said) {
        said += (said.empty() ? "" : " ") + std::string(news.silent ? "silent" : "back") + "@" +
                std::to_string(news.nowMs) + "/since" + std::to_string(news.sinceMs);
    }
    return said;
}

TEST(SilenceWatch, SaysOnceWhenSelectsGoUnansweredAndOnceWhenHeardAgain) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"answered selects say nothing", {{'n', 0}, {'s', 10}, {'h', 20}, {'s', 30}, {'q', 85}, {'h', 90}}, ""},
        {"quiet shorter than the notice time", {{'n', 0}, {'s', 0}, {'h', 5}, {'s', 100}, {'q', 3099}}, ""},
        {"counted from the first unanswered select, said once",
         {{'n', 0}, {'s', 0}, {'h', 5}, {'s', 100}, {'q', 155}, {'s', 160}, {'q', 3100}, {'s', 3110}, {'q', 9000}},
         "silent@3100/since100"},
        {"heard again after it was said",
         {{'n', 0}, {'s', 0}, {'h', 5}, {'s', 100}, {'q', 3200}, {'s', 3300}, {'h', 7000}, {'s', 7100}, {'h', 7110}},
         "silent@3200/since100 back@7000/since100"},
        {"a register that never answered on this port is not said to have stopped",
         {{'n', 0}, {'s', 0}, {'q', 5000}, {'s', 5100}, {'q', 60000}}, ""},
        {"a new port starts afresh: nothing owed of the last one",
         {{'n', 0}, {'s', 0}, {'h', 5}, {'s', 100}, {'q', 3200}, {'n', 4000}, {'s', 4000}, {'h', 4010}}, "silent@3200/since100"},
        {"a second silence is said again",
         {{'n', 0}, {'s', 0}, {'h', 5}, {'s', 10}, {'q', 3100}, {'h', 3200}, {'s', 4000}, {'q', 7500}},
         "silent@3100/since10 back@3200/since10 silent@7500/since4000"},
    };
    for (const Case& c : cases) EXPECT_EQ(Replay(c.events, 3000), c.said) << c.what;
}

// What a batch of four lines did, on the register's clock.
struct Outcome {
    std::vector<bool> ok;
    long long selects = 0;
    long long frames = 0;
    size_t executed = 0;
    double endMs = 0;
    std::vector<LinkSilence> said;
};

Outcome RunBatch(int darkMsAfterLine2, bool observe) {
    Settings = TSettings{};
    Settings.Retry = 20;
    Settings.RetryCmd = 5;
    ScheduleEcr ecr;
    if (darkMsAfterLine2 > 0) ecr.darkAfterFrame[2] = darkMsAfterLine2;
    SetSerialPortFactory([&ecr] { return Borrow(ecr); });
    g_said.clear();
    g_register = &ecr;
    SetLinkSilenceClock(RegisterClockMs);
    SetLinkSilenceObserver(observe ? Record : nullptr);
    Outcome outcome;
    Bytes series, status;
    EXPECT_TRUE(OpenPort());
    EXPECT_TRUE(OpenExchange(1, series, &status));
    for (int line = 1; line <= 4; ++line) {
        LineAttempts attempts;
        bool ok = false;
        for (int call = 0; call < Settings.RetryCmd && !ok; ++call) ok = RunCommand('S', 1, "x;1;1", status, &attempts);
        outcome.ok.push_back(ok);
        if (attempts.Unconfirmed) break;  // the driver stops there too
    }
    ClosePort();
    SetLinkSilenceObserver(nullptr);
    SetLinkSilenceClock(nullptr);
    SetSerialPortFactory(nullptr);
    outcome.selects = ecr.selects;
    outcome.frames = ecr.commandFrames;
    outcome.executed = ecr.executed.size();
    outcome.endMs = ecr.now;
    outcome.said = g_said;
    return outcome;
}

TEST(LinkSilence, ADarkRegisterIsSaidWhileTheLinkRetriesAndTheLinkDoesTheSame) {
    struct Case {
        const char* what;
        int darkMs;
        std::vector<bool> ok;
        std::vector<bool> said;  // silent?, in order
    };
    const std::vector<Case> cases = {
        {"a register that keeps answering", 0, {true, true, true, true}, {}},
        {"dark for 4 s after line 2, back within its poll", 4000, {true, true, true, true}, {true, false}},
        {"dark for 30 s, back within the line's attempts", 30000, {true, true, true, true}, {true, false}},
        {"dark beyond every retry: line 2 stays in doubt", 3600000, {true, false}, {true}},
    };
    for (const Case& c : cases) {
        const Outcome seen = RunBatch(c.darkMs, true);
        const Outcome unseen = RunBatch(c.darkMs, false);
        EXPECT_EQ(seen.ok, c.ok) << c.what;
        std::vector<bool> said;
        for (const LinkSilence& news : seen.said) {
            said.push_back(news.silent);
            const int64_t quietMs = news.nowMs - news.sinceMs;
            if (news.silent) {
                // Within the next waits after the notice time, not at the end
                // of the retries.
                EXPECT_GE(quietMs, kSilenceNoticeMs) << c.what;
                EXPECT_LT(quietMs, kSilenceNoticeMs + 1500) << c.what;
            } else {
                EXPECT_GE(quietMs, c.darkMs) << c.what;
            }
        }
        EXPECT_EQ(said, c.said) << c.what;
        EXPECT_TRUE(unseen.said.empty()) << c.what;
        // The observer only looks: the same selects, frames and executions,
        // ending at the same moment.
        EXPECT_EQ(seen.ok, unseen.ok) << c.what;
        EXPECT_EQ(seen.selects, unseen.selects) << c.what;
        EXPECT_EQ(seen.frames, unseen.frames) << c.what;
        EXPECT_EQ(seen.executed, unseen.executed) << c.what;
        EXPECT_DOUBLE_EQ(seen.endMs, unseen.endMs) << c.what;
        EXPECT_EQ(seen.executed, c.ok.back() ? 4u : 2u) << c.what;
    }
}

}  // namespace
}  // namespace tillwire
