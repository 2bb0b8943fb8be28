// The watcher's queue: a batch is a record made when it is taken, read back
// whole after a restart; the states a kill or a power cut can leave between
// a batch's copy and its record; what a 0 byte cuts off.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "batch_queue.h"
#include "own_test_folder.h"
#include "temp_dir.h"

namespace tillwire::watch {
namespace {

using testing::TempDir;

constexpr char kBatch[] = "1\r\nS,1,______,_,__;1;1;1;0\r\n";

std::unique_ptr<OwnFolder> Folder(const TempDir& dir, const std::string& name) {
    return testing::OwnTestFolder(dir, name);
}

// The queue as a new start of the watcher reads it back.
std::unique_ptr<BatchQueue> Reopened(const TempDir& dir, std::vector<std::string>& notes,
                                     const std::function<bool(const std::string&)>& overHttp = nullptr) {
    auto queue = std::make_unique<BatchQueue>(Folder(dir, "Batches"), Folder(dir, "Queue"));
    queue->Load(overHttp ? overHttp : [](const std::string&) { return false; }, notes);
    return queue;
}

std::unique_ptr<BatchQueue> Reopened(const TempDir& dir) {
    std::vector<std::string> notes;
    auto queue = Reopened(dir, notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    return queue;
}

std::vector<std::string> Ids(const BatchQueue& queue) {
    std::vector<std::string> ids;
    for (const BatchRecord& batch : queue.All()) ids.push_back(batch.id);
    return ids;
}

// A file dropped into the inbox, taken into the queue under a new claim
// (and with another name as dropped, when one is given).
BatchRecord Taken(BatchQueue& queue, const TempDir& dir, const std::string& name, const std::string& bytes,
                  const std::string& dropped = std::string()) {
    auto inbox = Folder(dir, "Inbox");
    dir.Write("Inbox/" + name, bytes);
    BatchRecord batch;
    batch.id = NewClaimName(name);
    batch.name = dropped.empty() ? name : dropped;
    std::string why;
    EXPECT_EQ(queue.AddFile(batch, *inbox, name, 1024 * 1024, why), BatchQueue::Intake::Added) << why;
    EXPECT_TRUE(queue.Find(batch.id, batch));
    return batch;
}

TEST(BatchQueue, ABatchIsItsRecordAcrossRestarts) {
    TempDir dir;
    auto queue = Reopened(dir);
    // A name in another code page, with a blank and a '%': kept byte for byte.
    const std::string name = "v\xe2nzare 100% nr 1.inp";
    const BatchRecord first = Taken(*queue, dir, "sale.inp", kBatch, name);
    BatchRecord http;
    http.id = NewClaimName("http-0123.txt");
    http.source = BatchSource::Http;
    http.name = "http-0123.txt";
    http.key = "sale/7";
    std::string why;
    ASSERT_TRUE(queue->AddText(http, kBatch, why)) << why;
    EXPECT_EQ(dir.Read("Batches/" + first.id), kBatch);
    EXPECT_EQ(first.size, sizeof kBatch - 1);

    queue = Reopened(dir);
    ASSERT_EQ(Ids(*queue), (std::vector<std::string>{first.id, http.id}));
    BatchRecord back;
    ASSERT_TRUE(queue->Next(back));
    EXPECT_EQ(back.name, name);
    EXPECT_EQ(back.source, BatchSource::Folder);
    EXPECT_EQ(back.state, "queued");
    EXPECT_EQ(back.modifiedNs, first.modifiedNs);
    ASSERT_TRUE(queue->Find(http.id, back));
    EXPECT_EQ(back.source, BatchSource::Http);
    EXPECT_EQ(back.key, "sale/7");

    // Printed is for good: never the next to print again, after a restart
    // too; it waits only for its delivery.
    ASSERT_TRUE(queue->Mark(first.id, "printed", "", why)) << why;
    queue = Reopened(dir);
    ASSERT_TRUE(queue->Next(back));
    EXPECT_EQ(back.id, http.id);
    ASSERT_EQ(queue->Finished().size(), 1u);
    EXPECT_EQ(queue->Finished()[0].id, first.id);
    EXPECT_EQ(queue->ToPrint(), std::vector<std::string>{http.id});

    ASSERT_TRUE(queue->Remove(first.id, why)) << why;
    ASSERT_TRUE(queue->Mark(http.id, "failed", "not a command file", why)) << why;
    queue = Reopened(dir);
    EXPECT_FALSE(queue->Next(back));
    ASSERT_TRUE(queue->Find(http.id, back));
    EXPECT_EQ(back.why, "not a command file");
    EXPECT_FALSE(std::filesystem::exists(dir.File("Batches/" + first.id)));
    EXPECT_FALSE(std::filesystem::exists(dir.File("Queue/" + first.id)));
}

TEST(BatchQueue, WhatACutLeavesBetweenACopyAndItsRecord) {
    TempDir dir;
    auto queue = Reopened(dir);
    const BatchRecord finished = Taken(*queue, dir, "a.inp", kBatch);
    const BatchRecord uncounted = Taken(*queue, dir, "b.inp", kBatch);
    const BatchRecord overHttp = Taken(*queue, dir, "c.txt", std::string(kBatch) + std::string(1, '\0') + "rest");
    const BatchRecord damaged = Taken(*queue, dir, "d.inp", kBatch);
    std::string why;
    ASSERT_TRUE(queue->Mark(finished.id, "printed", "", why));
    queue.reset();
    // Cut while it left the queue: its copy gone, its record not yet.
    std::filesystem::remove(dir.File("Batches/" + finished.id));
    // Cut after the copies and before their records (or left by a version
    // without records): taken in as they are, their source from the keys.
    std::filesystem::remove(dir.File("Queue/" + uncounted.id));
    std::filesystem::remove(dir.File("Queue/" + overHttp.id));
    // A record that cannot be read: its batch may have printed.
    dir.Write("Queue/" + damaged.id, "tillwire-batch 1\nid " + damaged.id + "\nstate pri");

    std::vector<std::string> notes;
    queue = Reopened(dir, notes, [&](const std::string& id) { return id == overHttp.id; });
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(damaged.id), std::string::npos) << notes[0];
    EXPECT_EQ(Ids(*queue), (std::vector<std::string>{uncounted.id, overHttp.id}));
    EXPECT_FALSE(std::filesystem::exists(dir.File("Queue/" + finished.id)));
    BatchRecord back;
    ASSERT_TRUE(queue->Find(uncounted.id, back));
    EXPECT_EQ(back.source, BatchSource::Folder);
    EXPECT_EQ(back.name, "b.inp");
    EXPECT_EQ(back.state, "queued");
    ASSERT_TRUE(queue->Find(overHttp.id, back));
    EXPECT_EQ(back.source, BatchSource::Http);
    EXPECT_EQ(back.cutLine, 3u);
    EXPECT_EQ(back.cutBytes, 4u);
    // The damaged one is neither printed nor ever taken in again; its files stay.
    EXPECT_TRUE(queue->Knows(damaged.id));
    EXPECT_FALSE(queue->Has(damaged.id));
    EXPECT_TRUE(std::filesystem::exists(dir.File("Batches/" + damaged.id)));
    // The records written meanwhile make the next start the same.
    EXPECT_EQ(Ids(*Reopened(dir, notes)), (std::vector<std::string>{uncounted.id, overHttp.id}));
}

TEST(BatchQueue, AFileIsTakenOnlyAsARegularFileWithOneNameAndNotTooManyLines) {
    TempDir dir;
    auto queue = Reopened(dir);
    auto inbox = Folder(dir, "Inbox");
    dir.Write("Inbox/two.inp", kBatch);
    std::filesystem::create_directory(dir.File("Inbox/folder.inp"));
    dir.Write("Inbox/large.inp", std::string(2000, 'x'));
    dir.Write("Inbox/lines.inp", std::string(1000 / BatchQueue::kBytesPerLine, '\n'));
    struct Case {
        const char* name;
        BatchQueue::Intake intake;
    };
    std::vector<Case> cases = {{"folder.inp", BatchQueue::Intake::Refused},
                               {"large.inp", BatchQueue::Intake::Refused},
                               {"lines.inp", BatchQueue::Intake::Refused},
                               {"gone.inp", BatchQueue::Intake::Missing}};
    // Links where the system lets this user make them.
    std::error_code failed;
    std::filesystem::create_hard_link(dir.File("Inbox/two.inp"), dir.File("Inbox/other-name"), failed);
    if (!failed) cases.push_back({"two.inp", BatchQueue::Intake::Refused});
    std::filesystem::create_symlink(dir.File("Inbox/two.inp"), dir.File("Inbox/link.inp"), failed);
    if (!failed) cases.push_back({"link.inp", BatchQueue::Intake::Refused});
    for (const Case& c : cases) {
        BatchRecord batch;
        batch.id = NewClaimName(c.name);
        batch.name = c.name;
        // While it is read, the claim is in line but nothing to print yet.
        queue->Claiming(batch.id);
        EXPECT_EQ(queue->ToPrint(), std::vector<std::string>{batch.id});
        BatchRecord next;
        EXPECT_FALSE(queue->Next(next));
        std::string why;
        EXPECT_EQ(queue->AddFile(batch, *inbox, c.name, 1000, why), c.intake) << c.name;
        EXPECT_FALSE(queue->Knows(batch.id)) << c.name;
    }
    EXPECT_TRUE(queue->ToPrint().empty());
    EXPECT_TRUE(Ids(*queue).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("Batches")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("Queue")));
}

TEST(BatchQueue, AFileThatCannotBeReadIsNoBatch) {
#ifdef _WIN32
    GTEST_SKIP() << "a file no one may read is made on POSIX systems";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
#endif
    TempDir dir;
    auto queue = Reopened(dir);
    auto inbox = Folder(dir, "Inbox");
    dir.Write("Inbox/private.inp", kBatch);
    std::filesystem::permissions(dir.File("Inbox/private.inp"), std::filesystem::perms::none);
    BatchRecord batch;
    batch.id = NewClaimName("private.inp");
    std::string why;
    EXPECT_EQ(queue->AddFile(batch, *inbox, "private.inp", 1000, why), BatchQueue::Intake::Unreadable);
    EXPECT_NE(why.find("ermission"), std::string::npos) << why;
    EXPECT_FALSE(queue->Knows(batch.id));
}

TEST(CutFinder, WhereA0ByteEndsTheBatch) {
    // Line ends as the driver reads them; pieces split anywhere, between a
    // CR and its LF too. Only 0 bytes after the cut cut nothing off.
    const struct {
        std::string text;
        uint64_t line, bytesAfter;
    } cases[] = {{"1\r\nA\r\nB\r\n", 0, 0},
                 {std::string("1\r\nA\0B\r\nC\r\n", 11), 2, 6},
                 {std::string("1\rA\nB\r\n\0x", 9), 4, 1},
                 {std::string("\0abc", 4), 1, 3},
                 {std::string("1\r\n\r\n\0\0\0", 8), 3, 0},
                 {std::string("1\n\n\r\r\n\0z", 8), 5, 1}};
    for (const auto& c : cases) {
        for (size_t split = 0; split <= c.text.size(); ++split) {
            CutFinder cut;
            cut.Add(c.text.data(), split);
            cut.Add(c.text.data() + split, c.text.size() - split);
            EXPECT_EQ(cut.Line(), c.line) << "split " << split;
            EXPECT_EQ(cut.BytesAfter(), c.bytesAfter) << "split " << split;
        }
    }
}

}  // namespace
}  // namespace tillwire::watch
