// LoadSettings and SaveSettings against real files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ini_file.h"
#include "settings.h"
#include "temp_dir.h"

using namespace tillwire;
using tillwire::testing::TempDir;

namespace {

// Checks how settings travel between an ini file and the global Settings object, using real files
// so that exact bytes, line ends and write errors count. A test either writes a text and loads it,
// or fills Settings, saves, and compares the file byte for byte. Round trips reset Settings
// between the save and the load, because otherwise the values still in memory would pass for
// values read back. The refusal tests also look at the file afterwards, since a failed save must
// leave nothing behind.
class SettingsFile : public ::testing::Test {
protected:
    // Settings is global, so without this reset the values of one test would leak into the next.
    void SetUp() override { Settings = TSettings{}; }
    // Replaces the file but not the values in memory: a caller that wants built-in values as the
    // starting point must reset Settings first.
    void Load(const std::string& text) {
        dir.Write("Tillwire.ini", text);
        LoadSettings(dir.File("Tillwire.ini"));
    }
    TempDir dir;
};

}  // namespace

// A missing file is no error for LoadSettings: it returns normally and the built-in values stand.
TEST_F(SettingsFile, NoFileGivesTheBuiltInValues) {
    LoadSettings(dir.File("missing.ini"));
    const TSettings& s = Settings;
    EXPECT_EQ(s.Port, "COM1");
    EXPECT_EQ(s.Baud, 4800);
    EXPECT_EQ(s.LogicNo, 1);
    EXPECT_EQ(s.Retry, 100);
    EXPECT_EQ(s.RetryCmd, 5);
    EXPECT_EQ(s.WorkWithDecimals, 0);
    EXPECT_EQ(s.SistOp, 0);
    EXPECT_TRUE(s.SameFile);
    EXPECT_EQ(s.FilePath, "TILLWIRE.OUT");
    EXPECT_EQ(s.DefaultFile, "CASHFILE.INP");
    EXPECT_FALSE(s.ExitOnError);
}

// Baud is stored as a multiple of 2400: code 4 gives 9600 and code 3 gives 7200. Code 2147483647
// times 2400 wraps in 32 bits to -2400. LogicNo keeps only its low 8 bits, so 300 becomes 300 -
// 256 = 44. A number must fill the whole value: "20 tries" is rejected, not read as 20.
TEST_F(SettingsFile, StoredValuesAndTheirDefaults) {
    struct Case { const char* section; const char* line; std::function<bool()> holds; const char* what; };
    const Case cases[] = {
        {"Communication", "Port=12", [] { return Settings.Port == "COM12"; }, "COM12"},
        {"Communication", "Port=0", [] { return Settings.Port == "COM0"; }, "COM0"},
        {"Communication", "Port=-3", [] { return Settings.Port == "COM-3"; }, "COM-3"},
        {"Communication", "Port=abc", [] { return Settings.Port == "COM1"; }, "abc -> COM1"},
        {"Communication", "Baud=4", [] { return Settings.Baud == 9600; }, "9600"},
        {"Communication", "Baud=3", [] { return Settings.Baud == 7200; }, "7200"},
        {"Communication", "Baud=0", [] { return Settings.Baud == 0; }, "0"},
        {"Communication", "Baud=", [] { return Settings.Baud == 4800; }, "empty -> 4800"},
        {"Communication", "Baud=2147483647", [] { return Settings.Baud == -2400; }, "huge code wraps, no UB"},
        {"Communication", "LogicNo=300", [] { return Settings.LogicNo == 44; }, "low 8 bits"},
        {"Communication", "Retry=0x20", [] { return Settings.Retry == 32; }, "0x20"},
        {"Communication", "Retry=$20", [] { return Settings.Retry == 32; }, "$20"},
        {"Communication", "Retry=20 tries", [] { return Settings.Retry == 100; }, "not a number"},
        {"Communication", "RetryCmd=\"3\"", [] { return Settings.RetryCmd == 3; }, "quoted number"},
        {"Answer", "SameFile=2", [] { return !Settings.SameFile; }, "2 -> false"},
        {"Answer", "SameFile=0", [] { return !Settings.SameFile; }, "0 -> false"},
        {"Answer", "SameFile=yes", [] { return Settings.SameFile; }, "yes -> default true"},
        {"Answer", "ExitOnError=yes", [] { return !Settings.ExitOnError; }, "yes -> default false"},
        {"Answer", "ExitOnError=1", [] { return Settings.ExitOnError; }, "1 -> true"},
        {"Answer", "FilePath=", [] { return Settings.FilePath.empty(); }, "empty text"},
        {"Answer", "FilePath= 'C:\\Shop\\out.txt' ", [] { return Settings.FilePath == "C:\\Shop\\out.txt"; }, "quotes"},
        {"Answer", "Other=1", [] { return Settings.FilePath == "TILLWIRE.OUT"; }, "absent text keeps value"},
        {"Answer", "WorkWithDecimals=1", [] { return Settings.WorkWithDecimals == 1; }, "decimals"},
        {"Answer", "SistOp=1", [] { return Settings.SistOp == 1; }, "sistop"},
    };
    for (const auto& c : cases) {
        // Needed for each case, since a rejected value can leave memory as it is: "Retry=20 tries"
        // would otherwise still see the 32 from the "$20" case before it.
        Settings = TSettings{};
        Load(std::string("[") + c.section + "]\r\n" + c.line + "\r\n");
        EXPECT_TRUE(c.holds()) << c.line << " (" << c.what << ")";
    }
}

TEST_F(SettingsFile, FixedDefaultsVersusCurrentValues) {
    // Four keys fall back to fixed values, the others keep what is in memory.
    Settings.Port = "COM3";
    // These values differ from the built-in 100 and TILLWIRE.OUT, so the checks can tell a value
    // that was kept from one that was reset.
    Settings.Retry = 7;
    Settings.SameFile = false;
    Settings.FilePath = "kept.out";
    Load("[communication]\nbaud=x\n");
    EXPECT_EQ(Settings.Port, "COM1");
    EXPECT_EQ(Settings.Baud, 4800);
    EXPECT_EQ(Settings.Retry, 7);
    EXPECT_TRUE(Settings.SameFile);
    EXPECT_EQ(Settings.FilePath, "kept.out");
}

// Each file is loaded, changed, saved and loaded again. The byte order mark at the front must
// survive the save, and the second load shows that the text behind it still reads correctly.
TEST_F(SettingsFile, FilesFromNotepadLoadAndSaveInTheirEncoding) {
    const auto utf16 = [](const std::string& ascii) {
        Bytes out = "\xFF\xFE";
        // Little-endian UTF-16, matching the FF FE mark: the character first, then a zero byte.
        // This works only for ASCII input.
        for (char c : ascii) out += Bytes{c, '\0'};
        return out;
    };
    const std::string body = "[Communication]\r\nPort=3\r\nBaud=4\r\n; shop note\r\n";
    const struct {
        const char* what;
        Bytes file;
        Bytes mark;
    } cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF" + body, "\xEF\xBB\xBF"},
        {"UTF-16", utf16(body), "\xFF\xFE"},
        {"0 byte after the port", Bytes("[Communication]\r\nPort=3\0\r\nBaud=4\r\n", 34), ""},
    };
    for (const auto& c : cases) {
        Settings = TSettings{};
        Load(c.file);
        EXPECT_EQ(Settings.Port, "COM3") << c.what;
        EXPECT_EQ(Settings.Baud, 9600) << c.what;
        // Differs from both the file's COM3 and the built-in COM1, so finding COM2 after the
        // reload proves that the save wrote it.
        Settings.Port = "COM2";
        SaveSettings(dir.File("Tillwire.ini"));
        const Bytes saved = dir.Read("Tillwire.ini");
        EXPECT_EQ(saved.substr(0, c.mark.size()), c.mark) << c.what;
        Settings = TSettings{};
        LoadSettings(dir.File("Tillwire.ini"));
        EXPECT_EQ(Settings.Port, "COM2") << c.what;
        EXPECT_EQ(Settings.Baud, 9600) << c.what;
    }
    // Looks at the file of the last case, the one with the zero byte: the old port line was
    // replaced, not left beside a new one.
    EXPECT_EQ(dir.Read("Tillwire.ini").find("Port=3"), Bytes::npos);
}

// Names match in any letter case. A port without an entry falls back to the system's numbering,
// which starts at zero, so COM2 becomes /dev/ttyS1; COM0 has no such device and comes back
// unchanged.
TEST_F(SettingsFile, PortsSectionMapsPortNamesToDevices) {
    Load("[Ports]\ncom3=/dev/pts/7\n");
    EXPECT_EQ(PortDevicePath("COM3"), "/dev/pts/7");
    EXPECT_EQ(PortDevicePath("com3"), "/dev/pts/7");
    EXPECT_EQ(PortDevicePath("COM2"), "/dev/ttyS1");
    EXPECT_EQ(PortDevicePath("COM0"), "COM0");
}

// COM12 is written as Port=1, the first digit after COM, and 1200 / 2400 gives baud code 0 in
// whole numbers.
TEST_F(SettingsFile, SaveWritesANewFileInOrder) {
    Settings.Port = "COM12";
    Settings.Baud = 1200;
    SaveSettings(dir.File("Tillwire.ini"));
    EXPECT_EQ(dir.Read("Tillwire.ini"),
              "[Communication]\r\nPort=1\r\nBaud=0\r\nLogicNo=1\r\nRetry=100\r\nRetryCmd=5\r\n"
              "[Answer]\r\nWorkWithDecimals=0\r\nSistOp=0\r\nSameFile=1\r\nFilePath=TILLWIRE.OUT\r\n"
              "DefaultFile=CASHFILE.INP\r\nExitOnError=0\r\n");
}

// Existing lines keep their place and spelling, as samefile does under [answer]. Missing keys go
// after the last entry of their section, before the blank line that ends it, and foreign keys such
// as TraceFile stay.
TEST_F(SettingsFile, SaveChangesOnlyItsKeysAndRoundTrips) {
    dir.Write("Tillwire.ini",
              "; written by the shop\r\n[Communication]\r\nPort=2\r\nTraceFile=trace.log\r\n\r\n"
              "[Ports]\r\nCOM3=/dev/ttyUSB0\r\n[answer]\r\nsamefile=1\r\n");
    Settings.Port = "COM3";
    Settings.Baud = 9600;
    Settings.SameFile = false;
    // Leading spaces and a pair of quotes would be stripped on loading, so the save wraps both
    // texts in double quotes.
    Settings.FilePath = "  spaced.out";
    Settings.DefaultFile = "'quoted'";
    Settings.ExitOnError = true;
    SaveSettings(dir.File("Tillwire.ini"));
    EXPECT_EQ(dir.Read("Tillwire.ini"),
              "; written by the shop\r\n[Communication]\r\nPort=3\r\nTraceFile=trace.log\r\nBaud=4\r\n"
              "LogicNo=1\r\nRetry=100\r\nRetryCmd=5\r\n\r\n[Ports]\r\nCOM3=/dev/ttyUSB0\r\n[answer]\r\n"
              "samefile=0\r\nWorkWithDecimals=0\r\nSistOp=0\r\nFilePath=\"  spaced.out\"\r\n"
              "DefaultFile=\"'quoted'\"\r\nExitOnError=1\r\n");
    const TSettings saved = Settings;
    Settings = TSettings{};
    LoadSettings(dir.File("Tillwire.ini"));
    EXPECT_EQ(Settings.Port, saved.Port);
    EXPECT_EQ(Settings.Baud, saved.Baud);
    EXPECT_EQ(Settings.SameFile, saved.SameFile);
    EXPECT_EQ(Settings.FilePath, saved.FilePath);
    EXPECT_EQ(Settings.DefaultFile, saved.DefaultFile);
    EXPECT_EQ(Settings.ExitOnError, saved.ExitOnError);
}

TEST_F(SettingsFile, FailedSaveLeavesTheFileAsItWas) {
    const std::string original = "[Communication]\r\nPort=2\r\n";
    struct Case { const char* what; std::function<std::string()> prepare; } cases[] = {
        {"missing folder", [&] { return dir.File("no/such/dir/Tillwire.ini"); }},
        {"path is a folder", [&] {
             std::filesystem::create_directories(dir.File("folder.ini"));
             return dir.File("folder.ini");
         }},
        {"read-only file", [&] {
             dir.Write("ro.ini", original);
             std::filesystem::permissions(dir.File("ro.ini"), std::filesystem::perms::owner_read);
             return dir.File("ro.ini");
         }},
    };
    for (const auto& c : cases) {
        // The path is prepared here, outside the try block, so that a failure in the setup is not
        // taken for a failed save.
        const std::string path = c.prepare();
        try {
            SaveSettings(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const SettingsWriteError& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + path) << c.what;
        }
    }
    EXPECT_EQ(dir.Read("ro.ini"), original);
}

// A line break would end the entry early, so such a text could not come back whole. The same
// checks run on both text fields through a member pointer.
TEST_F(SettingsFile, TextsThatCannotReadBackAreRefusedBeforeWriting) {
    const std::string original = "[Answer]\r\nFilePath=old.out\r\n";
    const std::string longest(IniText::kMaxValueLength, 'p');
    // The explicit length 3 keeps the zero byte and the b, which a plain C string would lose.
    const std::string bad[] = {longest + "p", "a\rb", "a\nb", std::string("a\0b", 3)};
    for (auto field : {&TSettings::FilePath, &TSettings::DefaultFile}) {
        for (const auto& text : bad) {
            // Written anew each round because the successful saves further down change the file
            // before the second field has its turn.
            dir.Write("Tillwire.ini", original);
            Settings = TSettings{};
            Settings.*field = text;
            EXPECT_THROW(SaveSettings(dir.File("Tillwire.ini")), SettingsWriteError) << text.size();
            EXPECT_EQ(dir.Read("Tillwire.ini"), original);
        }
        // The longest value that reads back whole is saved, quoted or not.
        for (const std::string& text : {longest, " " + longest.substr(1)}) {
            Settings = TSettings{};
            Settings.*field = text;
            SaveSettings(dir.File("Tillwire.ini"));
            Settings = TSettings{};
            LoadSettings(dir.File("Tillwire.ini"));
            EXPECT_EQ(Settings.*field, text);
        }
    }
}

// The character right after COM must be a digit: "COM-3" contains one but is still refused,
// although loading Port=-3 produces that very name.
TEST_F(SettingsFile, PortWithoutADigitFailsBeforeWriting) {
    for (const char* port : {"", "COM", "COM-3"}) {
        Settings.Port = port;
        EXPECT_THROW(SaveSettings(dir.File("Tillwire.ini")), SettingsWriteError) << port;
        EXPECT_FALSE(std::filesystem::exists(dir.File("Tillwire.ini")));
    }
}
