// Where the watcher lives, on a temporary disk: the inbox's lock against a
// second watcher whatever path names the inbox; the own folder found again
// through the identity in the inbox (moved inbox, lost identity, a folder an
// earlier version named); the starts that must stop rather than begin afresh;
// and the journal place's files, never opened through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "durable_file.h"
#include "journal_place.h"
#include "temp_dir.h"
#include "watch_config.h"
#include "watcher.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tillwire::watch {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

#ifdef _WIN32
constexpr char kSeparatorChar = '\\';
#else
constexpr char kSeparatorChar = '/';
#endif
const std::string kSeparator(1, kSeparatorChar);

class QuietUi : public WatchUi {
public:
    void State(bool, Level, const std::string& text) override { said.push_back(text); }
    void Note(Level, const std::string& text) override { said.push_back(text); }
    std::vector<std::string> said;
};

// A configuration folder with its journal place; the inbox is Folder= when
// given, else Inbox beside the configuration.
struct Shop {
    TempDir dir;
    QuietUi ui;
    std::string folder = "Inbox";

    std::unique_ptr<Watcher> Start(bool& started, std::string& why, bool& busy) {
        WatchConfig config = ReadWatchConfig("[Watch]\r\nFolder=" + folder + "\r\n", dir.Path() + kSeparator,
                                             kSeparatorChar);
        auto watcher = std::make_unique<Watcher>(config, dir.Path() + kSeparator, ui);
        started = watcher->Start(why, busy);
        return watcher;
    }
    std::unique_ptr<Watcher> Started() {
        bool started = false, busy = false;
        std::string why;
        auto watcher = Start(started, why, busy);
        EXPECT_TRUE(started) << why;
        return watcher;
    }
    std::vector<std::string> OwnFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("watch-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    std::string Inbox() const { return dir.File(folder); }
    // A file claimed into Printing: a batch in flight.
    void Claim() const {
        std::ofstream(dir.File(folder + kSeparator + "Printing" + kSeparator + "00000000000000000001-a.inp"))
            << "1\r\nF,1,_ __;A\r\n";
    }
};

TEST(WatcherHome, ASecondWatcherOnTheInboxIsBusyAndNamesTheFirst) {
    Shop shop;
    auto first = shop.Started();
    bool started = true, busy = false;
    std::string why;
    auto second = shop.Start(started, why, busy);
    EXPECT_FALSE(started);
    EXPECT_TRUE(busy);
    EXPECT_NE(why.find("another watcher is watching"), std::string::npos) << why;
    EXPECT_NE(why.find(ThisProcess()), std::string::npos) << why;
    second.reset();
    first.reset();
    EXPECT_TRUE(shop.Started()) << "the lock goes with the watcher";
}

#ifndef _WIN32
TEST(WatcherHome, TheLockHoldsForEveryPathAndConfigurationThatReachesTheInbox) {
    Shop shop;
    auto first = shop.Started();
    Shop other;  // another configuration and journal place
    // The inbox itself is never a link; a folder above it may be.
    fs::create_directory_symlink(shop.dir.Path(), other.dir.File("Elsewhere"));
    other.folder = "Elsewhere" + kSeparator + "Inbox";
    bool started = true, busy = false;
    std::string why;
    auto second = other.Start(started, why, busy);
    EXPECT_FALSE(started);
    EXPECT_TRUE(busy) << why;
    EXPECT_TRUE(other.OwnFolders().empty()) << "the second one made nothing";
}
TEST(WatcherHome, WhoeverHoldsTheInboxLockIsNamed) {
    // Anyone who may read the folder can lock it; the note of the last
    // watcher must not be taken for the holder then.
    Shop shop;
    shop.Started().reset();
    fs::remove_all(shop.Inbox() + kSeparator + "Answers");  // the watcher makes it again
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its copy of the release pipe's writing end would keep its own read
        // from ever seeing the end.
        ::close(release[1]);
        const int fd = ::open(shop.Inbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char done = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        char ignored;
        if (::write(locked[1], &done, 1) != 1 || ::read(release[0], &ignored, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    char done = 0;
    ASSERT_EQ(::read(locked[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');
    bool started = true, busy = false;
    std::string why;
    auto watcher = shop.Start(started, why, busy);
    EXPECT_FALSE(started);
    EXPECT_TRUE(busy);
    EXPECT_NE(why.find("process " + std::to_string(child) + " holds its lock"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(shop.Inbox() + kSeparator + "Answers")) << "nothing touched while locked out";
    watcher.reset();
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : {locked[0], locked[1], release[0]}) ::close(fd);
    EXPECT_TRUE(shop.Started());
}
#endif

TEST(WatcherHome, TheOwnFolderIsFoundAgainWhenTheInboxMovesOrLosesItsIdentity) {
    Shop shop;
    shop.Started().reset();
    const std::vector<std::string> own = shop.OwnFolders();
    ASSERT_EQ(own.size(), 1u);
    // Another path to the same folder: a new inode number too, as a backup
    // restored elsewhere has.
    fs::create_directory(shop.dir.File("Restored"));
    for (const auto& entry : fs::directory_iterator(shop.Inbox())) {
        fs::rename(entry.path(), shop.dir.File("Restored") + kSeparator + entry.path().filename().string());
    }
    shop.folder = "Restored";
    shop.Started().reset();
    EXPECT_EQ(shop.OwnFolders(), own);
    // Without its identity: the own folder that recorded the inbox's path.
    fs::remove_all(shop.Inbox() + kSeparator + ".tillwire-watch");
    shop.Claim();
    shop.Started().reset();
    EXPECT_EQ(shop.OwnFolders(), own);
}

TEST(WatcherHome, AnOwnFolderAnEarlierVersionNamedIsKept) {
    Shop shop;
    fs::create_directories(shop.Inbox());
    std::string why;
    auto inbox = OpenOwnFolder(shop.Inbox(), FolderUse::Shared, false, why);
    ASSERT_TRUE(inbox) << why;
    const std::string earlier = "watch-" + inbox->Identity();
    inbox.reset();
    fs::create_directory(shop.dir.File(earlier));
    shop.Claim();
    shop.Started().reset();
    EXPECT_EQ(shop.OwnFolders(), std::vector<std::string>{earlier});
}

// Starts that must stop, with what the message must say.
struct Refusal {
    const char* what;
    void (*change)(Shop&);
    const char* said;
};

const Refusal kRefusals[] = {
    {"own folder missing with a batch in flight",
     [](Shop& shop) {
         for (const std::string& own : shop.OwnFolders()) fs::rename(shop.dir.File(own), shop.dir.File("away"));
         shop.Claim();
     },
     "is missing, yet 1 file claimed in"},
    {"own folder missing, made once (its identity is in the inbox)",
     [](Shop& shop) {
         for (const std::string& own : shop.OwnFolders()) fs::rename(shop.dir.File(own), shop.dir.File("away"));
     },
     "identity says it was made"},
    {"identity damaged",
     [](Shop& shop) {
         std::ofstream(shop.Inbox() + kSeparator + ".tillwire-watch" + kSeparator + "identity") << "not/an id\n";
     },
     "it is damaged"},
#ifndef _WIN32
    {"own folder a link",
     [](Shop& shop) {
         for (const std::string& own : shop.OwnFolders()) {
             fs::rename(shop.dir.File(own), shop.dir.File("away"));
             fs::create_directory_symlink(shop.dir.File("away"), shop.dir.File(own));
         }
     },
     "symbolic link"},
    {"journal place a link",
     [](Shop& shop) {
         // The journal place is the configuration's folder: reached through a
         // link put in its place.
         fs::rename(shop.dir.Path(), shop.dir.Path() + ".real");
         fs::create_directory_symlink(shop.dir.Path() + ".real", shop.dir.Path());
     },
     "is a symbolic link"},
#endif
};

TEST(WatcherHome, StartsThatWouldBeginAfreshStopAndSaySo) {
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.what);
        Shop shop;
        shop.Started().reset();
        refusal.change(shop);
        const std::vector<std::string> own = shop.OwnFolders();
        bool started = true, busy = true;
        std::string why;
        auto watcher = shop.Start(started, why, busy);
        EXPECT_FALSE(started);
        EXPECT_FALSE(busy);
        EXPECT_NE(why.find(refusal.said), std::string::npos) << why;
        EXPECT_EQ(shop.OwnFolders(), own) << "no second home";
        std::error_code ignored;
        if (fs::is_symlink(shop.dir.Path())) {
            fs::remove(shop.dir.Path(), ignored);
            fs::rename(shop.dir.Path() + ".real", shop.dir.Path(), ignored);
        }
    }
}

#ifndef _WIN32
TEST(JournalPlaceLinks, NoFileIsOpenedThroughALinkAtItsName) {
    TempDir place, outside;
    outside.Write("kept", "outside\n");
    const std::vector<std::string> targets = {outside.File("kept"), outside.File("made")};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const std::string name = place.File("Tillwire-x");
        fs::remove(name);
        fs::create_symlink(target, name);
        std::string error;
        EXPECT_FALSE(OpenDurableFile(name, error)) << "a journal";
        EXPECT_FALSE(CutFile(name, 0)) << "a torn tail cut";
        bool busy = true;
        EXPECT_FALSE(LockFolder(name, busy, error)) << "the journals' lock";
        EXPECT_FALSE(busy);
        EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    }
    EXPECT_EQ(outside.Read("kept"), "outside\n");
    EXPECT_FALSE(fs::exists(outside.File("made")));
}
#endif

}  // namespace
}  // namespace tillwire::watch
