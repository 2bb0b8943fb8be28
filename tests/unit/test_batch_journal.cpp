// The batch journal: its records survive being cut anywhere, damage is never
// trusted, a line's record is on disk before its command frame leaves, and a
// run of the same batch resumes from it without printing a line twice.
#include <gtest/gtest.h>

#include <filesystem>

#include "batch_journal.h"
#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "settings.h"
#include "temp_dir.h"

namespace tillwire {
namespace {

using fakes::Borrow;
using fakes::FakeEcr;
using fakes::FakeSerialPort;
using Lines = std::vector<Bytes>;

BatchIdentity SomeBatch() {
    BatchIdentity batch;
    batch.commandFile = "/shop/cash file.inp";
    batch.size = 120;
    batch.modifiedNs = 1765000000123456789;
    batch.contentHash = ContentHash("F,1,_ __;A\r\n");
    batch.answerFile = "/shop/cash file.inp";
    batch.address = 1;
    batch.series = "XY0042";
    return batch;
}

// H, line 1 done, line 2 refused, line 3 sent and in doubt.
std::vector<Bytes> SomeRecords() {
    return {HeaderRecord(SomeBatch()),   CommandRecord(1, "417", 55), OutcomeRecord(1, true, "417"),
            CommandRecord(2, "418", 55), OutcomeRecord(2, false, "418"), CommandRecord(3, "418", 110)};
}

Bytes Join(const std::vector<Bytes>& records, size_t count) {
    Bytes text;
    for (size_t i = 0; i < count; ++i) text += records[i];
    return text;
}

TEST(JournalRecords, ReadBackWhatWasWritten) {
    JournalContents contents;
    ASSERT_EQ(ParseJournal(Join(SomeRecords(), 6), contents), JournalState::Readable);
    EXPECT_EQ(contents.batch, SomeBatch());
    EXPECT_TRUE(contents.lines.at(1).resolved && contents.lines.at(1).ok);
    EXPECT_TRUE(contents.lines.at(2).resolved && !contents.lines.at(2).ok);
    EXPECT_EQ(contents.InDoubt(), std::optional<size_t>(3));
    EXPECT_EQ(contents.lines.at(3).statusBefore, "418");
    EXPECT_EQ(contents.answerDelayMs, 110);

    // Status values and names may hold any byte.
    BatchIdentity odd = SomeBatch();
    odd.commandFile = "C:\\Kasa\\fi%le 1.inp";
    odd.series = Bytes("A B\r\n\t%\0\xFF", 9);
    const Bytes text = HeaderRecord(odd) + CommandRecord(7, Bytes("", 0), 0) + OutcomeRecord(7, true, " x ");
    ASSERT_EQ(ParseJournal(text, contents), JournalState::Readable);
    EXPECT_EQ(contents.batch, odd);
    EXPECT_EQ(contents.lines.at(7).statusValue, " x ");
}

TEST(JournalRecords, ACutAnywhereReadsAsTheRecordsBeforeIt) {
    // A power failure can stop the file at any byte: whatever is cut off, the
    // complete records before the cut are what the journal says.
    const std::vector<Bytes> records = SomeRecords();
    const Bytes whole = Join(records, records.size());
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        size_t complete = 0;
        while (complete < records.size() && Join(records, complete + 1).size() <= cut) ++complete;
        JournalContents got, expected;
        const JournalState state = ParseJournal(whole.substr(0, cut), got);
        const JournalState expectedState = ParseJournal(Join(records, complete), expected);
        EXPECT_EQ(state, complete == 0 ? JournalState::Empty : JournalState::Readable);
        EXPECT_EQ(state, expectedState);
        EXPECT_EQ(got.InDoubt(), expected.InDoubt());
        EXPECT_EQ(got.lines.size(), expected.lines.size());
    }
}

TEST(JournalRecords, DamageIsNeverTrusted) {
    const std::vector<Bytes> records = SomeRecords();
    const Bytes whole = Join(records, records.size());
    // One spoilt byte in any record but the last, with good records after it.
    size_t start = 0;
    for (size_t r = 0; r + 1 < records.size(); ++r) {
        for (size_t offset : {size_t(0), size_t(9), records[r].size() - 2}) {
            Bytes text = whole;
            text[start + offset] = static_cast<char>(text[start + offset] ^ 0x04);
            JournalContents contents;
            EXPECT_EQ(ParseJournal(text, contents), JournalState::Damaged) << "record " << r << " byte " << offset;
        }
        start += records[r].size();
    }
    // A spoilt last record is a torn write: the rest stands.
    Bytes torn = whole;
    torn[torn.size() - 3] = 'X';
    JournalContents contents;
    EXPECT_EQ(ParseJournal(torn, contents), JournalState::Readable);
    EXPECT_FALSE(contents.InDoubt().has_value());

    const struct {
        const char* what;
        Bytes text;
    } kDamaged[] = {
        {"records without their batch", Join(records, 3).substr(records[0].size())},
        {"two lines in doubt", Join(records, 4) + CommandRecord(5, "420", 0) + OutcomeRecord(4, true, "1")},
        {"a second batch header", Join(records, 3) + HeaderRecord(SomeBatch()) + OutcomeRecord(1, true, "1")},
        {"a line number 0", Join(records, 1) + CommandRecord(0, "417", 0) + OutcomeRecord(1, true, "1")},
        {"garbage between records", Join(records, 2) + "garbage\n" + Join(records, 4).substr(Join(records, 2).size())},
    };
    for (const auto& c : kDamaged) EXPECT_EQ(ParseJournal(c.text, contents), JournalState::Damaged) << c.what;
}

TEST(JournalFile, ADamagedJournalIsSetAsideNotUsed) {
    testing::TempDir dir;
    const std::vector<Bytes> records = SomeRecords();
    dir.Write("Tillwire-COM1.journal", records[0] + "spoilt\n" + records[1]);
    BatchJournal journal(dir.File("Tillwire-COM1.journal"));
    journal.Load();
    journal.Begin(SomeBatch());
    EXPECT_EQ(journal.Earlier(1), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.File("Tillwire-COM1.journal")));
    int setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        setAside += entry.path().filename().string().rfind("Tillwire-COM1.journal.damaged-", 0) == 0;
    }
    EXPECT_EQ(setAside, 1);
}

// What happened, in order, across the journal file and the serial port.
std::vector<std::string>* g_events = nullptr;

class RecordingFile : public DurableFile {
public:
    bool Append(const Bytes& bytes) override {
        for (size_t start = 0; start < bytes.size();) {
            const size_t end = bytes.find('\n', start);
            g_events->push_back("append " + bytes.substr(start + 9, bytes.find(' ', start + 11) - start - 9));
            start = end + 1;
        }
        return true;
    }
    void StartFlush() override { g_events->push_back("flush start"); }
    bool FinishFlush() override {
        g_events->push_back("flush done");
        return true;
    }
    std::string ErrorText() const override { return {}; }
};

std::unique_ptr<DurableFile> OpenRecordingFile(const std::string&, std::string&) {
    return std::make_unique<RecordingFile>();
}

class JournalRun : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        Settings.Retry = 20;
        g_events = &events;
        SetSerialPortFactory([this] { return Borrow(port); });
        port.onSend = [this, inner = port.onSend](const Bytes& sent) {
            if (sent.size() > 6 && sent[5] == kLf) events.push_back("frame " + sent.substr(6, sent.find('\r') - 6));
            inner(sent);
        };
    }
    void TearDown() override {
        ClosePort();
        SetSerialPortFactory(nullptr);
        g_events = nullptr;
    }
    BatchRun RunWith(BatchJournal& journal) {
        BatchRun run;
        run.journal = &journal;
        run.batch = SomeBatch();
        return run;
    }

    std::vector<std::string> events;
    testing::TempDir dir;
    FakeSerialPort port;
    FakeEcr ecr{port, 1};
};

TEST_F(JournalRun, EachLinesRecordIsFlushedBeforeItsFrameLeaves) {
    BatchJournal journal(dir.File("Tillwire-COM1.journal"), OpenRecordingFile);
    BatchRun run = RunWith(journal);
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B", "X,1,_ __", "F,1,_ __;C"};
    ASSERT_EQ(ProcessCommands(lines, &run), rcOk);
    EXPECT_EQ(lines, (Lines{"F,1,417 Ok;A", "F,1,418 Ok;B", "X,1,418 Er", "F,1,419 Ok;C"}));

    // Every frame is preceded by its line's record and a finished flush, and
    // the outcome of a line rides with the next line's record: one flush a line.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("frame ", 0) != 0) continue;
        ASSERT_GE(i, 3u);
        EXPECT_EQ(events[i - 1], "flush done") << events[i];
    }
    // Line 3 sends nothing and needs no record.
    const std::vector<std::string> expected = {
        "append H 1", "append C 1", "flush start", "flush done", "frame F;A",
        "append R 1", "append C 2", "flush start", "flush done", "frame F;B",
        "append R 2", "append C 4", "flush start", "flush done", "frame F;C",
        "append R 4", "flush start", "flush done"};
    EXPECT_EQ(events, expected);
}

TEST_F(JournalRun, ALineInDoubtIsDecidedByTheStatusValue) {
    // An earlier run of this batch printed line 1, sent line 2 and was killed.
    const Lines batch = {"F,1,_ __;A", "F,1,_ __;B", "F,1,_ __;C"};
    for (const bool executed : {true, false}) {
        SCOPED_TRACE(executed ? "line 2 executed" : "line 2 not executed");
        FakeSerialPort line;
        FakeEcr device(line, 1);
        device.status = executed ? 419 : 418;
        SetSerialPortFactory([&line] { return Borrow(line); });
        const std::string path = dir.File(executed ? "a.journal" : "b.journal");
        dir.Write(executed ? "a.journal" : "b.journal",
                  HeaderRecord(SomeBatch()) + CommandRecord(1, "417", 55) + OutcomeRecord(1, true, "417") +
                      CommandRecord(2, "418", 55));
        BatchJournal journal(path);
        BatchRun run = RunWith(journal);
        Lines lines = batch;
        ASSERT_EQ(ProcessCommands(lines, &run), rcOk);
        EXPECT_EQ(lines, (Lines{"F,1,417 Ok;A", "F,1,418 Ok;B", "F,1,419 Ok;C"}));
        EXPECT_EQ(device.commands, executed ? Lines{"F;C"} : (Lines{"F;B", "F;C"}));
        journal.Finish();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(JournalRun, AJournalOfAnotherBatchIsNotResumed) {
    BatchIdentity other = SomeBatch();
    other.contentHash ^= 1;
    dir.Write("j", HeaderRecord(other) + CommandRecord(1, "417", 0) + OutcomeRecord(1, true, "417"));
    BatchJournal journal(dir.File("j"));
    BatchRun run = RunWith(journal);
    Lines lines = {"F,1,_ __;A"};
    ASSERT_EQ(ProcessCommands(lines, &run), rcOk);
    EXPECT_EQ(ecr.commands, Lines{"F;A"});
    EXPECT_EQ(lines, Lines{"F,1,417 Ok;A"});
}

}  // namespace
}  // namespace tillwire
