// CopyFileOrFail: the copy that installs a driver build as "Tillwire.exe".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "copy_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using tillwire::CopyFailed;
using tillwire::CopyFileOrFail;

namespace {

class CopyFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_.Path(); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Names in the folder, to see that no temporary file is left behind.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }
    // The message of the CopyFailed that call raises, or "" when it raised none.
    template <typename Call>
    static std::string FailureOf(Call call) {
        try {
            call();
        } catch (const CopyFailed& e) {
            return e.what();
        }
        return "";
    }

    tillwire::testing::TempDir scratch_;  // unique per test
    fs::path dir_;
};

// A driver build is a binary: every byte value, zeros included, must survive.
const std::string kBuild = std::string("MZ\x90\0\x03\0\0\0\xff\r\n\x1a", 12) + std::string(100000, 'x');

TEST_F(CopyFileTest, CopiesEveryByteAndKeepsTheSource) {
    Write(Path("TillwireWIN32.dat"), kBuild);
    CopyFileOrFail(Path("TillwireWIN32.dat"), Path("Tillwire.exe"), true);
    EXPECT_EQ(Read(Path("Tillwire.exe")), kBuild);
    EXPECT_EQ(Read(Path("TillwireWIN32.dat")), kBuild);
    EXPECT_EQ(Names(), (std::set<std::string>{"Tillwire.exe", "TillwireWIN32.dat"}));
}

TEST_F(CopyFileTest, OverwriteDecidesWhetherAnExistingTargetIsReplaced) {
    Write(Path("TillwireDOS.dat"), kBuild);
    Write(Path("Tillwire.exe"), "old driver");

    const std::string refused =
        FailureOf([&] { CopyFileOrFail(Path("TillwireDOS.dat"), Path("Tillwire.exe"), false); });
    EXPECT_EQ(refused.rfind("Copy Failed (", 0), 0u) << refused;
    EXPECT_NE(refused.find("): " + Path("Tillwire.exe")), std::string::npos) << refused;
    EXPECT_EQ(Read(Path("Tillwire.exe")), "old driver");

    CopyFileOrFail(Path("TillwireDOS.dat"), Path("Tillwire.exe"), true);
    EXPECT_EQ(Read(Path("Tillwire.exe")), kBuild);
    EXPECT_EQ(Names(), (std::set<std::string>{"Tillwire.exe", "TillwireDOS.dat"}));
}

// Error code 2 means "file not found" on both platforms.
TEST_F(CopyFileTest, MissingSourceNamesCodeTwoAndTheTargetAndLeavesTheTarget) {
    Write(Path("Tillwire.exe"), "old driver");
    const std::string target = Path("Tillwire.exe");
    EXPECT_EQ(FailureOf([&] { CopyFileOrFail(Path("TillwireWIN32.dat"), target, true); }),
              "Copy Failed (2): " + target);
    EXPECT_EQ(Read(target), "old driver");
    EXPECT_EQ(Names(), std::set<std::string>{"Tillwire.exe"});
}

TEST_F(CopyFileTest, UnreachableTargetFailsWithItsName) {
    Write(Path("TillwireWIN32.dat"), kBuild);
    const std::string target = Path("no such folder/Tillwire.exe");
    const std::string message = FailureOf([&] { CopyFileOrFail(Path("TillwireWIN32.dat"), target, true); });
    EXPECT_EQ(message.rfind("Copy Failed (", 0), 0u) << message;
    EXPECT_NE(message.find("): " + target), std::string::npos) << message;

    // A folder is no file to copy from either.
    fs::create_directories(dir_ / "folder");
    EXPECT_NE(FailureOf([&] { CopyFileOrFail(Path("folder"), Path("Tillwire.exe"), true); }), "");
    EXPECT_FALSE(fs::exists(Path("Tillwire.exe")));
}

// "Tillwire.exe" that may not be replaced (read-only) stays whole, and no
// temporary file is left beside it.
TEST_F(CopyFileTest, ReadOnlyTargetIsKeptWhole) {
    Write(Path("TillwireWIN32.dat"), kBuild);
    Write(Path("Tillwire.exe"), "old driver");
    fs::permissions(Path("Tillwire.exe"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string message =
        FailureOf([&] { CopyFileOrFail(Path("TillwireWIN32.dat"), Path("Tillwire.exe"), true); });
    EXPECT_EQ(message.rfind("Copy Failed (", 0), 0u) << message;
    fs::permissions(Path("Tillwire.exe"), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(Read(Path("Tillwire.exe")), "old driver");
    EXPECT_EQ(Names(), (std::set<std::string>{"Tillwire.exe", "TillwireWIN32.dat"}));
}

#ifndef _WIN32
// The copy is the source's: its permission bits come along (the execute bit
// of a program included), as the Windows copy brings its attributes.
TEST_F(CopyFileTest, CopyHasTheSourcesPermissionBits) {
    Write(Path("tillwire.build"), kBuild);
    Write(Path("tillwire"), "old driver");
    fs::permissions(Path("tillwire.build"), fs::perms(0750));
    fs::permissions(Path("tillwire"), fs::perms(0600));
    CopyFileOrFail(Path("tillwire.build"), Path("tillwire"), true);
    EXPECT_EQ(fs::status(Path("tillwire")).permissions(), fs::perms(0750));
    EXPECT_EQ(Read(Path("tillwire")), kBuild);
}
#endif

}  // namespace
