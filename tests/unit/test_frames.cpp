// The byte level of the ECR protocol: check code, the sequences the driver
// sends and the reading of an answer frame, driven through a scripted port.
#include <gtest/gtest.h>

#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "settings.h"

namespace tillwire {
namespace {

using fakes::Borrow;
using fakes::FakeSerialPort;

Bytes Hex(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

Bytes Code(const Bytes& bytes) {
    const CheckCode code = FrameCheckCode(bytes);
    return Hex({code.High, code.Low});
}

TEST(FrameCheckCode, KnownVectors) {
    EXPECT_EQ(Code("abc"), Hex({0xBC, 0x3C}));
    EXPECT_EQ(Code("123456789"), Hex({0xA8, 0x29}));
    EXPECT_EQ(Code(""), Hex({0x00, 0x00}));
    EXPECT_EQ(Code("AB\r"), Hex({0xFC, 0x5D}));
}

TEST(FrameCheckCode, TextFollowedByItsCodeLeavesZero) {
    // The receiver's shortcut: running the register on through the two check
    // bytes must leave nothing, whatever the text (high bytes included).
    for (const Bytes& text : {Bytes("abc"), Bytes("XY 0042;417;\r"), Hex({0xFF, 0x00, 0x80, 0x0D}),
                             Bytes(300, '\xA5')}) {
        EXPECT_EQ(Code(text + Code(text)), Hex({0, 0})) << text;
    }
}

TEST(FrameCheckCode, LeadingZeroBytesDoNotChangeIt) {
    // Why a time-out right after the lead byte goes unnoticed by the check.
    EXPECT_EQ(Code(Bytes(1, '\0') + "AB\r"), Code("AB\r"));
}

TEST(Sequences, WakeAndSelect) {
    EXPECT_EQ(WakeSequence(), Bytes(10, '\xFF') + "\x13\x13\x13" + Bytes(5, '\xFF'));
    const Bytes fill10(10, '\xFF');
    const Bytes fill5(5, '\xFF');
    const struct {
        int16_t address;
        const char* digits;
    } cases[] = {{5, "05"}, {0, "00"}, {42, "42"}, {100, "100"}, {123, "123"}, {-5, "-5"}, {32767, "32767"}};
    for (const auto& c : cases) {
        EXPECT_EQ(SelectSequence(c.address), fill10 + "\x11\x11" + c.digits + fill5) << c.address;
    }
}

TEST(Sequences, CommandFrame) {
    EXPECT_EQ(CommandFrame("C;;;;;;"), Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x43, 0x3B, 0x3B, 0x3B, 0x3B,
                                           0x3B, 0x3B, 0x0D, 0xF8, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Lower-case letters go out upper-cased and the code covers what is sent;
    // bytes above 127 are no letters and stay as they are.
    const Bytes body = "x;thank you \xe9\xf1";
    const Bytes frame = CommandFrame(body);
    EXPECT_EQ(frame, CommandFrame("X;THANK YOU \xe9\xf1"));
    EXPECT_EQ(frame.size(), body.size() + 14);
    EXPECT_EQ(frame.substr(6, body.size() + 1), "X;THANK YOU \xe9\xf1\r");
    EXPECT_EQ(frame.substr(body.size() + 7, 2), Code("X;THANK YOU \xe9\xf1\r"));
}

TEST(Sequences, AnswerFrameIsLeadBodyCrAndCode) {
    EXPECT_EQ(AnswerFrame(0x0A, "AB"), Hex({0x0A, 'A', 'B', 0x0D, 0xFC, 0x5D}));
}

// The link with a scripted port as EcrLink.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        EcrLink = Borrow(port);
    }
    void TearDown() override { EcrLink.reset(); }

    FakeSerialPort port;
};

TEST_F(LinkTest, EachSendIsOneWriteOfTheWholeSequence) {
    EXPECT_TRUE(SendWake());
    EXPECT_TRUE(SendSelect(7));
    EXPECT_TRUE(SendCommandFrame("p;x"));
    EXPECT_TRUE(SendAck());
    const std::vector<Bytes> expected = {WakeSequence(), SelectSequence(7), CommandFrame("P;X"), Bytes(1, '\x06')};
    EXPECT_EQ(port.sent, expected);
    EXPECT_EQ(port.purges, 1) << "only the wake-up purges";
}

TEST_F(LinkTest, WakePurgesRightAfterItsWrite) {
    port.QueueInput("stale");
    port.onSend = [&](const Bytes&) { EXPECT_EQ(port.purges, 0) << "purged before the write"; };
    EXPECT_TRUE(SendWake());
    EXPECT_EQ(port.purges, 1);
    EXPECT_EQ(port.PendingInput(), 0u);
}

TEST_F(LinkTest, BusyOutputSendsNothing) {
    const std::function<bool()> sends[] = {[] { return SendWake(); }, [] { return SendSelect(1); },
                                           [] { return SendCommandFrame("C;;;;;;"); }, [] { return SendAck(); }};
    for (const auto& send : sends) {
        port.busyOutputChecks = 1;
        EXPECT_FALSE(send());
        EXPECT_TRUE(port.sent.empty());
    }
    EXPECT_EQ(port.purges, 0) << "a wake-up that was not sent does not purge";
}

TEST_F(LinkTest, PortErrorsBecomeFalse) {
    // A port that raises, a write that broke off (its drain ran out of time)
    // and a port that is gone all leave the sequence off the line.
    const std::function<void(FakeSerialPort&)> faults[] = {
        [](FakeSerialPort& p) { p.sendThrows = true; },
        [](FakeSerialPort& p) { p.sendError = 1460; },
        [](FakeSerialPort& p) { p.lost = true; },
    };
    for (const auto& fault : faults) {
        FakeSerialPort broken;
        EcrLink = Borrow(broken);
        fault(broken);
        EXPECT_FALSE(SendWake());
        EXPECT_FALSE(SendSelect(1));
        EXPECT_FALSE(SendCommandFrame("C"));
        EXPECT_FALSE(SendAck());
        EXPECT_EQ(broken.purges, 0) << "a wake-up that did not go out does not purge";
    }
}

TEST_F(LinkTest, ReceiveFrameTellsThePortWhatTheFrameStillNeeds) {
    // A frame is at least six bytes (lead, two body bytes, CR, two check
    // bytes); up to the CR at least the CR and two check bytes must come;
    // after it, the check bytes that are left.
    port.QueueInput(AnswerFrame(0x0A, "XY;4"));
    Bytes body;
    ASSERT_TRUE(ReceiveFrame(body));
    const std::vector<size_t> expected = {6, 5, 4, 3, 3, 3, 2, 1};
    EXPECT_EQ(port.readHints, expected);
}

// Script entries for ReceiveFrame: bytes, with '~' standing for a 55 ms pause.
struct FrameCase {
    const char* name;
    Bytes script;
    bool accepted;
    Bytes body;
};

void Queue(FakeSerialPort& port, const Bytes& script) {
    for (char c : script) {
        if (c == '~') {
            port.QueuePause();
        } else {
            port.QueueInput(Bytes(1, c));
        }
    }
}

TEST_F(LinkTest, ReceiveFrameCases) {
    const Bytes code = Hex({0xFC, 0x5D});
    const FrameCase cases[] = {
        {"plain answer", "\nAB\r" + code, true, "AB"},
        {"lead byte is not examined", "\xEE" "AB\r" + code, true, "AB"},
        {"pause between body bytes", "\nA~B\r" + code, false, ""},
        {"pause after the lead byte", "\n~AB\r" + code, true, Bytes("\0AB", 3)},
        {"wrong check byte", "\nAB\r" "\xFC\x5E", false, ""},
        {"check bytes swapped", "\nAB\r" "\x5D\xFC", false, ""},
        {"missing check bytes time out as 0", "\nAB\r", false, ""},
        {"one-byte body", "\nA\r" + Code("A\r"), false, ""},
        {"CR as the lead byte ends the frame", "\rAB\r" + code, false, ""},
        {"silent line", "", false, ""},
        {"answer frame of a long body", AnswerFrame(0x0A, "XY 0042;417;"), true, "XY 0042;417;"},
    };
    for (const FrameCase& c : cases) {
        FakeSerialPort fresh;
        EcrLink = Borrow(fresh);
        Queue(fresh, c.script);
        Bytes body = "previous";
        EXPECT_EQ(ReceiveFrame(body), c.accepted) << c.name;
        EXPECT_EQ(body, c.accepted ? c.body : Bytes("previous")) << c.name;
        EXPECT_EQ(fresh.waitTimes, std::set<int>{55}) << c.name;
    }
}

// A printable three-byte body whose check code has the given byte in the given
// place (two-byte bodies do not reach every low byte).
Bytes BodyWithCheckByte(uint8_t value, bool high) {
    for (int a = 0x20; a < 0x7F; ++a) {
        for (int b = 0x20; b < 0x7F; ++b) {
            for (int c = 0x20; c < 0x7F; ++c) {
                const Bytes body = Hex({a, b, c});
                const CheckCode code = FrameCheckCode(body + '\r');
                if ((high ? code.High : code.Low) == value) return body;
            }
        }
    }
    return "";
}

TEST_F(LinkTest, ControlBytesAsCheckBytesAreTakenAsCheckBytes) {
    for (const uint8_t value : {uint8_t{0x0D}, uint8_t{0x0A}, uint8_t{0x00}, uint8_t{0xFF}}) {
        for (const bool high : {true, false}) {
            const Bytes body = BodyWithCheckByte(value, high);
            ASSERT_FALSE(body.empty()) << int(value) << (high ? " high" : " low");
            FakeSerialPort fresh;
            EcrLink = Borrow(fresh);
            fresh.QueueInput(AnswerFrame(0x0A, body) + "next");
            Bytes received;
            EXPECT_TRUE(ReceiveFrame(received)) << int(value) << (high ? " high" : " low");
            EXPECT_EQ(received, body);
            EXPECT_EQ(fresh.PendingInput(), 4u) << "read past the frame";
        }
    }
}

TEST_F(LinkTest, ReadLimitCountsEveryByteUpToTheCr) {
    // Lead byte, body and CR take 5 reads: accepted with a limit of exactly 5,
    // and the two check bytes are still read after the last permitted one.
    Settings.Retry = 5;
    port.QueueInput(AnswerFrame(0x0A, "ABC"));
    Bytes body;
    EXPECT_TRUE(ReceiveFrame(body));
    EXPECT_EQ(body, "ABC");
    EXPECT_EQ(port.byteReads, 7);

    // One byte more in the body and the CR falls outside the limit.
    FakeSerialPort longer;
    EcrLink = Borrow(longer);
    longer.QueueInput(AnswerFrame(0x0A, "ABCD"));
    EXPECT_FALSE(ReceiveFrame(body));
    EXPECT_EQ(longer.byteReads, 5) << "no check bytes are read without a CR";
}

TEST_F(LinkTest, SilentLineCostsRetryReads) {
    for (const int retry : {100, 1, 0, -4}) {
        Settings.Retry = retry;
        FakeSerialPort silent;
        EcrLink = Borrow(silent);
        Bytes body;
        EXPECT_FALSE(ReceiveFrame(body));
        EXPECT_EQ(silent.byteReads, retry > 0 ? retry : 1) << retry;
    }
}

TEST(LineTime, FollowsTheSpeed) {
    const struct {
        size_t bytes;
        int32_t speed;
        int64_t ms;
    } cases[] = {
        {18, 9600, 19},       // a wake-up: 180 bits, rounded up
        {3014, 2400, 12559},  // a command frame of a 3,000-byte body
        {1, 115200, 1},
        {0, 9600, 0},
        {10, 0, 334},         // unknown speed: taken for 300 bit/s
        {10, -2400, 334},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LineTimeMs(c.bytes, c.speed), c.ms) << c.bytes << " bytes at " << c.speed;
        // A send is allowed what its bytes need and a margin on top.
        EXPECT_GE(SendTimeLimitMs(c.bytes, c.speed), c.ms + 1000) << c.bytes << " bytes at " << c.speed;
    }
    EXPECT_GT(SendTimeLimitMs(3014, 2400), 5000) << "a fixed 5 s would cut this frame off";
}

TEST_F(LinkTest, NoPortMeansFailureNotACrash) {
    EcrLink.reset();
    Bytes body;
    EXPECT_FALSE(SendWake());
    EXPECT_FALSE(SendAck());
    EXPECT_FALSE(ReceiveFrame(body));
}

}  // namespace
}  // namespace tillwire
