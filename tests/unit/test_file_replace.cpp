// FileReplacement: a file is replaced whole or not at all, the caller's kind
// of target (link, device, FIFO, mode, owner) is kept, and temporary files of
// killed runs are cleaned up without touching those of live ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "file_replace.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tillwire::FileReplacement;
using tillwire::testing::TempDir;

namespace {

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool Replace(const std::string& path, const std::string& bytes) {
    FileReplacement replacement(path);
    return replacement.Ready() && replacement.Write(bytes) && replacement.Commit();
}

// Content with every byte value: the replacement must not translate anything.
std::string Binary() {
    std::string bytes;
    for (int round = 0; round < 300; ++round)
        for (int b = 0; b < 256; ++b) bytes += char(b);
    return bytes;
}

TEST(FileReplacement, ReplacesOrCreatesTheWholeFile) {
    TempDir dir;
    dir.Write("answer.out", "old contents, longer than the new ones\r\n");
    ASSERT_TRUE(Replace(dir.File("answer.out"), "new\r\n"));
    EXPECT_EQ(dir.Read("answer.out"), "new\r\n");

    const std::string big = Binary();
    ASSERT_TRUE(Replace(dir.File("new.out"), big));
    EXPECT_EQ(dir.Read("new.out"), big);

    // Written in several pieces, as a caller may do.
    FileReplacement pieces(dir.File("answer.out"));
    ASSERT_TRUE(pieces.Ready()) << pieces.ErrorText();
    EXPECT_TRUE(pieces.Write("one,", 4));
    EXPECT_TRUE(pieces.Write(std::string("two")));
    EXPECT_EQ(dir.Read("answer.out"), "new\r\n") << "nobody sees the file before Commit";
    EXPECT_TRUE(pieces.Commit());
    EXPECT_EQ(dir.Read("answer.out"), "one,two");

    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"answer.out", "new.out"}));
}

TEST(FileReplacement, WithoutCommitNothingChangesAndNoTemporaryFileStays) {
    TempDir dir;
    dir.Write("answer.out", "old\r\n");
    {
        FileReplacement existing(dir.File("answer.out"));
        FileReplacement fresh(dir.File("fresh.out"));
        ASSERT_TRUE(existing.Ready());
        ASSERT_TRUE(fresh.Ready());
        EXPECT_TRUE(existing.Write("new"));
        EXPECT_TRUE(fresh.Write("new"));
        EXPECT_EQ(Names(dir.Path()).size(), 3u) << "two temporary files beside the target while in use";
    }
    EXPECT_EQ(dir.Read("answer.out"), "old\r\n");
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"answer.out"});
}

// Each of these is refused when the object is made, before any temporary
// file exists, and the steps after it fail too.
TEST(FileReplacement, UnwritableTargetsAreRefusedUpFront) {
    TempDir dir;
    dir.Write("read-only.out", "kept\r\n");
    fs::permissions(dir.File("read-only.out"), fs::perms::owner_read | fs::perms::group_read);
    fs::create_directories(dir.File("folder"));
    const std::set<std::string> before = Names(dir.Path());

    for (const std::string name : {"read-only.out", "folder", "missing/answer.out", ""}) {
        FileReplacement replacement(name.empty() ? name : dir.File(name));
        EXPECT_FALSE(replacement.Ready()) << name;
        EXPECT_NE(replacement.ErrorText(), "") << name;
        EXPECT_NE(replacement.ErrorCode(), 0u) << name;
        EXPECT_EQ(Names(dir.Path()), before) << name << ": nothing created";
        EXPECT_FALSE(replacement.Write("x")) << name;
        EXPECT_FALSE(replacement.Commit()) << name;
    }
    EXPECT_EQ(dir.Read("read-only.out"), "kept\r\n");
}

TEST(FileReplacement, KeepExistingRefusesAnExistingTarget) {
    TempDir dir;
    dir.Write("Tillwire.exe", "old build");
    FileReplacement refused(dir.File("Tillwire.exe"), FileReplacement::Existing::kKeep);
    EXPECT_FALSE(refused.Ready());
    EXPECT_EQ(dir.Read("Tillwire.exe"), "old build");

    FileReplacement created(dir.File("Other.exe"), FileReplacement::Existing::kKeep);
    ASSERT_TRUE(created.Ready()) << created.ErrorText();
    EXPECT_TRUE(created.Write("new build"));
    // The name was taken while the copy was being written: still not replaced.
    dir.Write("Other.exe", "came first");
    EXPECT_FALSE(created.Commit());
    EXPECT_EQ(dir.Read("Other.exe"), "came first");
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"Other.exe", "Tillwire.exe"}));
}

// A second run in the same folder must not take the first one's file away.
TEST(FileReplacement, TwoLiveReplacementsInOneFolderBothSucceed) {
    TempDir dir;
    FileReplacement first(dir.File("a.out"));
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(first.Write("first"));
    FileReplacement second(dir.File("b.out"));
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(second.Write("second"));
    EXPECT_TRUE(first.Commit()) << first.ErrorText();
    EXPECT_TRUE(second.Commit()) << second.ErrorText();
    EXPECT_EQ(dir.Read("a.out"), "first");
    EXPECT_EQ(dir.Read("b.out"), "second");
}

#ifndef _WIN32

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(FileReplacement, KeepsTheTargetsModeAndOwner) {
    TempDir dir;
    for (mode_t mode : {0600, 0640, 0604, 0755, 0200}) {
        dir.Write("answer.out", "old");
        ASSERT_EQ(::chmod(dir.File("answer.out").c_str(), mode), 0);
        ASSERT_TRUE(Replace(dir.File("answer.out"), "new")) << std::oct << mode;
        EXPECT_EQ(ModeOf(dir.File("answer.out")) & 07777, mode) << std::oct << mode;
        EXPECT_EQ(dir.Read("answer.out"), "new");
    }

    // A new file gets what the umask allows, as any other new file.
    const mode_t mask = ::umask(027);
    ASSERT_TRUE(Replace(dir.File("fresh.out"), "new"));
    ::umask(mask);
    EXPECT_EQ(ModeOf(dir.File("fresh.out")) & 07777, mode_t(0640));

    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file away";
    ASSERT_EQ(::chown(dir.File("answer.out").c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(dir.File("answer.out").c_str(), 0640), 0);
    ASSERT_TRUE(Replace(dir.File("answer.out"), "owned"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.File("answer.out").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid_t(4321));
    EXPECT_EQ(info.st_gid, gid_t(8765));
    EXPECT_EQ(info.st_mode & 07777, mode_t(0640));
}

TEST(FileReplacement, SymbolicLinksAreWrittenThroughAndStayLinks) {
    TempDir dir;
    fs::create_directories(dir.File("real"));
    dir.Write("real/answer.out", "old");
    ASSERT_EQ(::chmod(dir.File("real/answer.out").c_str(), 0640), 0);
    // A relative link to a relative link to the file in another folder.
    ASSERT_EQ(::symlink("real/answer.out", dir.File("hop").c_str()), 0);
    ASSERT_EQ(::symlink("hop", dir.File("link.out").c_str()), 0);

    FileReplacement replacement(dir.File("link.out"));
    ASSERT_TRUE(replacement.Ready()) << replacement.ErrorText();
    EXPECT_EQ(replacement.TargetPath(), dir.File("real/answer.out"));
    ASSERT_TRUE(replacement.Write("through the link"));
    ASSERT_TRUE(replacement.Commit()) << replacement.ErrorText();

    EXPECT_TRUE(S_ISLNK(ModeOf(dir.File("link.out"))));
    EXPECT_TRUE(S_ISLNK(ModeOf(dir.File("hop"))));
    EXPECT_EQ(fs::read_symlink(dir.File("link.out")), "hop");
    EXPECT_EQ(dir.Read("real/answer.out"), "through the link");
    EXPECT_EQ(ModeOf(dir.File("real/answer.out")) & 07777, mode_t(0640));
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"hop", "link.out", "real"}));
    EXPECT_EQ(Names(dir.File("real")), std::set<std::string>{"answer.out"});

    // A link to a file that does not exist yet creates that file.
    ASSERT_EQ(::symlink(dir.File("real/later.out").c_str(), dir.File("dangling").c_str()), 0);
    ASSERT_TRUE(Replace(dir.File("dangling"), "made"));
    EXPECT_TRUE(S_ISLNK(ModeOf(dir.File("dangling"))));
    EXPECT_EQ(dir.Read("real/later.out"), "made");

    // A loop leads nowhere.
    ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
    FileReplacement loop(dir.File("loop"));
    EXPECT_FALSE(loop.Ready());
}

TEST(FileReplacement, DevicesAreWrittenInPlace) {
    FileReplacement null("/dev/null");
    ASSERT_TRUE(null.Ready()) << null.ErrorText();
    EXPECT_TRUE(null.Write(Binary()));
    EXPECT_TRUE(null.Commit()) << null.ErrorText();
    EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));

    // A device that fails a write: the failure reaches the caller, and a
    // Commit after it fails too.
    FileReplacement full("/dev/full");
    ASSERT_TRUE(full.Ready()) << full.ErrorText();
    EXPECT_FALSE(full.Write("lost"));
    EXPECT_EQ(full.ErrorCode(), unsigned(ENOSPC));
    EXPECT_FALSE(full.Commit());
    EXPECT_EQ(full.ErrorCode(), unsigned(ENOSPC));
}

// A FIFO is written in place when its reader is there; without one it fails
// at once instead of blocking until a reader comes.
TEST(FileReplacement, FifoNeedsItsReaderAndNeverBlocksWithoutOne) {
    TempDir dir;
    const std::string fifo = dir.File("answer.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    FileReplacement alone(fifo);
    EXPECT_FALSE(alone.Ready());
    EXPECT_EQ(alone.ErrorCode(), unsigned(ENXIO));
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"answer.fifo"});

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        FileReplacement replacement(fifo);
        ASSERT_TRUE(replacement.Ready()) << replacement.ErrorText();
        EXPECT_TRUE(replacement.Write("line 1\r\nline 2\r\n"));
        EXPECT_TRUE(replacement.Commit()) << replacement.ErrorText();
    }
    char buffer[64] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
    EXPECT_EQ(std::string(buffer), "line 1\r\nline 2\r\n");

    // The reader goes away before the answer is written: a failed write,
    // not a process killed by SIGPIPE.
    FileReplacement orphaned(fifo);
    ASSERT_TRUE(orphaned.Ready());
    ::close(reader);
    EXPECT_FALSE(orphaned.Write("nobody reads this"));
    EXPECT_EQ(orphaned.ErrorCode(), unsigned(EPIPE));
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(orphaned.Commit());
}

// The file size limit makes a write fail half-way, as a full disk would.
TEST(FileReplacement, AWriteFailingHalfWayLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    dir.Write("answer.out", "old\r\n");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    {
        FileReplacement replacement(dir.File("answer.out"));
        ASSERT_TRUE(replacement.Ready());
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = replacement.Write(std::string(10000, 'x'));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(written);
        EXPECT_EQ(replacement.ErrorCode(), unsigned(EFBIG));
        EXPECT_FALSE(replacement.Commit()) << "a caller that ignores the failed write still commits nothing";
        EXPECT_NE(replacement.ErrorText(), "");
    }
    ::signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(dir.Read("answer.out"), "old\r\n");
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"answer.out"});
}

// A killed run leaves its temporary file unlocked; a live one holds a lock.
TEST(FileReplacement, StaleTemporaryFilesGoButLockedOnesStay) {
    TempDir dir;
    dir.Write(".tillwire-killed.tmp", "half an answer");
    dir.Write(".tillwire-Ab12Cd.tmp", "another");
    dir.Write(".tillwire-held.tmp", "in use");
    dir.Write("other.tmp", "not ours");
    dir.Write(".tillwire-nosuffix", "not ours");
    const int held = ::open(dir.File(".tillwire-held.tmp").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(Replace(dir.File("answer.out"), "new"));
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{".tillwire-held.tmp", ".tillwire-nosuffix", "answer.out", "other.tmp"}));
    ::close(held);

    // Nothing is cleaned in other folders, and a refused target cleans nothing.
    fs::create_directories(dir.File("sub"));
    dir.Write("sub/.tillwire-killed.tmp", "x");
    dir.Write("read-only.out", "x");
    ::chmod(dir.File("read-only.out").c_str(), 0444);
    FileReplacement refused(dir.File("read-only.out"));
    EXPECT_FALSE(refused.Ready());
    EXPECT_TRUE(fs::exists(dir.File(".tillwire-held.tmp")));
    EXPECT_TRUE(fs::exists(dir.File("sub/.tillwire-killed.tmp")));
}

#else  // _WIN32

DWORD AttributesOf(const std::string& path) { return GetFileAttributesA(path.c_str()); }

TEST(FileReplacement, KeepsTheReplacedFilesAttributes) {
    TempDir dir;
    dir.Write("answer.out", "old");
    ASSERT_TRUE(SetFileAttributesA(dir.File("answer.out").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(Replace(dir.File("answer.out"), "new"));
    EXPECT_EQ(dir.Read("answer.out"), "new");
    EXPECT_TRUE(AttributesOf(dir.File("answer.out")) & FILE_ATTRIBUTE_HIDDEN);

    // The read-only attribute makes a file unwritable.
    ASSERT_TRUE(SetFileAttributesA(dir.File("answer.out").c_str(), FILE_ATTRIBUTE_READONLY));
    FileReplacement refused(dir.File("answer.out"));
    EXPECT_FALSE(refused.Ready());
    EXPECT_EQ(refused.ErrorCode(), unsigned(ERROR_ACCESS_DENIED));
    SetFileAttributesA(dir.File("answer.out").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(dir.Read("answer.out"), "new");
}

TEST(FileReplacement, NulIsWrittenInPlace) {
    FileReplacement null("NUL");
    ASSERT_TRUE(null.Ready()) << null.ErrorText();
    EXPECT_TRUE(null.Write(Binary()));
    EXPECT_TRUE(null.Commit()) << null.ErrorText();
}

// A target another program holds without sharing: retried briefly, then
// given up with the target unchanged.
TEST(FileReplacement, ATargetHeldOpenIsGivenUpOnAfterRetries) {
    TempDir dir;
    dir.Write("answer.out", "old");
    FileReplacement replacement(dir.File("answer.out"));
    ASSERT_TRUE(replacement.Ready());
    ASSERT_TRUE(replacement.Write("new"));
    HANDLE holder = CreateFileA(dir.File("answer.out").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(replacement.Commit());
    EXPECT_NE(replacement.ErrorText(), "");
    CloseHandle(holder);
    EXPECT_EQ(dir.Read("answer.out"), "old");
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"answer.out"});
}

// A killed run's temporary file can be deleted; a live one's is held open
// without delete sharing. Only files untouched for a while count as stale.
TEST(FileReplacement, StaleTemporaryFilesGoButHeldOnesStay) {
    TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {".tillwire-killed.tmp", ".tillwire-held.tmp", ".tillwire-recent.tmp", "other.tmp"}) {
        dir.Write(name, "x");
        if (std::string(name) != ".tillwire-recent.tmp") fs::last_write_time(dir.File(name), old);
    }
    HANDLE held = CreateFileA(dir.File(".tillwire-held.tmp").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Replace(dir.File("answer.out"), "new"));
    CloseHandle(held);
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{".tillwire-held.tmp", ".tillwire-recent.tmp", "answer.out", "other.tmp"}));
}

#endif

}  // namespace
