// Opening the port, the opening exchange and one command transaction, against
// a fake ECR on a scripted port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "settings.h"
#include "temp_dir.h"
#include "trace.h"

namespace tillwire {
namespace {

using fakes::Borrow;
using fakes::FakeEcr;
using fakes::FakeSerialPort;

// Retry also limits the bytes of one frame read, so it must cover the fake's
// status frames (up to about 16 bytes).
constexpr int kRetry = 20;

// Puts the driver on a fake port with a fake ECR at address 1. The driver keeps its settings, its
// port factory and its open port in globals, so SetUp and TearDown have to put all of them back
// for each test.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        Settings.Retry = kRetry;
        // The factory only lends the fixture's port, so the test can still look at it after the
        // driver has closed it.
        SetSerialPortFactory([this] {
            ++portsMade;
            return Borrow(port);
        });
    }
    void TearDown() override {
        // The port goes first, while the fixture that owns it is alive; the factory follows
        // because it holds a pointer to this fixture.
        ClosePort();
        SetSerialPortFactory(nullptr);
    }

    // What went over the line, as names: wake, select 01, ack, command C;;;;;;
    std::vector<std::string> Traffic() const {
        // Recognises each send by its layout. A select is 10 fill bytes, two DC1, the address and
        // 5 fill bytes, so the address is size - 17 long: 2 for the 19 bytes of select 01. A
        // command is 5 fill bytes, LF, the body, CR, two check bytes and 5 fill bytes, so the body
        // is size - 14 long: 7 for a frame of 21. A command body with a DC1 as its fifth byte
        // would be taken for a select, so the tests must not use one.
        std::vector<std::string> names;
        for (const Bytes& s : port.sent) {
            if (s == WakeSequence()) {
                names.push_back("wake");
            } else if (s == Bytes(1, kAck)) {
                names.push_back("ack");
            } else if (s.size() > 12 && s[10] == kDc1) {
                names.push_back("select " + s.substr(12, s.size() - 17));
            } else {
                names.push_back("command " + s.substr(6, s.size() - 14));
            }
        }
        return names;
    }
    int Count(const std::string& name) const {
        int n = 0;
        // The comparison adds 1 for each equal name. The whole name must match, so a command is
        // counted only with its full body.
        for (const std::string& t : Traffic()) n += t == name;
        return n;
    }

    FakeSerialPort port;
    // Built from port and therefore declared after it: members are initialised in the order of
    // their declaration.
    FakeEcr ecr{port, 1};
    int portsMade = 0;
};

TEST_F(ExchangeTest, OpenPortWritesTheLineSettingsAndKeepsTheRest) {
    Settings.Port = "COM3";
    Settings.Baud = 9600;
    ASSERT_TRUE(OpenPort());
    EXPECT_EQ(portsMade, 1);
    EXPECT_EQ(port.openedName, "COM3");
    EXPECT_EQ(port.applied.BaudRate, 9600);
    SerialFlags binaryWithDtr;
    binaryWithDtr.Binary = true;
    binaryWithDtr.Dtr = DtrControl::Enable;
    // Compares the whole set of flags, so a switch turned on by mistake fails as well as one left
    // out.
    EXPECT_TRUE(port.applied.Flags == binaryWithDtr) << "every other switch off";
    EXPECT_EQ(port.applied.ByteSize, 8);
    EXPECT_EQ(port.applied.Parity, SerialParity::None);
    EXPECT_EQ(port.applied.StopBits, SerialStopBits::Two) << "stop bits stay as the port had them";
    ClosePort();
    EXPECT_TRUE(port.released);
    EXPECT_EQ(EcrLink, nullptr);
}

// Two different failures: the port does not open, or it opens but refuses the settings. OpenPort
// must report both.
TEST_F(ExchangeTest, OpenPortFailures) {
    port.openError = 2;
    EXPECT_FALSE(OpenPort());
    EXPECT_EQ(port.applied.BaudRate, 0) << "no settings applied to a port that did not open";
    ClosePort();  // valid after a failed open
    EXPECT_TRUE(port.released);

    port.openError = 0;
    port.applyError = 87;
    EXPECT_FALSE(OpenPort());
}

TEST_F(ExchangeTest, OpenExchangeReadsTheSeries) {
    ASSERT_TRUE(OpenPort());
    Bytes series;
    ASSERT_TRUE(OpenExchange(1, series));
    // The fake sends XY 0042 as its first field; the series comes back without the blank.
    EXPECT_EQ(series, "XY0042");
    EXPECT_EQ(Traffic(), (std::vector<std::string>{"wake", "select 01", "ack"}));
}

// Only one blank is taken out, wherever it stands, and a tab is no blank: "\tX Y Z" becomes "\tXY
// Z". An empty field is a valid answer and must overwrite the old value.
TEST_F(ExchangeTest, SeriesLosesOnlyItsFirstBlank) {
    const struct {
        Bytes field;
        Bytes series;
    } cases[] = {
        {" XY 42 ", "XY 42 "}, {"\tX Y Z", "\tXY Z"}, {"XY0042", "XY0042"}, {"", ""},
    };
    ASSERT_TRUE(OpenPort());
    for (const auto& c : cases) {
        ecr.answerBodies = {c.field + ";1;"};
        Bytes series = "old";
        ASSERT_TRUE(OpenExchange(1, series));
        EXPECT_EQ(series, c.series);
    }
}

// Each of the 20 selects is followed by one wait for input. Without an answer there is nothing to
// acknowledge, and the caller's series must keep its value.
TEST_F(ExchangeTest, OpenExchangeFailsOnASilentEcr) {
    ASSERT_TRUE(OpenPort());
    Bytes series = "untouched";
    EXPECT_FALSE(OpenExchange(9, series));  // nothing at address 9
    EXPECT_EQ(series, "untouched");
    EXPECT_EQ(Count("select 09"), kRetry);
    EXPECT_EQ(port.inputWaits, kRetry);
    EXPECT_EQ(Count("ack"), 0);
}

TEST_F(ExchangeTest, OpenExchangeFailsWhenTheWakeUpNeverGoesOut) {
    ASSERT_TRUE(OpenPort());
    // The output stays busy for as many checks as there are tries, so the exchange gives up before
    // a single byte is sent.
    port.busyOutputChecks = kRetry;
    Bytes series;
    EXPECT_FALSE(OpenExchange(1, series));
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(ExchangeTest, RunCommandTransaction) {
    ASSERT_TRUE(OpenPort());
    Bytes status = "whatever";
    ASSERT_TRUE(RunCommand('L', 1, ";3;12;1", status));
    // Success is judged by the change from 417 to 418, but the caller gets the earlier value.
    EXPECT_EQ(status, "417") << "the status value from before the command";
    EXPECT_EQ(ecr.status, 418);
    EXPECT_EQ(Traffic(), (std::vector<std::string>{"wake", "select 01", "ack", "command L;;3;12;1", "select 01"}));
    EXPECT_EQ(ecr.acks, 1) << "the answer after the command is not acknowledged";
    // A set, so it holds one entry only if every wait used the same time.
    EXPECT_EQ(port.waitTimes, std::set<int>{55});
}

// An empty argument gives the full form C;;;;;;, any other is put behind the letter and a ';'. The
// body goes out in capitals.
TEST_F(ExchangeTest, CommandBody) {
    ASSERT_TRUE(OpenPort());
    Bytes status;
    ASSERT_TRUE(RunCommand('C', 1, "", status));
    ASSERT_TRUE(RunCommand('X', 1, "thank you", status));
    EXPECT_EQ(ecr.commands, (std::vector<Bytes>{"C;;;;;;", "X;THANK YOU"}));
}

// One, zero and a negative Retry must behave alike: one wake-up, one select and one wait, then
// failure.
TEST_F(ExchangeTest, RetryOfOneOrLessMakesEachStepOnce) {
    for (const int retry : {1, 0, -3}) {
        Settings.Retry = retry;
        FakeSerialPort line;
        SetSerialPortFactory([&line] { return Borrow(line); });
        EXPECT_TRUE(OpenPort());
        Bytes status;
        EXPECT_FALSE(RunCommand('C', 9, "", status));  // nobody at address 9
        EXPECT_EQ(line.sent, (std::vector<Bytes>{WakeSequence(), SelectSequence(9)})) << retry;
        EXPECT_EQ(line.inputWaits, 1);
        // Closed here because line ends with this pass of the loop, before TearDown would close
        // the port.
        ClosePort();
    }
}

TEST_F(ExchangeTest, SelectAnsweredOnTheLastPermittedAttempt) {
    ASSERT_TRUE(OpenPort());
    // With kRetry at 20, the first 19 selects stay silent and the 20th is answered.
    ecr.silentSelects = kRetry - 1;  // only the last permitted select is answered
    Bytes status;
    EXPECT_TRUE(RunCommand('C', 1, "", status));

    ecr.silentSelects = kRetry;  // one too many
    status = "before";
    EXPECT_FALSE(RunCommand('C', 1, "", status));
    EXPECT_EQ(status, "before") << "a failed select leaves the caller's value";
    // The one command comes from the successful call above; the failed one stopped at its selects
    // and sent none.
    EXPECT_EQ(ecr.commands.size(), 1u);
}

// The command counts as done when the two status values differ after trimming and the later answer
// has a first field. " ;2" therefore fails although 2 differs from 1. The value from before the
// command is handed out even when the outcome is a failure.
TEST_F(ExchangeTest, StatusValueRules) {
    // Each case: the status answer before the command, the answer after it,
    // the expected outcome and status value.
    const struct {
        const char* name;
        Bytes before, after;
        bool ok;
        Bytes status;
    } cases[] = {
        {"changed", "XY;417;", "XY;418;", true, "417"},
        {"unchanged", "XY;417;", "XY;417;", false, "417"},
        {"fields trimmed", "XY; 417\t;x", "XY;417 ;", false, "417"},
        {"no ';' is status 0", "XY 0042", "XY;1", true, "0"},
        {"empty field 2 after counts as 0", "XY;0", "XY;", false, "0"},
        {"empty field 1 after fails", "XY;1", " ;2", false, "1"},
        {"compared with case", "XY;abc", "XY;ABC", true, "abc"},
    };
    ASSERT_TRUE(OpenPort());
    for (const auto& c : cases) {
        ecr.answerBodies = {c.before, c.after};
        Bytes status = "caller";
        EXPECT_EQ(RunCommand('C', 1, "", status), c.ok) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

// A status answer that fails its check ends the transaction before the acknowledgement. Nothing is
// sent that could print, and the caller's value stays.
TEST_F(ExchangeTest, BrokenStatusAnswerFailsWithoutCommand) {
    ASSERT_TRUE(OpenPort());
    port.onSend = [this](const Bytes& s) {
        if (s.size() > 12 && s[10] == kDc1) port.QueueInput("\nXY;1;\r\x00\x00");
    };
    Bytes status = "caller";
    EXPECT_FALSE(RunCommand('C', 1, "", status));
    EXPECT_EQ(status, "caller");
    EXPECT_EQ(Count("ack"), 0);
}

// With Retry 20 the poll makes 20 selects before its first frame read and 19 more before the
// others, 39 in all; the select that opened the transaction makes 40. Each of the 20 frame reads
// then tries 20 bytes in vain, which gives 400 byte reads on top of the one good status frame.
TEST_F(ExchangeTest, AnswerPollOnASilentEcr) {
    // The select counter of the poll is never reset: Retry selects until the
    // first frame read, then one select per further frame read.
    for (const int retry : {kRetry, 37}) {
        Settings.Retry = retry;
        FakeSerialPort line;
        FakeEcr device(line, 1);
        device.silentAfterCommands = 1;
        SetSerialPortFactory([&line] { return Borrow(line); });
        EXPECT_TRUE(OpenPort());
        // Measured before the command, because the frame read successfully is the one sent with
        // the old status.
        const int statusFrameBytes = static_cast<int>(AnswerFrame(0x0A, device.StatusBody()).size());
        Bytes status;
        EXPECT_FALSE(RunCommand('C', 1, "", status));
        EXPECT_EQ(device.selects, 1 + (2 * retry - 1)) << retry;
        EXPECT_EQ(line.byteReads, statusFrameBytes + retry * retry) << "then Retry silent frame reads";
        ClosePort();
    }
}

TEST_F(ExchangeTest, AnswerPollRetriesABrokenAnswer) {
    ASSERT_TRUE(OpenPort());
    // The first answer after the command is corrupt, the second is good.
    int selects = 0;
    // Scripts the answers by select number: 1 opens the transaction, 2 is the poll's first try
    // with a wrong check code, and 3 is the good answer that ends the poll.
    port.onSend = [&](const Bytes& s) {
        if (!(s.size() > 12 && s[10] == kDc1)) return;
        ++selects;
        if (selects == 2) {
            port.QueueInput(Bytes("\nXY;418;\r\x01\x02"));
        } else {
            port.QueueInput(AnswerFrame(0x0A, selects == 1 ? "XY;417;" : "XY;418;"));
        }
    };
    Bytes status;
    EXPECT_TRUE(RunCommand('C', 1, "", status));
    EXPECT_EQ(selects, 3);
}

TEST_F(ExchangeTest, ABrokenAnswerInThePollCostsNoWaitForQuiet) {
    ASSERT_TRUE(OpenPort());
    Bytes status;
    ASSERT_TRUE(RunCommand('C', 1, "", status));
    EXPECT_EQ(port.inputWaits, 2) << "a clean transaction waits once per select, nothing more";

    // Every select of the poll goes out after the command, so whatever it is
    // still owed shows the status after it: a broken answer there is purged
    // before the next select, without half a second of quiet first (which a
    // register that stopped answering would pay for every select).
    int selects = 0;
    port.onSend = [&](const Bytes& s) {
        if (!(s.size() > 12 && s[10] == kDc1)) return;
        if (++selects == 2) {
            port.QueueInput(Bytes("\nXY;419;\r\x01\x02"));
        } else {
            port.QueueInput(AnswerFrame(0x0A, selects == 1 ? "XY;418;" : "XY;419;"));
        }
    };
    // The first transaction has already raised both counters, so only the differences belong to
    // the second.
    const int purgesBefore = port.purges, waitsBefore = port.inputWaits;
    ASSERT_TRUE(RunCommand('C', 1, "", status));
    EXPECT_EQ(selects, 3);
    // Three selects with their waits; purges: wake, three selects, after the ack.
    EXPECT_EQ(port.inputWaits - waitsBefore, 3);
    EXPECT_EQ(port.purges - purgesBefore, 5);
}

// The first call stores the status it read, 417, in attempts. The second reads 418, concludes from
// the change that the command was executed, and reports success without sending it.
TEST_F(ExchangeTest, RetryAfterALostAnswerDoesNotSendTheCommandAgain) {
    // The ECR executes the command, but the driver never sees a usable answer:
    // once because the ECR goes quiet, once because the answer is unusable.
    const std::function<void(FakeEcr&)> faults[] = {
        [](FakeEcr& device) { device.silentAfterCommands = 1; },
        [](FakeEcr& device) { device.answerBodies = {"XY;417;", " ;418;"}; },
    };
    for (const auto& fault : faults) {
        FakeSerialPort line;
        FakeEcr device(line, 1);
        // Set before the port is opened, so the whole first transaction runs under the fault.
        fault(device);
        SetSerialPortFactory([&line] { return Borrow(line); });
        EXPECT_TRUE(OpenPort());
        LineAttempts attempts;
        Bytes status;
        EXPECT_FALSE(RunCommand('X', 1, "TOTAL", status, &attempts));
        EXPECT_EQ(device.status, 418);
        const int acksBefore = device.acks;

        EXPECT_TRUE(RunCommand('X', 1, "TOTAL", status, &attempts));
        EXPECT_EQ(device.commands.size(), 1u) << "printed twice";
        EXPECT_EQ(status, "417") << "the value read before the command that executed";
        EXPECT_EQ(device.acks, acksBefore + 1) << "the status answer is still acknowledged";
        ClosePort();
    }
}

// The opposite case: the ECR receives the command but its status stays the same. The retry finds
// the stored value unchanged, so sending again cannot print twice.
TEST_F(ExchangeTest, RetryOfACommandThatDidNotExecuteSendsItAgain) {
    ASSERT_TRUE(OpenPort());
    ecr.executes = [](const Bytes&) { return false; };
    LineAttempts attempts;
    Bytes status;
    EXPECT_FALSE(RunCommand('X', 1, "A", status, &attempts));
    EXPECT_FALSE(RunCommand('X', 1, "A", status, &attempts));
    EXPECT_EQ(ecr.commands.size(), 2u);
}

// Without attempts nothing is remembered between the calls, so the second starts afresh: it reads
// 418, sends the command again and hands out 418.
TEST_F(ExchangeTest, WithoutLineAttemptsALostAnswerMeansSendingAgain) {
    ASSERT_TRUE(OpenPort());
    ecr.silentAfterCommands = 1;
    Bytes status;
    EXPECT_FALSE(RunCommand('X', 1, "A", status));
    EXPECT_TRUE(RunCommand('X', 1, "A", status));
    EXPECT_EQ(ecr.commands.size(), 2u);
    EXPECT_EQ(status, "418");
}

// No port was ever opened here. Both exchanges must return false, and closing must be allowed as
// well.
TEST_F(ExchangeTest, NoPortIsAFailureNotACrash) {
    Bytes series;
    Bytes status;
    EXPECT_FALSE(OpenExchange(1, series));
    EXPECT_FALSE(RunCommand('C', 1, "", status));
    ClosePort();
}

}  // namespace
}  // namespace tillwire

namespace tillwire {
namespace {

class TraceTest : public ExchangeTest {
protected:
    // The trace is stopped before its file is removed, since an open file cannot be deleted on
    // every system. The error code keeps a missing file from throwing, and the base class closes
    // the port last.
    void TearDown() override {
        TraceStop();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        ExchangeTest::TearDown();
    }
    std::string ReadTrace() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    tillwire::testing::TempDir scratch;  // unique per test
    // Needs scratch, which is therefore declared first.
    std::filesystem::path path = scratch.File("trace.log");
};

TEST_F(TraceTest, RecordsTheTrafficWithTimestamps) {
    std::filesystem::remove(path);
    TraceStart(path.string());
    ASSERT_TRUE(TraceOn());
    ASSERT_TRUE(OpenPort());
    Bytes status;
    ASSERT_TRUE(RunCommand('C', 1, "", status));
    // Stopped before reading, so that the file is complete.
    TraceStop();

    const std::string trace = ReadTrace();
    // The number in brackets is the length in bytes: 18 for a wake-up, 10 + 3 + 5. The text column
    // shows a dot for each byte that cannot be printed.
    for (const char* record : {"send wake (18): FF FF FF FF FF FF FF FF FF FF 13 13 13 FF FF FF FF FF  |..................|",
                               "send select 01 (19): ", "send ack (1): 06  |.|",
                               "send command (21): FF FF FF FF FF 0A 43 3B 3B 3B 3B 3B 3B 0D F8 CD",
                               "|......C;;;;;;........|", "|.XY 0042;417;...|", "frame ok", "command ok"}) {
        EXPECT_NE(trace.find(record), std::string::npos) << record;
    }
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::istringstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Every line needs its own stamp, so no record may spill over into an unstamped line.
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    }
    EXPECT_GT(count, 6);

    // A second run appends to what is there.
    TraceStart(path.string());
    TraceNote("second run");
    TraceStop();
    // The old content must still be the beginning of the file; a trace that started the file anew
    // would fail here.
    EXPECT_EQ(ReadTrace().rfind(trace, 0), 0u);
}

// The folder does not exist, so tracing stays off, yet the transaction must succeed as usual. An
// empty path also leaves it off, and a note written then must do no harm.
TEST_F(TraceTest, ATraceThatCannotBeWrittenChangesNothing) {
    TraceStart(scratch.File("no-such-folder/x/trace.log"));
    EXPECT_FALSE(TraceOn());
    ASSERT_TRUE(OpenPort());
    Bytes status;
    EXPECT_TRUE(RunCommand('C', 1, "", status));

    TraceStart("");  // off
    EXPECT_FALSE(TraceOn());
    TraceNote("nowhere");
}

}  // namespace
}  // namespace tillwire
