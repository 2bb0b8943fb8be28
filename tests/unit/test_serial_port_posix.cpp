// The POSIX serial port against the real thing: a pseudo-terminal whose
// master side plays the ECR's end of the cable.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/line_speed.h"
#include "serial_port.h"
#include "settings.h"

namespace tillwire {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The far end of a cable: a pty master, and our port opened on its slave.
class PtyPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        port = CreateSerialPort();
        port->Open(ptsname(master_));
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
    }
    void TearDown() override {
        port->Release();
        CloseMaster();
    }

    void Configure(int32_t bitsPerSecond) {
        port->ReadSettings();
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
        port->Dcb().BaudRate = bitsPerSecond;
        port->ApplySettings();
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
    }

    // The cable is pulled: the port hangs up.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    void MasterWrite(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Whatever the master can read within a short wait.
    std::string MasterRead() {
        std::string got;
        char chunk[65536];
        pollfd waitFor{master_, POLLIN, 0};
        while (poll(&waitFor, 1, 200) > 0) {
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, size_t(n));
        }
        return got;
    }

    int master_ = -1;
    std::unique_ptr<SerialPort> port;
};

TEST_F(PtyPortTest, SpeedsOutsideTheTableAreTaken) {
    // 7200 bit/s is in no termios speed table; the master sees what was set.
    for (const int32_t speed : {7200, 9600, 2400, 250000}) {
        Configure(speed);
        int32_t seen = 0;
        ASSERT_EQ(GetLineSpeed(master_, seen), 0);
        EXPECT_EQ(seen, speed);
        port->ReadSettings();
        EXPECT_EQ(port->Dcb().BaudRate, speed);
    }
}

TEST_F(PtyPortTest, TableSpeedsAreSetTheWayOtherProgramsReadThem) {
    // stty, minicom and cfgetospeed see a speed of the termios table as its
    // constant, also right after a speed that is not in the table; the
    // others go by BOTHER and still read back in bits per second.
    struct Case {
        int32_t speed;
        speed_t constant;  // what cfgetospeed shows; BOTHER for none
    };
    const speed_t other = CBAUDEX;  // BOTHER, as glibc's cfgetospeed reports it
    const Case cases[] = {{9600, B9600}, {7200, other}, {9600, B9600}, {250000, other},
                          {2400, B2400}, {115200, B115200}, {4000000, B4000000}};
    for (const Case& c : cases) {
        Configure(c.speed);
        termios seen{};
        ASSERT_EQ(tcgetattr(master_, &seen), 0);
        EXPECT_EQ(cfgetospeed(&seen), c.constant) << c.speed;
        EXPECT_EQ(cfgetispeed(&seen), c.constant) << c.speed;
        if (c.constant != other) {
            EXPECT_EQ(seen.c_cflag & CIBAUD, 0u) << c.speed << ": no input speed of its own is left over";
        }
        int32_t bitsPerSecond = 0;
        ASSERT_EQ(GetLineSpeed(master_, bitsPerSecond), 0);
        EXPECT_EQ(bitsPerSecond, c.speed);
        port->ReadSettings();
        EXPECT_EQ(port->Dcb().BaudRate, c.speed);
    }
}

TEST_F(PtyPortTest, ImpossibleSpeedsAreRefused) {
    Configure(9600);
    for (const int32_t speed : {0, -2400}) {
        port->Dcb().BaudRate = speed;
        port->ApplySettings();
        EXPECT_EQ(port->LastError(), EINVAL) << speed;
        EXPECT_FALSE(port->Lost());
    }
    int32_t seen = 0;
    ASSERT_EQ(GetLineSpeed(master_, seen), 0);
    EXPECT_EQ(seen, 9600) << "a refused speed leaves the line as it was";
}

TEST_F(PtyPortTest, LineSettingsByName) {
    // What a pty keeps of the line settings (it forces 8 data bits and no
    // parity): stop bits, flow control, parity checking of input.
    Configure(9600);
    struct Case {
        const char* name;
        void (*set)(SerialLineSettings&);
        tcflag_t cflag;  // termios bits expected set on the line
        tcflag_t iflag;
    };
    const Case cases[] = {
        {"all off", [](SerialLineSettings&) {}, 0, 0},
        {"two stop bits", [](SerialLineSettings& d) { d.StopBits = SerialStopBits::Two; }, CSTOPB, 0},
        {"CTS flow", [](SerialLineSettings& d) { d.Flags.OutxCtsFlow = true; }, CRTSCTS, 0},
        {"RTS handshake", [](SerialLineSettings& d) { d.Flags.Rts = RtsControl::Handshake; }, CRTSCTS, 0},
        {"XON/XOFF both ways", [](SerialLineSettings& d) { d.Flags.OutX = d.Flags.InX = true; }, 0, IXON | IXOFF},
        {"parity check", [](SerialLineSettings& d) { d.Flags.ParityCheck = true; }, 0, INPCK},
    };
    for (const Case& c : cases) {
        SerialLineSettings& dcb = port->Dcb();
        dcb.Flags = SerialFlags{};
        dcb.Flags.Binary = true;
        dcb.Flags.Dtr = DtrControl::Enable;
        dcb.StopBits = SerialStopBits::One;
        c.set(dcb);
        const SerialLineSettings wanted = dcb;
        port->ApplySettings();
        ASSERT_EQ(port->LastError(), 0) << c.name << ": " << port->LastErrorText();
        termios seen{};
        ASSERT_EQ(tcgetattr(master_, &seen), 0);
        EXPECT_EQ(seen.c_cflag & (CSTOPB | CRTSCTS), c.cflag) << c.name;
        EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | INPCK), c.iflag) << c.name;

        port->ReadSettings();
        const SerialLineSettings& read = port->Dcb();
        EXPECT_TRUE(read.StopBits == wanted.StopBits) << c.name;
        EXPECT_EQ(read.Flags.OutxCtsFlow, (c.cflag & CRTSCTS) != 0) << c.name;
        EXPECT_EQ(read.Flags.OutX, wanted.Flags.OutX) << c.name;
        EXPECT_EQ(read.Flags.InX, wanted.Flags.InX) << c.name;
        EXPECT_EQ(read.Flags.ParityCheck, wanted.Flags.ParityCheck) << c.name;
    }
}

TEST_F(PtyPortTest, BytesComeInOrderWhateverTheReaderExpects) {
    Configure(9600);
    MasterWrite("\nAB\r\xFC\x5D");
    std::string got;
    const size_t hints[] = {3, 3, 3, 3, 2, 1};
    for (const size_t atLeast : hints) got += char(port->ReadByte(55, atLeast));
    EXPECT_EQ(got, "\nAB\r\xFC\x5D");
    EXPECT_EQ(port->LastError(), 0);
}

TEST_F(PtyPortTest, QuietLineTimesOutAfterTheFullWait) {
    Configure(9600);
    for (const size_t atLeast : {size_t(1), size_t(3)}) {
        const auto start = Clock::now();
        EXPECT_EQ(port->ReadByte(55, atLeast), 0);
        EXPECT_GE(SecondsSince(start), 0.054) << atLeast;
        EXPECT_EQ(port->LastError(), ETIMEDOUT);
        EXPECT_FALSE(port->Lost());
    }
}

TEST_F(PtyPortTest, HungUpLineIsLostAtOnceAndStaysLost) {
    Configure(9600);
    CloseMaster();
    const auto start = Clock::now();
    EXPECT_FALSE(port->InputReady(30000));
    EXPECT_LT(SecondsSince(start), 10) << "waited for the time-out on a line that is gone";
    ASSERT_TRUE(port->Lost());
    const int error = port->LastError();
    EXPECT_NE(error, 0);

    // Asking does not change what the port says.
    EXPECT_TRUE(port->Lost());
    EXPECT_EQ(port->LastError(), error);

    // Every later operation fails at once with the same error.
    const auto later = Clock::now();
    EXPECT_EQ(port->ReadByte(30000, 3), 0);
    EXPECT_EQ(port->LastError(), error);
    EXPECT_FALSE(port->OutputIdle(0));
    EXPECT_EQ(port->LastError(), error);
    port->Send("\x06");
    EXPECT_EQ(port->LastError(), error);
    port->Purge();
    EXPECT_EQ(port->LastError(), error);
    EXPECT_LT(SecondsSince(later), 10);
    port->Release();
    EXPECT_EQ(port->LastError(), 0);
}

TEST_F(PtyPortTest, SendToAPeerThatNeverReadsBreaksOffInBoundedTime) {
    // A fast line gives a short bound: 64 KB at 4 Mbit/s need 160 ms.
    Configure(4000000);
    const std::string big(65536, 'x');
    const auto start = Clock::now();
    port->Send(big);
    EXPECT_EQ(port->LastError(), ETIMEDOUT);
    EXPECT_LT(SecondsSince(start), 30);
    EXPECT_FALSE(port->Lost());

    // The port is not left stuck behind the broken send: the next one goes
    // out. (What the far end had already taken into its queue stays there.)
    port->Purge();
    EXPECT_TRUE(port->OutputIdle(0));
    port->Send("\x06");
    EXPECT_EQ(port->LastError(), 0) << port->LastErrorText();
    const std::string got = MasterRead();
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), big.size() + 1);
    EXPECT_EQ(got.back(), '\x06');
}

TEST_F(PtyPortTest, SendWithinItsTimeReachesTheFarEnd) {
    Configure(2400);
    const std::string frame(3014, 'A');
    port->Send(frame);
    EXPECT_EQ(port->LastError(), 0) << port->LastErrorText();
    EXPECT_TRUE(port->OutputIdle(0));
    EXPECT_EQ(MasterRead(), frame);
}

}  // namespace
}  // namespace tillwire
