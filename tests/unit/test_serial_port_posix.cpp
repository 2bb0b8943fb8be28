// The POSIX serial port against the real thing: a pseudo-terminal whose
// master side plays the ECR's end of the cable. Lock files go to a folder of
// each test's own (TILLWIRE_LOCK_DIR), never to the system's.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/line_speed.h"
#include "platform/port_diagnosis_posix.h"
#include "port_diagnosis.h"
#include "serial_port.h"
#include "settings.h"
#include "temp_dir.h"

namespace tillwire {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pty pair whose slave stands for the serial device, and a lock folder of
// the test's own.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        ASSERT_EQ(setenv("TILLWIRE_LOCK_DIR", locks_.Path().c_str(), 1), 0);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
    }
    void TearDown() override {
        CloseMaster();
        unsetenv("TILLWIRE_LOCK_DIR");
    }

    // The cable is pulled: the port hangs up.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // The lock file other programs use for the pty: named after the device
    // the links lead to (LCK..5 for /dev/pts/5).
    std::string LockName() const { return "LCK.." + slave_.substr(slave_.find_last_of('/') + 1); }

    int master_ = -1;
    std::string slave_;
    testing::TempDir locks_;
    testing::TempDir files_;
};

// The far end of a cable: a pty master, and our port opened on its slave.
class PtyPortTest : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        port = CreateSerialPort();
        port->Open(slave_);
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
    }
    void TearDown() override {
        port->Release();
        PtyTest::TearDown();
    }

    void Configure(int32_t bitsPerSecond) {
        port->ReadSettings();
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
        port->Dcb().BaudRate = bitsPerSecond;
        port->ApplySettings();
        ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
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

// The lines of a detail text.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Hdb(long pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// A PID no process can have: beyond the largest the system hands out.
long UnusedPid() {
    long most = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> most;
    return most + 1;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Lock files, busy ports and the words a failed open leaves for the user.
class PortMannersTest : public PtyTest {
protected:
    // A name such as the one a shop configures, leading to the pty.
    std::string UsbLink() {
        const std::string link = files_.File("ttyUSB9");
        if (!Exists(link)) {
            EXPECT_EQ(symlink(slave_.c_str(), link.c_str()), 0);
        }
        return link;
    }

    std::unique_ptr<SerialPort> OpenPort(const std::string& device) {
        auto opened = CreateSerialPort();
        opened->Open(device);
        return opened;
    }
};

TEST_F(PortMannersTest, OurLockIsNamedAfterTheDeviceAndGoesWithTheRelease) {
    auto port = OpenPort(UsbLink());
    ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
    EXPECT_EQ(locks_.Read(LockName()), Hdb(getpid())) << "HDB format: ten characters and a newline";
    EXPECT_FALSE(Exists(locks_.File("LCK..ttyUSB9"))) << "named after the link, not the device";
    port->Release();
    EXPECT_FALSE(Exists(locks_.File(LockName())));
}

TEST_F(PortMannersTest, LockFilesLeftByOthers) {
    struct Case {
        const char* name;
        std::string contents;
        bool old;   // written long ago
        bool busy;  // honoured: the port stays closed and the file as it was
    };
    const long parent = long(getppid());
    const Case cases[] = {
        {"a live process", Hdb(parent), false, true},
        {"a live process, no padding", std::to_string(parent) + "\n", false, true},
        {"a process that is gone", Hdb(UnusedPid()), false, false},
        {"no PID at all", "not a pid\n", false, false},
        {"a PID with more behind it", Hdb(parent) + "x", false, false},
        {"empty, just created by its owner", "", false, true},
        {"empty, long ago", "", true, false},
    };
    for (const Case& c : cases) {
        locks_.Write(LockName(), c.contents);
        if (c.old) {
            const utimbuf long_ago{time(nullptr) - 3600, time(nullptr) - 3600};
            ASSERT_EQ(utime(locks_.File(LockName()).c_str(), &long_ago), 0);
        }
        auto port = OpenPort(UsbLink());
        if (c.busy) {
            EXPECT_EQ(port->LastError(), EBUSY) << c.name;
            EXPECT_EQ(locks_.Read(LockName()), c.contents) << c.name;
            const std::vector<std::string> lines = LinesOf(port->OpenFailureDetail());
            ASSERT_GE(lines.size(), 3u) << c.name;
            EXPECT_EQ(lines[0], "device: " + UsbLink() + " -> " + slave_) << c.name;
            EXPECT_EQ(lines[1], "reason: Device or resource busy") << c.name;
            if (!c.contents.empty()) {
                EXPECT_EQ(lines[2].rfind("in use by PID " + std::to_string(parent) + " (", 0), 0u) << lines[2];
            }
            EXPECT_NE(lines[2].find(locks_.File(LockName())), std::string::npos) << lines[2];
        } else {
            EXPECT_EQ(port->LastError(), 0) << c.name << ": " << port->LastErrorText();
            EXPECT_EQ(locks_.Read(LockName()), Hdb(getpid())) << c.name << ": the stale lock was replaced by ours";
            port->Release();
            EXPECT_FALSE(Exists(locks_.File(LockName()))) << c.name;
        }
        unlink(locks_.File(LockName()).c_str());
    }
}

TEST_F(PortMannersTest, ReleaseLeavesALockThatIsNoLongerOurs) {
    auto port = OpenPort(slave_);
    ASSERT_EQ(port->LastError(), 0) << port->LastErrorText();
    locks_.Write(LockName(), Hdb(UnusedPid()));
    port->Release();
    EXPECT_EQ(locks_.Read(LockName()), Hdb(UnusedPid()));
}

TEST_F(PortMannersTest, WithoutALockFolderThePortIsUsedAllTheSame) {
    ASSERT_EQ(setenv("TILLWIRE_LOCK_DIR", files_.File("no-such-folder").c_str(), 1), 0);
    auto port = OpenPort(slave_);
    EXPECT_EQ(port->LastError(), 0) << port->LastErrorText();
    EXPECT_FALSE(Exists(files_.File("no-such-folder")));
}

TEST_F(PortMannersTest, ASecondOpenIsBusyAndNamesTheHolder) {
    // With a lock folder the lock file names us; without one, the flock does.
    struct Case {
        const char* name;
        bool lockFolder;
        std::string how;  // the end of the line that names the holder
    };
    const Case cases[] = {
        {"lock file", true, ", lock file " + locks_.File(LockName())},
        {"flock", false, ")"},
    };
    for (const Case& c : cases) {
        if (!c.lockFolder) {
            ASSERT_EQ(setenv("TILLWIRE_LOCK_DIR", files_.File("none").c_str(), 1), 0);
        }
        auto first = OpenPort(slave_);
        ASSERT_EQ(first->LastError(), 0) << c.name << ": " << first->LastErrorText();
        auto second = OpenPort(UsbLink());
        EXPECT_EQ(second->LastError(), EBUSY) << c.name;
        const std::vector<std::string> lines = LinesOf(second->OpenFailureDetail());
        ASSERT_EQ(lines.size(), 3u) << c.name << ": " << second->OpenFailureDetail();
        const std::string line = lines[2];
        EXPECT_EQ(line.rfind("in use by PID " + std::to_string(getpid()) + " (", 0), 0u) << c.name << ": " << line;
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.how.size())), c.how) << c.name << ": " << line;
        first->Release();
        second->Open(UsbLink());
        EXPECT_EQ(second->LastError(), 0) << c.name << ": free again once released";
        EXPECT_EQ(second->OpenFailureDetail(), "") << c.name;
    }
}

TEST_F(PortMannersTest, AMissingDeviceSaysWhereItLeadsAndWhatThereIs) {
    struct Case {
        const char* name;
        std::string device;
        std::string firstLine;
    };
    const std::string missing = files_.File("ttyUSB7");
    const std::string dangling = files_.File("by-id-link");
    ASSERT_EQ(symlink("/dev/no-such-folder/ttyUSB0", dangling.c_str()), 0);
    const Case cases[] = {
        {"no such device", missing, "device: " + missing},
        {"a link that leads nowhere", dangling, "device: " + dangling + " -> /dev/no-such-folder/ttyUSB0"},
    };
    for (const Case& c : cases) {
        auto port = OpenPort(c.device);
        EXPECT_EQ(port->LastError(), ENOENT) << c.name;
        const std::vector<std::string> lines = LinesOf(port->OpenFailureDetail());
        ASSERT_GE(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[0], c.firstLine) << c.name;
        EXPECT_EQ(lines[1], "reason: No such file or directory") << c.name;
        EXPECT_TRUE(lines[2] == "no USB serial devices found" || lines[2] == "serial devices present:") << lines[2];
        for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("  /dev/", 0), 0u) << lines[i];
    }
}

TEST_F(PortMannersTest, ADeviceThatIsNoTtySaysSo) {
    files_.Write("plain", "");
    auto port = OpenPort(files_.File("plain"));
    ASSERT_EQ(port->LastError(), 0);
    port->ReadSettings();
    EXPECT_EQ(port->LastError(), ENOTTY);
    EXPECT_EQ(LinesOf(port->OpenFailureDetail()),
              (std::vector<std::string>{"device: " + files_.File("plain"),
                                        "reason: Inappropriate ioctl for device", "this is no serial device"}));
}

TEST_F(PortMannersTest, APermissionRefusedNamesOwnerGroupModeAndTheFix) {
    // The lines a refused open gives, on the pty given to a group the user
    // lacks (root passes the permission check itself, so the lines are asked
    // for directly; the end-to-end tests see them from an ordinary user).
    const group* dialout = getgrnam("dialout");
    if (geteuid() != 0 || !dialout) GTEST_SKIP() << "needs root and a dialout group";
    const std::string link = UsbLink();
    struct Case {
        mode_t mode;
        gid_t group;
        std::string modeLine;
        std::string fix;
    };
    const Case cases[] = {
        {0660, dialout->gr_gid, slave_ + ": crw-rw---- root dialout",
         "fix: add the user to group dialout, then log in again"},
        {0600, dialout->gr_gid, slave_ + ": crw------- root dialout",
         "fix: have the device given to a group such as dialout with mode 0660 (a udev rule),"},
        {0660, 0, slave_ + ": crw-rw---- root root",
         "fix: have the device given to a group such as dialout with mode 0660 (a udev rule),"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chown(slave_.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(slave_.c_str(), c.mode), 0);
        const std::vector<std::string> lines = OpenFailureLines(link, slave_, EACCES);
        ASSERT_GE(lines.size(), 5u) << c.modeLine;
        EXPECT_EQ(lines[0], "device: " + link + " -> " + slave_);
        EXPECT_EQ(lines[1], "reason: Permission denied");
        EXPECT_EQ(lines[2], c.modeLine);
        EXPECT_EQ(lines[3].rfind("user root, groups: root", 0), 0u) << lines[3];
        EXPECT_EQ(lines[4], c.fix);
    }
}

TEST_F(PortMannersTest, DiagnosisWithoutTouchingThePort) {
    Settings.PortDevices["COM7"] = UsbLink();
    Settings.PortDevices["COM8"] = files_.File("ttyUSB8");

    const PortDiagnosis free = DiagnosePort("COM7");
    EXPECT_EQ(free.device, UsbLink());
    EXPECT_EQ(free.resolved, slave_);
    EXPECT_TRUE(free.exists);
    EXPECT_TRUE(free.mayOpen);
    EXPECT_EQ(free.holder, "");
    EXPECT_TRUE(free.why.empty());
    EXPECT_FALSE(Exists(locks_.File(LockName()))) << "a diagnosis takes no lock";

    const PortDiagnosis missing = DiagnosePort("COM8");
    EXPECT_EQ(missing.resolved, missing.device);
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.mayOpen);
    ASSERT_GE(missing.why.size(), 3u);
    EXPECT_EQ(missing.why[1], "reason: No such file or directory");

    // Held by a port of ours: the lock file, then (without lock folder) the flock.
    const std::string us = "PID " + std::to_string(getpid()) + " (";
    auto port = OpenPort(slave_);
    ASSERT_EQ(port->LastError(), 0);
    const PortDiagnosis locked = DiagnosePort("COM7");
    EXPECT_TRUE(locked.mayOpen);
    EXPECT_EQ(locked.holder.rfind(us, 0), 0u) << locked.holder;
    port->Release();

    ASSERT_EQ(setenv("TILLWIRE_LOCK_DIR", files_.File("none").c_str(), 1), 0);
    port = OpenPort(slave_);
    const PortDiagnosis flocked = DiagnosePort("COM7");
    EXPECT_EQ(flocked.holder.rfind(us, 0), 0u) << flocked.holder;
    ASSERT_EQ(flocked.why.size(), 3u);
    EXPECT_EQ(flocked.why[2], "in use by " + flocked.holder);
    port->Release();
    EXPECT_EQ(DiagnosePort("COM7").holder, "");
}

}  // namespace
}  // namespace tillwire
