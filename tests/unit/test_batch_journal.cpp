// The batch journals: their records survive being cut anywhere, damage is
// never trusted, a line's record is on disk before its command frame leaves,
// a run of the same batch resumes without printing a line twice, and other
// batches in between settle a line in doubt instead of discarding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "batch_journal.h"
#include "journal_store.h"
#include "result_code.h"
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

constexpr int64_t kNow = 1765000000;

BatchIdentity SomeBatch() {
    BatchIdentity batch;
    batch.commandFile = "/shop/cash file.inp";
    batch.size = 120;
    batch.contentHash = ContentHash("F,1,_ __;A\r\n");
    return batch;
}

JournalContents SomeHeader(const BatchIdentity& batch = SomeBatch(), int64_t begun = kNow - 60) {
    JournalContents header;
    header.batch = batch;
    header.address = 1;
    header.series = "XY0042";
    header.begunSeconds = begun;
    return header;
}

// H, line 1 done, line 2 refused, line 3 sent and in doubt.
std::vector<Bytes> SomeRecords() {
    return {HeaderRecord(SomeHeader()),  CommandRecord(1, "417", 55), OutcomeRecord(1, true, "417"),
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
    EXPECT_EQ(contents.series, "XY0042");
    EXPECT_EQ(contents.begunSeconds, kNow - 60);
    EXPECT_TRUE(contents.lines.at(1).resolved && contents.lines.at(1).ok);
    EXPECT_TRUE(contents.lines.at(2).resolved && !contents.lines.at(2).ok);
    EXPECT_EQ(contents.InDoubt(), std::optional<size_t>(3));
    EXPECT_EQ(contents.lines.at(3).statusBefore, "418");
    EXPECT_EQ(contents.answerDelayMs, 110);

    EXPECT_EQ(contents.PrintedLines(), " 1");

    // A frame that did not execute takes its line back; the answer and the
    // end of the batch are read back too.
    ASSERT_EQ(ParseJournal(Join(SomeRecords(), 6) + NotExecutedRecord(3) + AnswerRecord(99, 7) + FinishedRecord(),
                           contents),
              JournalState::Readable);
    EXPECT_FALSE(contents.InDoubt().has_value());
    EXPECT_EQ(contents.lines.count(3), 0u);
    EXPECT_EQ(contents.answer, std::make_optional(std::make_pair(uint64_t(99), uint64_t(7))));
    EXPECT_TRUE(contents.finished);

    // Status values and names may hold any byte.
    JournalContents odd = SomeHeader();
    odd.batch.commandFile = "C:\\Kasa\\fi%le 1.inp";
    odd.series = Bytes("A B\r\n\t%\0\xFF", 9);
    const Bytes text = HeaderRecord(odd) + CommandRecord(7, Bytes("", 0), 0) + OutcomeRecord(7, true, " x ");
    ASSERT_EQ(ParseJournal(text, contents), JournalState::Readable);
    EXPECT_EQ(contents.batch, odd.batch);
    EXPECT_EQ(contents.series, odd.series);
    EXPECT_EQ(contents.lines.at(7).statusValue, " x ");
    EXPECT_EQ(contents.validBytes, text.size());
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
        EXPECT_EQ(got.validBytes, Join(records, complete).size()) << "appends go after the whole records";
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
        {"a second batch header", Join(records, 3) + HeaderRecord(SomeHeader()) + OutcomeRecord(1, true, "1")},
        {"a record after the end", Join(records, 3) + FinishedRecord() + CommandRecord(2, "418", 0)},
        {"a whole record out of place, last", Join(records, 3) + NotExecutedRecord(2)},
        {"an unreadable header", "garbage\n" + Join(records, 3).substr(records[0].size())},
        {"a line number 0", Join(records, 1) + CommandRecord(0, "417", 0) + OutcomeRecord(1, true, "1")},
        {"garbage between records", Join(records, 2) + "garbage\n" + Join(records, 4).substr(Join(records, 2).size())},
    };
    for (const auto& c : kDamaged) EXPECT_EQ(ParseJournal(c.text, contents), JournalState::Damaged) << c.what;
}


TEST(ContentHash, PiecesOfAnySizeHashLikeTheWhole) {
    Bytes text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>(i * 37 + 11);
    const uint64_t whole = ContentHash(text);
    for (size_t piece : {1, 3, 7, 8, 9, 64, 99}) {
        ContentHasher hasher;
        for (size_t at = 0; at < text.size(); at += piece) hasher.Add(std::string_view(text).substr(at, piece));
        EXPECT_EQ(hasher.Value(), whole) << "pieces of " << piece;
        EXPECT_EQ(hasher.Size(), text.size());
    }
    EXPECT_NE(ContentHash(text.substr(1)), whole);
}

// What happened, in order, across the journal file and the serial port.
std::vector<std::string>* g_events = nullptr;
int g_failAppendsFrom = 0;  // 0: never; n: the nth append and later fail
int g_failFlushesFrom = 0;  // the same for flushes

class RecordingFile : public DurableFile {
public:
    bool Append(const Bytes& bytes) override {
        ++appends_;
        if (g_failAppendsFrom && appends_ >= g_failAppendsFrom) {
            g_events->push_back("append failed");
            return false;
        }
        for (size_t start = 0; start < bytes.size();) {
            const size_t end = bytes.find('\n', start);
            const Bytes payload = bytes.substr(start + 9, end - start - 9);
            const size_t second = payload.find(' ', 2);
            g_events->push_back("append " + payload.substr(0, second));
            start = end + 1;
        }
        return true;
    }
    void StartFlush() override {
        ++flushes_;
        g_events->push_back("flush start");
        if (g_failFlushesFrom && flushes_ == g_failFlushesFrom) failed_ = true;
    }
    bool FinishFlush() override {
        g_events->push_back(failed_ ? "flush failed" : "flush done");
        return !failed_;
    }
    std::string ErrorText() const override { return "Input/output error"; }

private:
    int appends_ = 0;
    int flushes_ = 0;
    bool failed_ = false;  // stays: a later flush that works cannot bring lost records back
};

std::unique_ptr<DurableFile> OpenRecordingFile(const std::string& path, std::string&) {
    // The file that proves the place writable is not a journal.
    if (path.find(".probe") == std::string::npos) g_events->push_back("open");
    return std::make_unique<RecordingFile>();
}

class JournalRun : public ::testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        Settings.Retry = 40;  // a frame's bytes count against it too
        Settings.RetryCmd = 2;
        g_events = &events;
        g_failAppendsFrom = g_failFlushesFrom = 0;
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

    // One run of a batch as the driver makes it: the journals of the folder,
    // the batch's own found by its identity.
    int RunBatch(Lines& lines, const BatchIdentity& batch, DurableFileOpener open = OpenDurableFile,
                 int64_t now = kNow, std::string* detail = nullptr) {
        JournalStore store({dir.Path()}, open);
        BatchRun run;
        run.journals = &store;
        run.batch = batch;
        run.beforePortOpens = [&] {
            JournalStore::Result r = store.Open(now);
            if (r.code == rcOk) r = store.Begin(batch);
            if (detail) *detail = r.why;
            return r.code;
        };
        const int code = ProcessCommands(lines, &run);
        if (code == rcOk) store.Finish();
        if (detail && detail->empty()) *detail = run.detail;
        return code;
    }

    std::vector<std::string> JournalFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".journal") != std::string::npos) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    JournalContents OnlyJournal() {
        const auto names = JournalFiles();
        EXPECT_EQ(names.size(), 1u);
        JournalContents contents;
        if (!names.empty()) {
            EXPECT_EQ(ParseJournal(dir.Read(names[0]), contents), JournalState::Readable);
        }
        return contents;
    }

    std::vector<std::string> events;
    testing::TempDir dir;
    FakeSerialPort port;
    FakeEcr ecr{port, 1};
};

TEST_F(JournalRun, EachLinesRecordIsFlushedBeforeItsFrameLeaves) {
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B", "X,1,_ __", "F,1,_ __;C"};
    ASSERT_EQ(RunBatch(lines, SomeBatch(), OpenRecordingFile), rcOk);
    EXPECT_EQ(lines, (Lines{"F,1,417 Ok;A", "F,1,418 Ok;B", "X,1,418 Er", "F,1,419 Ok;C"}));

    // Every frame is preceded by its line's record, carrying the status value
    // read in that transaction, and a finished flush; the outcome of a line
    // rides with the next line's record: one flush a line. Line 3 sends
    // nothing and needs no record. The end is marked before the file goes.
    const std::vector<std::string> expected = {
        "open", "append H 2", "append C 1", "flush start", "flush done", "frame F;A",
        "append R 1", "append C 2", "flush start", "flush done", "frame F;B",
        "append R 2", "append C 4", "flush start", "flush done", "frame F;C",
        "append R 4", "flush start", "flush done", "append F", "flush start", "flush done"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(JournalFiles(), std::vector<std::string>{});
}

TEST_F(JournalRun, AFailingJournalSendsNoFurtherFrame) {
    // The journal fails at the record of line 2 (append), or its flush; and a
    // flush failure stays even when the next flush would work.
    const struct {
        const char* what;
        int failAppend, failFlush;
    } kCases[] = {{"append", 2, 0}, {"flush", 0, 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        events.clear();
        ecr.commands.clear();
        g_failAppendsFrom = c.failAppend;
        g_failFlushesFrom = c.failFlush;
        Lines lines = {"F,1,_ __;A", "F,1,_ __;B", "F,1,_ __;C"};
        std::string detail;
        EXPECT_EQ(RunBatch(lines, SomeBatch(), OpenRecordingFile, kNow, &detail), rcCannotSave);
        EXPECT_EQ(ecr.commands, Lines{"F;A"}) << "no frame leaves without its record";
        EXPECT_NE(detail.find("the batch journal failed"), std::string::npos) << detail;
        EXPECT_EQ(std::count(events.begin(), events.end(), "frame F;B"), 0);
    }
}

TEST_F(JournalRun, ALineInDoubtIsDecidedByTheStatusValue) {
    // An earlier run of this batch printed line 1, sent line 2 and was killed.
    const Lines batch = {"F,1,_ __;A", "F,1,_ __;B", "F,1,_ __;C"};
    for (const bool executed : {true, false}) {
        SCOPED_TRACE(executed ? "line 2 executed" : "line 2 not executed");
        ecr.commands.clear();
        ecr.status = executed ? 419 : 418;
        dir.Write("Tillwire-A.journal", HeaderRecord(SomeHeader()) + CommandRecord(1, "417", 55) +
                                            OutcomeRecord(1, true, "417") + CommandRecord(2, "418", 55));
        Lines lines = batch;
        ASSERT_EQ(RunBatch(lines, SomeBatch()), rcOk);
        EXPECT_EQ(lines, (Lines{"F,1,417 Ok;A", "F,1,418 Ok;B", "F,1,419 Ok;C"}));
        EXPECT_EQ(ecr.commands, executed ? Lines{"F;C"} : (Lines{"F;B", "F;C"}));
        EXPECT_EQ(JournalFiles(), std::vector<std::string>{});
    }
}

TEST_F(JournalRun, AnotherBatchSettlesTheLineInDoubtAndKeepsTheJournal) {
    // Batch A printed line 1 and sent line 2, which the ECR executed; then
    // batch B runs on the same ECR before A comes back.
    dir.Write("Tillwire-A.journal", HeaderRecord(SomeHeader()) + CommandRecord(1, "417", 55) +
                                        OutcomeRecord(1, true, "417") + CommandRecord(2, "418", 55));
    ecr.status = 419;
    BatchIdentity other = SomeBatch();
    other.commandFile = "/shop/other.inp";
    Lines b = {"F,1,_ __;OTHER"};
    ASSERT_EQ(RunBatch(b, other), rcOk);
    EXPECT_EQ(b, Lines{"F,1,419 Ok;OTHER"});

    JournalContents a = OnlyJournal();
    ASSERT_TRUE(a.lines.count(2));
    EXPECT_TRUE(a.lines.at(2).resolved && a.lines.at(2).ok) << "settled and recorded in A's journal";

    ecr.commands.clear();
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B", "F,1,_ __;C"};
    ASSERT_EQ(RunBatch(lines, SomeBatch()), rcOk);
    EXPECT_EQ(ecr.commands, Lines{"F;C"});
    EXPECT_EQ(lines, (Lines{"F,1,417 Ok;A", "F,1,418 Ok;B", "F,1,420 Ok;C"}));
}

TEST_F(JournalRun, ATornTailIsCutBeforeTheNextAppend) {
    // Killed while line 3's record was on its way: half of it reached the disk.
    const Bytes whole = HeaderRecord(SomeHeader()) + CommandRecord(1, "417", 55) + OutcomeRecord(1, true, "417") +
                        CommandRecord(2, "418", 55) + OutcomeRecord(2, true, "418");
    const Bytes torn = CommandRecord(3, "419", 55).substr(0, 12);
    dir.Write("Tillwire-A.journal", whole + torn);
    ecr.status = 419;
    // The resumed run sends line 3, and the ECR dies right after it.
    ecr.executes = [this](const Bytes&) {
        ecr.silentSelects = 1000000;
        return true;
    };
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B", "F,1,_ __;C", "F,1,_ __;D"};
    ASSERT_EQ(RunBatch(lines, SomeBatch()), rcInDoubt);
    EXPECT_EQ(ecr.commands, Lines{"F;C"}) << "nothing after a line in doubt";

    const Bytes text = dir.Read("Tillwire-A.journal");
    EXPECT_EQ(text.substr(0, whole.size()), whole);
    EXPECT_EQ(text.substr(whole.size()), CommandRecord(3, "419", 55)) << "the torn bytes are gone";
    JournalContents contents;
    ASSERT_EQ(ParseJournal(text, contents), JournalState::Readable);
    EXPECT_EQ(contents.InDoubt(), std::optional<size_t>(3));
}

TEST_F(JournalRun, DamagedOrStaleJournalsAreSetAsideAndNothingIsSent) {
    const std::vector<Bytes> records = SomeRecords();
    const struct {
        const char* what;
        Bytes text;
        int64_t now;
    } kCases[] = {
        {"damaged", records[0] + "spoilt\n" + records[1] + records[2], kNow},
        {"begun more than a day ago", records[0] + records[1] + records[2], kNow + 25 * 3600},
    };
    const std::string name = "Tillwire-" + SomeBatch().Key() + ".journal";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        dir.Write(name, c.text);
        Lines lines = {"F,1,_ __;A", "F,1,_ __;B"};
        std::string detail;
        EXPECT_EQ(RunBatch(lines, SomeBatch(), OpenDurableFile, c.now, &detail), rcJournalSetAside);
        EXPECT_EQ(ecr.commands, Lines{});
        EXPECT_FALSE(port.opened) << "not even the port";
        EXPECT_NE(detail.find("lines 1:"), std::string::npos) << detail;
        EXPECT_FALSE(std::filesystem::exists(dir.File(name)));
    }
    // Both set aside, neither over the other (the same second).
    EXPECT_EQ(JournalFiles().size(), 2u);

    // Running it again starts afresh.
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B"};
    ASSERT_EQ(RunBatch(lines, SomeBatch()), rcOk);
    EXPECT_EQ(ecr.commands, (Lines{"F;A", "F;B"}));
}

TEST_F(JournalRun, AnOpenBatchOfAnotherEcrIsNotResumedOnThisOne) {
    JournalContents header = SomeHeader();
    header.series = "ZZ9999";
    dir.Write("Tillwire-A.journal", HeaderRecord(header) + CommandRecord(1, "417", 55) + OutcomeRecord(1, true, "417"));
    Lines lines = {"F,1,_ __;A", "F,1,_ __;B"};
    std::string detail;
    EXPECT_EQ(RunBatch(lines, SomeBatch(), OpenDurableFile, kNow, &detail), rcNoEcr);
    EXPECT_EQ(ecr.commands, Lines{});
    EXPECT_NE(detail.find("ZZ9999"), std::string::npos) << detail;
    EXPECT_EQ(JournalFiles().size(), 1u);
}

TEST_F(JournalRun, ASecondRunWhileTheJournalsAreLockedTouchesNothing) {
    JournalStore first({dir.Path()});
    ASSERT_EQ(first.Open(kNow).code, rcOk);
    Lines lines = {"F,1,_ __;A"};
    EXPECT_EQ(RunBatch(lines, SomeBatch()), rcCannotOpenPort);
    EXPECT_FALSE(port.opened);
}

}  // namespace
}  // namespace tillwire
