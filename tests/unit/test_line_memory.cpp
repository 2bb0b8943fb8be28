// What one run tells the next about its device's line: a record read back as
// written, any damage read as damage and never believed, one record per
// device whatever name reached it, never written through something planted
// at its name, and a run cut off never taken for one that ended cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line_record.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "ecr_link.h"
#include "fake_serial_port.h"
#include "held_terminal.h"
#include "line_handover.h"
#include "line_records.h"
#include "run_notices.h"
#include "settings.h"
#include "temp_dir.h"
#endif

namespace tillwire {
namespace {

OwedAnswers Owed(int count, int delayMs, int64_t quietFromMs, bool broken = false) {
    OwedAnswers owed;
    owed.count = count;
    owed.answerDelayMs = delayMs;
    owed.quietFromMs = quietFromMs;
    owed.brokenFrame = broken;
    return owed;
}

LineRecord Closed(const OwedAnswers& owed, int64_t writtenMs = 90000, const std::string& boot = "boot-a") {
    LineRecord record;
    record.state = LineRecord::State::Closed;
    record.device = "188:3";
    record.boot = boot;
    record.writtenMs = writtenMs;
    record.owed = owed;
    return record;
}

LineRecord Open(int delayMs, int64_t writtenMs = 90000) {
    LineRecord record = Closed(Owed(0, delayMs, 0), writtenMs);
    record.state = LineRecord::State::Open;
    return record;
}

void ExpectSame(const LineRecord& a, const LineRecord& b) {
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.boot, b.boot);
    EXPECT_EQ(a.writtenMs, b.writtenMs);
    EXPECT_EQ(a.owed.unknown, b.owed.unknown);
    EXPECT_EQ(a.owed.count, b.owed.count);
    EXPECT_EQ(a.owed.brokenFrame, b.owed.brokenFrame);
    EXPECT_EQ(a.owed.quietFromMs, b.owed.quietFromMs);
    EXPECT_EQ(a.owed.answerDelayMs, b.owed.answerDelayMs);
}

TEST(LineRecord, ReadsBackAsWritten) {
    OwedAnswers unsettled;
    unsettled.unknown = true;
    unsettled.quietFromMs = 95000;
    for (const LineRecord& written :
         {Closed(Owed(26, 1540, 900000, true)), Closed(Owed(0, 0, 0)), Closed(unsettled), Open(1540)}) {
        LineRecord read;
        ASSERT_EQ(ParseLineRecord(written.Text(), read), RecordRead::Intact) << written.Text();
        ExpectSame(read, written);
    }
}

TEST(LineRecord, AnyDamageReadsAsDamaged) {
    const Bytes text = Closed(Owed(3, 1540, 92000)).Text();
    std::vector<Bytes> damaged = {"", "\n", "garbage", std::string(4096, '\0'), text + "\n", text + text,
                                  "\r\n" + text};
    // Cut short at every byte.
    for (size_t size = 0; size < text.size(); ++size) damaged.push_back(text.substr(0, size));
    // Every digit edited: the owed count zeroed, a time moved, the checksum
    // itself changed.
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') continue;
        Bytes edited = text;
        edited[at] = text[at] == '0' ? '1' : '0';
        damaged.push_back(edited);
    }
    // Line ends changed, as an editor might.
    Bytes crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    damaged.push_back(crlf);
    for (const Bytes& bad : damaged) {
        LineRecord read;
        EXPECT_EQ(ParseLineRecord(bad, read), RecordRead::Damaged) << bad;
    }

    // The one a careless hand would make: the owed count zeroed, the old
    // checksum kept.
    Bytes zeroed = text;
    const size_t owed = zeroed.find("owed 3\n");
    ASSERT_NE(owed, Bytes::npos);
    zeroed[owed + 5] = '0';
    LineRecord read;
    EXPECT_EQ(ParseLineRecord(zeroed, read), RecordRead::Damaged);
}

TEST(LineRecord, OnlyAnIntactClosedRecordIsBelieved) {
    constexpr int64_t kLongest = 5555;  // the link's longest answer time
    const MachineNow now{"boot-a", 100000, 100000};
    const struct {
        const char* what;
        RecordRead read;
        LineRecord record;
        MachineNow now;
        bool known;
        int owedCount;
    } cases[] = {
        {"never seen", RecordRead::Missing, LineRecord{}, now, false, 0},
        {"damaged", RecordRead::Damaged, Closed(Owed(0, 0, 0)), now, false, 0},
        {"another device's", RecordRead::Intact, [] { auto r = Closed(Owed(0, 0, 0)); r.device = "4:64"; return r; }(),
         now, false, 0},
        {"held by a run that was cut off", RecordRead::Intact, Open(1540), now, false, 0},
        {"answers still coming", RecordRead::Intact, Closed(Owed(3, 1540, 101000)), now, true, 3},
        {"a broken frame's rest still coming", RecordRead::Intact, Closed(Owed(0, 1540, 101000, true)), now, true,
         0},
        {"answers all come", RecordRead::Intact, Closed(Owed(3, 1540, 99000)), now, true, 0},
        {"none owed", RecordRead::Intact, Closed(Owed(0, 1540, 0)), now, true, 0},
        {"a line never settled", RecordRead::Intact,
         [] { auto r = Closed(Owed(0, 0, 99000)); r.owed.unknown = true; return r; }(), now, false, 0},
        {"times ahead of this start's clock", RecordRead::Intact, Closed(Owed(3, 0, 200000), 199000), now, false,
         0},
        {"a quiet-from beyond any answer", RecordRead::Intact, Closed(Owed(3, 0, 90000 + 3600001)), now, false, 0},
        {"an earlier start, the system up long enough", RecordRead::Intact,
         Closed(Owed(3, 1540, 300000), 299000, "boot-b"), now, true, 0},
        {"an earlier start, the system only just up", RecordRead::Intact,
         Closed(Owed(3, 1540, 300000), 299000, "boot-b"), MachineNow{"boot-a", 5000, 5000}, false, 0},
        {"an earlier start, held when it ended", RecordRead::Intact, Open(0, 299000), now, false, 0},
        // A power cut may have lost the newer "held" record that replaced it.
        {"an earlier start with times not ahead, the system only just up", RecordRead::Intact,
         Closed(Owed(0, 0, 0), 2000, "boot-b"), MachineNow{"boot-a", 3000, 3000}, false, 0},
        {"an earlier start with times not ahead, the system up long enough", RecordRead::Intact,
         Closed(Owed(3, 0, 99000), 2000, "boot-b"), now, true, 0},
    };
    for (const auto& c : cases) {
        const LineVerdict verdict = JudgeLineRecord(c.read, c.record, "188:3", c.now, kLongest);
        EXPECT_EQ(verdict.known, c.known) << c.what << ": " << verdict.why;
        EXPECT_EQ(verdict.owed.count, c.owedCount) << c.what;
        EXPECT_FALSE(verdict.why.empty()) << c.what;
    }
    // The delay hint of an intact record outlives a run that was cut off.
    EXPECT_EQ(JudgeLineRecord(RecordRead::Intact, Open(1540), "188:3", now, kLongest).owed.answerDelayMs, 1540);
}

#ifndef _WIN32

using testing::HeldTerminal;

TEST(LineRecordFile, TwoNamesOfOneDeviceShareOneRecord) {
    HeldTerminal terminal;
    ASSERT_TRUE(terminal.Ready());
    testing::TempDir dir;
    ASSERT_EQ(symlink(terminal.Path().c_str(), dir.File("register").c_str()), 0);
    std::string why;
    const auto direct = LineRecordFile::ForDevice(terminal.Path(), dir.Path(), why);
    const auto linked = LineRecordFile::ForDevice(dir.File("register"), dir.Path(), why);
    ASSERT_TRUE(direct && linked) << why;
    EXPECT_EQ(direct->Path(), linked->Path());
    EXPECT_EQ(direct->Device(), linked->Device());

    LineRecord record = Closed(Owed(2, 700, 5000));
    record.device = direct->Device();
    std::string notice;
    ASSERT_TRUE(direct->Write(record, why, notice)) << why;
    LineRecord read;
    ASSERT_EQ(linked->Read(read), RecordRead::Intact);
    ExpectSame(read, record);
    // Readable and writable by every user who drives the device.
    struct stat st {};
    ASSERT_EQ(stat(direct->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // A device this process does not hold, or no device at all, has none.
    dir.Write("plain", "x");
    EXPECT_FALSE(LineRecordFile::ForDevice(dir.File("plain"), dir.Path(), why));
    terminal.Release();
    EXPECT_FALSE(LineRecordFile::ForDevice(terminal.Path(), dir.Path(), why));
    EXPECT_FALSE(why.empty());
}

TEST(LineRecordFile, NothingPlantedAtItsNameIsWrittenThrough) {
    HeldTerminal terminal;
    ASSERT_TRUE(terminal.Ready());
    const struct {
        const char* what;
        void (*plant)(const std::string& at, const std::string& victim);
    } plants[] = {
        {"a symbolic link", [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"a dangling symbolic link", [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(symlink((victim + ".new").c_str(), at.c_str()), 0);
         }},
        {"a second name of a file", [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"an empty folder", [](const std::string& at, const std::string&) { ASSERT_EQ(mkdir(at.c_str(), 0777), 0); }},
    };
    for (const auto& p : plants) {
        testing::TempDir dir;
        std::string why;
        const auto file = LineRecordFile::ForDevice(terminal.Path(), dir.Path(), why);
        ASSERT_TRUE(file) << why;
        const Bytes precious = Closed(Owed(0, 0, 0)).Text();  // even a record: not this one's file
        dir.Write("victim", precious);
        p.plant(file->Path(), dir.File("victim"));
        LineRecord read;
        EXPECT_EQ(file->Read(read), RecordRead::Damaged) << p.what;

        LineRecord record = Open(300);
        record.device = file->Device();
        std::string notice;
        EXPECT_TRUE(file->Write(record, why, notice)) << p.what << ": " << why;
        EXPECT_NE(notice.find(file->Path()), std::string::npos) << p.what << ": said";
        EXPECT_EQ(dir.Read("victim"), precious) << p.what;
        EXPECT_FALSE(std::filesystem::exists(dir.File("victim.new"))) << p.what;
        ASSERT_EQ(file->Read(read), RecordRead::Intact) << p.what;
        ExpectSame(read, record);
    }
}

// A driver run's part, on a fake port whose "device" is a pseudo-terminal
// this test holds: the line taken over and let go through the record in
// its own lock folder.
class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(terminal.Ready());
        const char* before = std::getenv("TILLWIRE_LOCK_DIR");
        if (before) lockDirBefore = before;
        setenv("TILLWIRE_LOCK_DIR", locks.Path().c_str(), 1);
        Settings = TSettings{};
        ASSERT_EQ(symlink(terminal.Path().c_str(), names.File("register").c_str()), 0);
        Settings.PortDevices["COM7"] = names.File("register");
        Settings.PortDevices["COM8"] = terminal.Path();
        SetSerialPortFactory([this] { return fakes::Borrow(port); });
        SetNoticeSink([this](const std::string& text) { notices.push_back(text); });
    }
    void TearDown() override {
        ClosePort();
        SetSerialPortFactory(nullptr);
        SetNoticeSink(nullptr);
        if (lockDirBefore) {
            setenv("TILLWIRE_LOCK_DIR", lockDirBefore->c_str(), 1);
        } else {
            unsetenv("TILLWIRE_LOCK_DIR");
        }
        Settings = TSettings{};
    }

    // Opens the port under a name and takes the line over: what the link
    // then expects of it.
    OwedAnswers TakeOver(LineHandover& handover, const std::string& name) {
        Settings.Port = name;
        EXPECT_TRUE(OpenPort());
        std::string why;
        EXPECT_TRUE(handover.TakeOver(name, why)) << why;
        return AnswersStillOwed();
    }

    LineRecord Record() {
        std::string why;
        const auto file = LineRecordFile::ForDevice(terminal.Path(), locks.Path(), why);
        LineRecord record;
        EXPECT_TRUE(file && file->Read(record) == RecordRead::Intact) << why;
        return record;
    }
    std::string RecordPath() {
        std::string why;
        const auto file = LineRecordFile::ForDevice(terminal.Path(), locks.Path(), why);
        return file ? file->Path() : std::string();
    }

    HeldTerminal terminal;
    testing::TempDir locks;
    testing::TempDir names;
    std::optional<std::string> lockDirBefore;
    fakes::FakeSerialPort port;
    std::vector<std::string> notices;
};

TEST_F(Handover, TheRecordFollowsTheDeviceAndACutOffRunIsNeverTakenForAClosedOne) {
    // A device never seen: nothing is believed; the line is marked held
    // before anything is sent.
    {
        LineHandover first;
        EXPECT_TRUE(TakeOver(first, "COM7").unknown);
        EXPECT_EQ(Record().state, LineRecord::State::Open);
        first.LetGo(Owed(2, 700, LinkClockMs() + 600000));
        ClosePort();
        EXPECT_EQ(Record().state, LineRecord::State::Closed);
        EXPECT_EQ(Record().owed.count, 2);
    }
    // The same device under its other name finds what was left.
    {
        LineHandover second;
        const OwedAnswers expected = TakeOver(second, "COM8");
        EXPECT_FALSE(expected.unknown);
        EXPECT_EQ(expected.count, 2);
        EXPECT_GE(expected.answerDelayMs, 700);
        EXPECT_EQ(Record().state, LineRecord::State::Open);
        ClosePort();  // cut off: it never lets go
    }
    // What the cut-off run left is not believed, but its delay hint is.
    {
        LineHandover third;
        const OwedAnswers expected = TakeOver(third, "COM7");
        EXPECT_TRUE(expected.unknown);
        EXPECT_GE(expected.answerDelayMs, 700);
        third.LetGo(OwedAnswers{});
        ClosePort();
    }
    EXPECT_TRUE(notices.empty());
    // The owed count of a clean end edited away by hand: said once, not
    // believed, and the record is written anew.
    Bytes text;
    {
        std::ifstream in(RecordPath(), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t owed = text.find("owed 0\n");
    ASSERT_NE(owed, Bytes::npos);
    text[owed + 5] = '9';
    std::ofstream(RecordPath(), std::ios::binary | std::ios::trunc) << text;
    {
        LineHandover fourth;
        EXPECT_TRUE(TakeOver(fourth, "COM8").unknown);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("damaged"), std::string::npos);
        EXPECT_EQ(Record().state, LineRecord::State::Open);
        fourth.LetGo(OwedAnswers{});
        ClosePort();
    }
    LineHandover fifth;
    EXPECT_FALSE(TakeOver(fifth, "COM7").unknown);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(Handover, ARunThatCanNeitherMarkTheLineHeldNorRemoveTheRecordDoesNotGoOn) {
    {
        LineHandover first;
        TakeOver(first, "COM7");
        first.LetGo(OwedAnswers{});
        ClosePort();
    }
    // Something that is neither written over nor removed stands at the
    // record's name (a folder that is not empty; for another user, a file
    // of someone else's in the sticky lock folder): were the run cut off,
    // the next would find no "held" mark.
    const std::string path = RecordPath();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    locks.Write(std::filesystem::path(path).filename().string() + "/inside", "x");
    LineHandover second;
    Settings.Port = "COM8";
    ASSERT_TRUE(OpenPort());
    std::string why;
    EXPECT_FALSE(second.TakeOver("COM8", why));
    EXPECT_NE(why.find(path), std::string::npos);
}

#endif

}  // namespace
}  // namespace tillwire
