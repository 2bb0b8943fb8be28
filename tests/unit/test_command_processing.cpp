// ProcessCommands against a fake ECR: which lines are sent, with what data,
// and how each line comes back.
#include <gtest/gtest.h>

#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "settings.h"

namespace tillwire {
namespace {

using fakes::Borrow;
using fakes::FakeEcr;
using fakes::FakeSerialPort;
using Lines = std::vector<Bytes>;

// Runs ProcessCommands on lists of lines in memory, with a fake ECR at address 1 behind a fake
// serial port. A test sets the global Settings and the fake's behaviour, then checks the return
// code, the lines as rewritten in place and the command bodies the fake recorded. The status value
// starts at 417 and moves on by one with an executed command, so the numbers in the answers also
// show which lines were carried out.
class ProcessingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        Settings.Retry = 20;  // enough reads for the fake's status frames
        UsePort(port);
    }
    void TearDown() override {
        // The port is closed while the fake it borrows still exists. The factory goes too, as it
        // holds references to this fixture.
        ClosePort();
        SetSerialPortFactory(nullptr);
    }
    void UsePort(FakeSerialPort& line) {
        // The port is captured by reference, so it must live until the run using it has ended or
        // another UsePort call has replaced the factory.
        SetSerialPortFactory([this, &line] {
            ++portsMade;
            return Borrow(line);
        });
    }

    FakeSerialPort port;
    // Declared after port, because members are built in order of declaration and the fake needs
    // the port.
    FakeEcr ecr{port, 1};
    int portsMade = 0;
};

TEST_F(ProcessingTest, WorkedExample) {
    Settings.WorkWithDecimals = 0;
    Settings.ExitOnError = true;
    Settings.RetryCmd = 5;
    ecr.executes = [](const Bytes& body) { return body[0] != 'X'; };  // the ECR ignores this X
    Lines lines = {
        "S,1,______ _ __;3;12.50;1",
        "P,1,______ _ __;THANK YOU",
        "T,1,______ _ __;;7.25",
    };
    // A failed line does not change the return code; it shows only as Er in the line itself.
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{
                         "S,1,XY0042 417 Ok;3;12.50;1",
                         "P,1,XY0042 418 Er;THANK YOU",
                         "T,1,______ _ __;;7.25",
                     }));
    // The price 12.50 is cut to 12, the ignored X is sent RetryCmd = 5 times, and ExitOnError
    // keeps the T line from being sent.
    EXPECT_EQ(ecr.commands, (Lines{"L;;3;12;1", "X;THANK YOU", "X;THANK YOU", "X;THANK YOU", "X;THANK YOU",
                                   "X;THANK YOU"}));
    EXPECT_TRUE(port.released);
}

TEST_F(ProcessingTest, FirstLineDecidesBeforeThePortIsOpened) {
    const Lines cases[] = {
        {},
        {" \t", "C,1,_ __"},
        {"C,x,_ __"},
        {"C,,_ __"},
        {"C;1;_"},
        {"C,1 ,_"},
    };
    // The second case has a good command after a blank first line and is still refused. "1 " with
    // a trailing blank is no address either.
    for (const Lines& original : cases) {
        Lines lines = original;
        EXPECT_EQ(ProcessCommands(lines), 1) << (original.empty() ? "(empty)" : original[0]);
        EXPECT_EQ(lines, original);
    }
    EXPECT_EQ(portsMade, 0);
}

TEST_F(ProcessingTest, PortOrEcrFailureLeavesTheLinesAlone) {
    const Lines original = {"C,1,_ __", "C,1,_ __"};
    Lines lines = original;
    port.openError = 5;
    EXPECT_EQ(ProcessCommands(lines), 3);
    EXPECT_EQ(lines, original);
    EXPECT_TRUE(port.released);

    port.openError = 0;
    // Reset by hand, or the check at the end would pass on the value left by the first run.
    port.released = false;
    // The second line has an address that answers, but the run ends with code 4 once the first
    // line's address stays silent.
    lines = {"C,2,_ __", "C,1,_ __"};  // nobody answers at address 2
    EXPECT_EQ(ProcessCommands(lines), 4);
    EXPECT_EQ(lines, (Lines{"C,2,_ __", "C,1,_ __"}));
    EXPECT_TRUE(ecr.commands.empty());
    EXPECT_TRUE(port.released);
}

TEST_F(ProcessingTest, FirstLineThatIsNoCommandStillOpensTheExchange) {
    Lines lines = {
        "X,1,______ _ __",  // no status value yet: its "_" simply goes
        " C,1,_ __",        // a line starting with a blank is no command
        "C,1,_ __",
    };
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{"X,1,XY0042  Er", " C,1, Er", "C,1,417 Ok"}));
    EXPECT_EQ(ecr.commands, (Lines{"C;;;;;;"}));
}

TEST_F(ProcessingTest, ExitOnErrorStopsAtTheFirstFailedLineButNotAtBlankOnes) {
    Settings.ExitOnError = true;
    Lines lines = {"C,1,_ __", " \t ", "", "C,1,_ __", "c,1,_ __", "C,1,_ __"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    // Lower case is no command: that line fails and the last one is left.
    EXPECT_EQ(lines, (Lines{"C,1,417 Ok", " \t ", "", "C,1,418 Ok", "c,1,418 Er", "C,1,_ __"}));
    // Only the first and fourth lines were sent. The lower-case line failed without reaching the
    // ECR.
    EXPECT_EQ(ecr.commands.size(), 2u);
}

TEST_F(ProcessingTest, EveryLineIsTreatedWithoutExitOnError) {
    // The line without placeholders comes back unchanged but is still executed, which is why the
    // last line shows 419 and not 418.
    Lines lines = {"C,1,_ __", "x,1,_ __", "C,7,_ __", "C,1,no placeholders", "C,1,_ __"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    // The status value carries over to lines that read none of their own
    // (a non-command, an ECR that never answers).
    EXPECT_EQ(lines, (Lines{"C,1,417 Ok", "x,1,417 Er", "C,7,417 Er", "C,1,no placeholders", "C,1,419 Ok"}));
}

TEST_F(ProcessingTest, DataSentForEachInputLetter) {
    // P goes out as X, S as L and T as E. With decimals 0 only the second data field of S is cut,
    // so 2.5 and a.5 stay whole. T is cut likewise when its first field is filled, but 7.25 stays
    // whole after an empty one. For I, the three-character values 190 and 1.5 gain a 0, while 19
    // and 1900 stay as they are.
    const struct {
        Bytes line;
        int decimals;
        Bytes body;  // as the ECR receives it (upper-cased)
    } cases[] = {
        {"C,1,ref;", 0, "C;;;;;;"},
        {"C,1,no data at all", 0, "C;;;;;;"},
        {"F,1,ref;1.5;2.5", 0, "F;1.5;2.5"},
        {"H,1,ref;a", 0, "H;A"},
        {"P,1,ref;thank you", 0, "X;THANK YOU"},
        {"I,1,;5;190", 0, "I;5;1900;"},
        {"I,1,;5;1.5", 0, "I;5;1.50;"},
        {"I,1,;5;19", 0, "I;5;19;"},
        {"I,1,;5;1900;x", 0, "I;5;1900;X"},
        {"I,1,;5", 0, "I;5;;"},
        {"S,1,;2;3.999", 0, "L;;2;3;"},
        {"S,1,;2;3.999", 1, "L;;2;3.999"},
        {"S,1,;2;3.999;a.5", 0, "L;;2;3;A.5"},
        {"S,1,;2.5;3", 0, "L;;2.5;3;"},
        {"S,1,;", 0, "L;;;;"},
        {"T,1,;;7.25;x", 0, "E;7.25;X"},
        {"T,1,;;7.25;x", 1, "E;7.25;X"},
        {"T,1,;1;7.25", 0, "E;1;7;"},
        {"T,1,;1;7.25", 2, "E;1;7.25;"},
        {"T,1,;", 0, "E;;;;;;"},
    };
    for (const auto& c : cases) {
        Settings.WorkWithDecimals = c.decimals;
        // A new port and device for each case, so that the recorded commands belong to that case
        // alone.
        FakeSerialPort line;
        FakeEcr device(line, 1);
        UsePort(line);
        Lines lines = {c.line};
        EXPECT_EQ(ProcessCommands(lines), 0);
        EXPECT_EQ(device.commands, Lines{c.body}) << c.line << " decimals " << c.decimals;
    }
}

TEST_F(ProcessingTest, AnswerLineIsTheLineAsRead) {
    Lines lines = {"S,1,_ __;2;3.999", "I,1,_ __;5;190"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    // The changes made for sending, 3.999 cut to 3 and 190 sent as 1900, do not show in the
    // answer.
    EXPECT_EQ(lines, (Lines{"S,1,417 Ok;2;3.999", "I,1,418 Ok;5;190"}));
}

TEST_F(ProcessingTest, PlaceholdersAreFilledInOrder) {
    // "_" goes first: a "__" left of it loses its first underscore to the
    // status value and gets no Ok or Er. Placeholders in the data are sent as
    // they stand.
    Lines lines = {"C,1,__ _", "C,1,______ _ __;_"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{"C,1,417_ _", "C,1,XY0042 418 Ok;_"}));
    EXPECT_EQ(ecr.commands.back(), "C;_");
}

TEST_F(ProcessingTest, RetryCmdCallsPerLine) {
    ecr.executes = [](const Bytes&) { return false; };
    for (const int retryCmd : {1, 0, -2, 3}) {
        Settings.RetryCmd = retryCmd;
        // The fake keeps adding to its list, so it is emptied before each count.
        ecr.commands.clear();
        Lines lines = {"P,1,__"};
        EXPECT_EQ(ProcessCommands(lines), 0);
        EXPECT_EQ(ecr.commands.size(), static_cast<size_t>(retryCmd > 0 ? retryCmd : 1)) << retryCmd;
    }
}

TEST_F(ProcessingTest, ABadAddressFailsOnlyItsLine) {
    Lines lines = {"C,1,_ __", "C,abc,_ __", "C,,_ __", "C,1,_ __"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{"C,1,417 Ok", "C,abc,417 Er", "C,,417 Er", "C,1,418 Ok"}));
    EXPECT_EQ(ecr.commands.size(), 2u);

    // A bad address counts as a failed line here and stops the run. The status goes on from 419,
    // since the same fake has already executed two commands.
    Settings.ExitOnError = true;
    lines = {"C,1,_ __", "C,abc,_ __", "C,1,_ __"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{"C,1,419 Ok", "C,abc,419 Er", "C,1,_ __"}));
}

TEST_F(ProcessingTest, AnExecutedCommandWhoseAnswerWasLostIsNotSentAgain) {
    ecr.silentAfterCommands = 1;
    Lines lines = {"P,1,______ _ __;TOTAL", "C,1,_ __"};
    EXPECT_EQ(ProcessCommands(lines), 0);
    EXPECT_EQ(lines, (Lines{"P,1,XY0042 417 Ok;TOTAL", "C,1,418 Ok"}));
    // X;TOTAL stands here once: repeating the command after the lost answer would have carried it
    // out twice.
    EXPECT_EQ(ecr.commands, (Lines{"X;TOTAL", "C;;;;;;"}));
}

}  // namespace
}  // namespace tillwire
