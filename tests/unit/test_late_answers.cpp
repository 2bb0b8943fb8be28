// An ECR that answers every select late gets selected again before it has
// answered, and its answers queue up on the line. None of them may pass for
// the status after a command, or a retry prints the line twice.
#include <gtest/gtest.h>

#include <sstream>

#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "late_ecr_port.h"
#include "settings.h"

namespace tillwire {
namespace {

using fakes::LateEcrPort;
using fakes::Borrow;

// Runs the same three print lines through ProcessCommands against a simulated ECR, once for each
// combination of fault, answer delay and retry settings. After each run it compares two accounts
// of what happened: the bodies the ECR executed, and the result written back into the lines.
// Settings and the port factory are global, so each run sets both afresh and closes the port while
// its simulated ECR still exists.
struct Fault {
    const char* name;
    void (*apply)(LateEcrPort&);
};

// The entries capture nothing, which is what lets a lambda convert to the plain function pointer
// in Fault.
const Fault kFaults[] = {
    {"none", [](LateEcrPort&) {}},
    {"first command refused", [](LateEcrPort& ecr) { ecr.refuse = {1}; }},
    {"answer after command 1 lost", [](LateEcrPort& ecr) { ecr.loseAnswer = {1}; }},
    {"answer after command 2 corrupted", [](LateEcrPort& ecr) { ecr.corruptAnswer = {2}; }},
    {"refused, then lost, then corrupted",
     [](LateEcrPort& ecr) {
         ecr.refuse = {1};
         ecr.loseAnswer = {2};
         ecr.corruptAnswer = {3};
     }},
    {"selects 4 to 9 ignored", [](LateEcrPort& ecr) { ecr.ignoreSelects = {4, 5, 6, 7, 8, 9}; }},
};

class LateAnswers : public ::testing::Test {
protected:
    void TearDown() override {
        ClosePort();
        // The last factory installed refers to an ECR local to the loop, gone by now, so it must
        // not stay in place for a later test.
        SetSerialPortFactory(nullptr);
    }
};

TEST_F(LateAnswers, NoLineIsExecutedTwiceAndAnExecutedLineSucceeds) {
    const double delays[] = {50, 150, 200, 400, 1000};
    const int retries[] = {5, 20, 100};
    const int retryCmds[] = {1, 3, 6};
    int runsWithTraffic = 0;
    for (const Fault& fault : kFaults) {
        for (double delay : delays) {
            for (int retry : retries) {
                for (int retryCmd : retryCmds) {
                    std::ostringstream what;
                    what << fault.name << ", answers " << delay << " ms late, Retry " << retry
                         << ", RetryCmd " << retryCmd;
                    SCOPED_TRACE(what.str());
                    Settings = TSettings{};
                    Settings.Retry = retry;
                    Settings.RetryCmd = retryCmd;
                    LateEcrPort ecr;
                    ecr.answerDelayMs = delay;
                    fault.apply(ecr);
                    SetSerialPortFactory([&ecr] { return Borrow(ecr); });

                    // Built anew for each run because ProcessCommands writes its results into
                    // these strings; an old Ok would spoil the check below.
                    std::vector<Bytes> lines = {"F,1,_ __;ONE", "F,1,_ __;TWO", "F,1,_ __;THREE"};
                    const int code = ProcessCommands(lines);
                    ClosePort();
                    if (code != 0) {
                        // Nothing reached the ECR before the opening exchange failed.
                        EXPECT_EQ(ecr.commandFrames, 0);
                        continue;
                    }
                    ++runsWithTraffic;
                    // The form in which the lines reach the ECR: the fields between the command
                    // letter and the semicolon are dropped, so F,1,_ __;ONE arrives as F;ONE.
                    const char* bodies[] = {"F;ONE", "F;TWO", "F;THREE"};
                    for (size_t i = 0; i < 3; ++i) {
                        const auto times = std::count(ecr.executed.begin(), ecr.executed.end(), Bytes(bodies[i]));
                        EXPECT_LE(times, 1) << "line " << i + 1 << " printed " << times << " times";
                        const bool ok = lines[i].find("Ok") != Bytes::npos;
                        // Checks both directions: an Ok without an execution fails, and so does a
                        // line that was executed but not reported Ok.
                        EXPECT_EQ(ok, times == 1) << "line " << i + 1 << ": " << lines[i];
                    }
                }
            }
        }
    }
    // Runs that fail at the opening skip the line checks. Of the 6 x 5 x 3 x 3 = 270 combinations,
    // more than 100 must get past it, or the test would pass while proving little.
    EXPECT_GT(runsWithTraffic, 100);
}

}  // namespace
}  // namespace tillwire
