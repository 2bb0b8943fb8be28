// --check's look at the batch journals: the place a run would use and the
// open batches of every place, with nothing made, locked, tidied or written;
// whatever a run would remove or set aside stays where it is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "batch_journal.h"
#include "file_system.h"
#include "journal_store.h"
#include "result_code.h"
#include "temp_dir.h"

namespace tillwire {
namespace {

constexpr int64_t kNow = 1765000000;

// A place as the store names it: its folder with this system's separator.
std::string Place(const std::string& folder) { return folder + PathSeparator(); }

std::set<std::string> Everything(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.insert(entry.path().string());
    }
    return names;
}

TEST(JournalLook, ListsTheOpenBatchesAndLeavesEveryFileAsItWas) {
    testing::TempDir dir;
    JournalContents header;
    header.batch.commandFile = "/shop/cash.inp";
    header.batch.size = 12;
    header.batch.contentHash = 7;
    header.address = 1;
    header.series = "XY0042";
    header.begunSeconds = kNow - 3600;
    // In doubt (a run was cut off); finished but not removed; torn before
    // anything was written; set aside long ago: a run's Open tidies the
    // last three away.
    dir.Write("Tillwire-0000000000000001.journal", HeaderRecord(header) + CommandRecord(1, "417", 55));
    header.batch.commandFile = "/shop/done.inp";
    dir.Write("Tillwire-0000000000000002.journal", HeaderRecord(header) + FinishedRecord());
    dir.Write("Tillwire-0000000000000003.journal", "");
    dir.Write("Tillwire-0000000000000004.journal.set-aside-1", "x");
    std::filesystem::last_write_time(dir.File("Tillwire-0000000000000004.journal.set-aside-1"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    const std::string made = dir.File("state") + "/";  // a place that does not exist yet
    const auto before = Everything(dir.Path());

    JournalStore journals({made, dir.Path()});
    std::vector<std::string> asked;
    const JournalStore::Result looked = journals.Look(kNow, [&](const std::string& folder) {
        asked.push_back(folder);
        return folder == made ? std::string("cannot be made: Permission denied") : std::string();
    });
    EXPECT_EQ(looked.code, rcOk) << looked.why;
    EXPECT_EQ(journals.Place(), Place(dir.Path()));
    EXPECT_EQ(asked, (std::vector<std::string>{made, Place(dir.Path())}));
    const auto batches = journals.OpenBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_NE(batches[0].find("/shop/cash.inp"), std::string::npos) << batches[0];
    EXPECT_NE(batches[0].find("line 1 sent and not confirmed"), std::string::npos) << batches[0];
    EXPECT_EQ(Everything(dir.Path()), before) << "no lock, probe or folder made, nothing removed";

    // The same folder when a run holds its lock: the look takes none, so it
    // is not kept out.
    JournalStore run({dir.Path()});
    ASSERT_EQ(run.Open(kNow).code, rcOk);
    JournalStore meanwhile({dir.Path()});
    EXPECT_EQ(meanwhile.Look(kNow, [](const std::string&) { return std::string(); }).code, rcOk);
    EXPECT_EQ(meanwhile.OpenBatches().size(), 1u);
}

TEST(JournalLook, NoUsablePlaceIsTheRunsCodeWithEveryReason) {
    testing::TempDir dir;
    JournalStore journals({dir.File("a"), dir.File("b")});
    const JournalStore::Result looked =
        journals.Look(kNow, [](const std::string& folder) { return "no rights in " + folder; });
    EXPECT_EQ(looked.code, rcCannotSave);
    EXPECT_NE(looked.why.find(Place(dir.File("a")) + ": no rights in " + Place(dir.File("a")) + "; " + dir.File("b")),
              std::string::npos)
        << looked.why;
    EXPECT_FALSE(std::filesystem::exists(dir.File("a")));
}

}  // namespace
}  // namespace tillwire
