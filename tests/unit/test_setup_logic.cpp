// The Setup dialog's behaviour without a window: the stored values shown in
// the controls, the controls taken back into Settings, the spin edit, and
// Save's sequence against real files in a scratch folder.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ini_file.h"
#include "settings.h"
#include "setup_actions.h"
#include "setup_dialog.h"
#include "spin_edit.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tillwire;

namespace {

// ---------------------------------------------------------------------------
// Stored values -> controls

TEST(FillControls, DefaultsShowTheFactorySetup) {
    // DesignedControls gives the window before any values are loaded; FillControls then lays a
    // TSettings over it. A default-constructed TSettings therefore serves here as the factory
    // set-up.
    DialogControls c = DesignedControls();
    FillControls(TSettings{}, c);
    EXPECT_EQ(c.cbCOM.items, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4"}));
    EXPECT_EQ(c.cbCOM.Text(), "COM1");
    EXPECT_EQ(c.cbBaud.Text(), "4800");
    EXPECT_TRUE(c.ckSameFile);
    // The same-file choice disables the answer controls but does not blank them: the next line
    // still expects the stored answer file name.
    EXPECT_FALSE(c.answerControlsEnabled);
    EXPECT_EQ(c.eAnswerFile, "TILLWIRE.OUT");
    EXPECT_EQ(c.eDefaultFile, "CASHFILE.INP");
    EXPECT_EQ(c.seLogicNo, 1);
    EXPECT_EQ(c.cbDecimals.Text(), "0");
    EXPECT_EQ(c.cbOS.Text(), "NT / 2000 / XP");
}

// One row changes one field of a default TSettings and lists what all five controls should then
// show, so a change that spills into a neighbouring control is caught as well.
struct StoredCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each row gets
    // its settings through the parameter alone.
    void (*change)(TSettings&);
    std::string port, baud;  // texts of cbCOM and cbBaud, "" for an empty box
    // The number shown, not the number stored: 0 is shown as 1 and 250 as 99, because the spin
    // edit holds 1 to 99.
    int logicNo;
    std::string decimals, os;
};

// A value without a matching entry leaves its box empty instead of falling back to a default. The
// port rows depend on the single character after "COM", so "COM12" selects COM1. The baud rows fit
// a whole-number index of Baud / 4800: 2400 gives 0, 7200 gives 1 and so shows 4800, 9600 gives 2,
// while 19200 gives 4 and -4800 gives -1, neither of which has an entry.
const StoredCase kStoredCases[] = {
    {"port 4", [](TSettings& s) { s.Port = "COM4"; }, "COM4", "4800", 1, "0", "NT / 2000 / XP"},
    {"port 5 has no entry", [](TSettings& s) { s.Port = "COM5"; }, "", "4800", 1, "0", "NT / 2000 / XP"},
    {"port 0 has no entry", [](TSettings& s) { s.Port = "COM0"; }, "", "4800", 1, "0", "NT / 2000 / XP"},
    {"only one digit of port 12 counts", [](TSettings& s) { s.Port = "COM12"; }, "COM1", "4800", 1, "0",
     "NT / 2000 / XP"},
    {"2400 baud", [](TSettings& s) { s.Baud = 2400; }, "COM1", "2400", 1, "0", "NT / 2000 / XP"},
    {"9600 baud", [](TSettings& s) { s.Baud = 9600; }, "COM1", "9600", 1, "0", "NT / 2000 / XP"},
    {"7200 baud rounds down", [](TSettings& s) { s.Baud = 7200; }, "COM1", "4800", 1, "0", "NT / 2000 / XP"},
    {"19200 baud has no entry", [](TSettings& s) { s.Baud = 19200; }, "COM1", "", 1, "0", "NT / 2000 / XP"},
    {"-4800 baud has no entry", [](TSettings& s) { s.Baud = -4800; }, "COM1", "", 1, "0", "NT / 2000 / XP"},
    {"logic number 0 shows 1", [](TSettings& s) { s.LogicNo = 0; }, "COM1", "4800", 1, "0", "NT / 2000 / XP"},
    {"logic number 250 shows 99", [](TSettings& s) { s.LogicNo = 250; }, "COM1", "4800", 99, "0",
     "NT / 2000 / XP"},
    {"logic number 42", [](TSettings& s) { s.LogicNo = 42; }, "COM1", "4800", 42, "0", "NT / 2000 / XP"},
    {"decimals sent", [](TSettings& s) { s.WorkWithDecimals = 1; }, "COM1", "4800", 1, "2", "NT / 2000 / XP"},
    {"decimals 2 has no entry", [](TSettings& s) { s.WorkWithDecimals = 2; }, "COM1", "4800", 1, "",
     "NT / 2000 / XP"},
    {"Windows 95 family", [](TSettings& s) { s.SistOp = 1; }, "COM1", "4800", 1, "0", "95 / 98 / ME"},
    {"Windows version 2 has no entry", [](TSettings& s) { s.SistOp = 2; }, "COM1", "4800", 1, "0", ""},
    {"Windows version -1 has no entry", [](TSettings& s) { s.SistOp = -1; }, "COM1", "4800", 1, "0", ""},
};

TEST(FillControls, StoredValuesSelectTheirEntries) {
    for (const StoredCase& k : kStoredCases) {
        // The expectations below sit on the same lines for every row, so without this name a
        // failure would not tell which row it came from.
        SCOPED_TRACE(k.what);
        TSettings s;
        // Applied to a fresh default TSettings, and the controls are fresh too, so no row depends
        // on the ones before it.
        k.change(s);
        DialogControls c = DesignedControls();
        FillControls(s, c);
        EXPECT_EQ(c.cbCOM.Text(), k.port);
        EXPECT_EQ(c.cbBaud.Text(), k.baud);
        EXPECT_EQ(c.seLogicNo, k.logicNo);
        EXPECT_EQ(c.cbDecimals.Text(), k.decimals);
        EXPECT_EQ(c.cbOS.Text(), k.os);
    }
}

// The counterpart of the factory case: with SameFile false the answer controls are enabled, and
// the stored path appears in full, folder included.
TEST(FillControls, AnswerFileControlsFollowTheSameFileChoice) {
    TSettings s;
    s.SameFile = false;
    s.FilePath = "C:\\Shop\\answers.txt";
    DialogControls c = DesignedControls();
    FillControls(s, c);
    EXPECT_FALSE(c.ckSameFile);
    EXPECT_TRUE(c.answerControlsEnabled);
    EXPECT_EQ(c.eAnswerFile, "C:\\Shop\\answers.txt");
}

// A negative stored port puts "-" after "COM": the conversion fails and the
// rest of the window keeps its designed state.
TEST(FillControls, NegativePortStopsAfterFillingThePortList) {
    TSettings s;
    // Only the character after "COM" is converted, so the error quotes "-" and not "-3".
    s.Port = "COM-3";
    // A baud rate with an entry of its own: had the filling gone on past the port, the baud box
    // would show it. Its selection staying at -1 proves that the exception ended the work there.
    s.Baud = 9600;
    s.SameFile = false;
    DialogControls c = DesignedControls();
    try {
        FillControls(s, c);
        // FAIL records the failure and returns from the test, so the checks after the handler run
        // only when the conversion error was thrown.
        FAIL() << "no conversion error";
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'-' is not a valid integer value");
    }
    // The four entries are there although nothing is selected: the list is filled before the
    // stored port is converted.
    EXPECT_EQ(c.cbCOM.items.size(), 4u);
    EXPECT_EQ(c.cbCOM.selected, -1);
    EXPECT_EQ(c.cbBaud.selected, -1);
    EXPECT_FALSE(c.ckSameFile);
    EXPECT_TRUE(c.answerControlsEnabled);
    EXPECT_EQ(c.eAnswerFile, "");
    EXPECT_EQ(c.cbOS.selected, -1);
}

// ---------------------------------------------------------------------------
// The same-file box and the browse buttons

TEST(SameFileBox, ClicksSwitchTheAnswerControlsAndReachSettingsAtOnce) {
    TSettings s;
    DialogControls c = DesignedControls();
    FillControls(s, c);  // checked, answer controls disabled
    // Kept as a copy for the last check: switching the box off and on again must not alter the
    // answer file text.
    const std::string text = c.eAnswerFile;

    // The box changes before its handler is called, because the handler reads the new state from
    // the controls and passes it on to both the answer controls and the settings. No Save is
    // involved.
    c.ckSameFile = false;
    ckSameFileClick(c, s);
    EXPECT_TRUE(c.answerControlsEnabled);
    EXPECT_FALSE(s.SameFile);

    c.ckSameFile = true;
    ckSameFileClick(c, s);
    EXPECT_FALSE(c.answerControlsEnabled);
    EXPECT_TRUE(s.SameFile);
    EXPECT_EQ(c.eAnswerFile, text);
}

// The two halves surround the system's dialog: PrepareBrowse hands it the edit's text,
// FinishBrowse takes its result. The flag, not the file name, says whether the user made a choice.
TEST(BrowseButtons, CancelKeepsTheEditAndAChoiceBringsItsFullPath) {
    OpenDialogState dialog;
    std::string edit = "C:\\Shop\\in";
    PrepareBrowse(edit, dialog);
    EXPECT_EQ(dialog.initialDir, "C:\\Shop\\in");  // the whole text, no folder split off
    FinishBrowse(false, "", dialog, edit);
    EXPECT_EQ(edit, "C:\\Shop\\in");
    EXPECT_EQ(dialog.fileName, "");

    FinishBrowse(true, "C:\\Shop\\in\\sale.inp", dialog, edit);
    EXPECT_EQ(edit, "C:\\Shop\\in\\sale.inp");
    EXPECT_EQ(dialog.fileName, "C:\\Shop\\in\\sale.inp");  // remembered for the next use
}

// ---------------------------------------------------------------------------
// The spin edit

TEST(SpinEdit, TextTurnsIntoAValueFromOneToNinetyNine) {
    // Three groups: a whole number within 1 to 99 is kept, one outside goes to the nearer bound,
    // and text that is no whole number gives 1. The last entry belongs to the third group:
    // 99999999999 does not fit a 32-bit integer, so it gives 1 and not 99.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"7", 7},  {"1", 1},   {"99", 99}, {"0", 1},    {"-5", 1}, {"100", 99},     {"+12", 12},
        {"", 1},   {"abc", 1}, {"1.5", 1}, {"-", 1},    {"+", 1},  {"99999999999", 1},
    };
    for (const auto& k : cases) EXPECT_EQ(SpinEditValue(k.text), k.value) << '"' << k.text << '"';
}

// A step starts from the value the text stands for and is bounded again afterwards: "99" plus one
// stays 99, and "abc" counts as 1, so one step up gives 2.
TEST(SpinEdit, ArrowsStepByOneAndStopAtTheBounds) {
    EXPECT_EQ(SpinEditStep("5", +1), 6);
    EXPECT_EQ(SpinEditStep("5", -1), 4);
    EXPECT_EQ(SpinEditStep("99", +1), 99);
    EXPECT_EQ(SpinEditStep("1", -1), 1);
    EXPECT_EQ(SpinEditStep("abc", +1), 2);
}

TEST(SpinEdit, TypingAcceptsDigitsSignsAndTheDecimalSeparatorOnly) {
    // The four control characters are Backspace, Ctrl+C, Ctrl+V and Ctrl+X; refusing them would
    // block correcting and the clipboard keys. A failure prints the character's number because
    // these have no visible form.
    for (char ch : std::string("0123456789+-.\b\x03\x16\x18")) EXPECT_TRUE(SpinEditAcceptsChar(ch, '.')) << int(ch);
    // The comma is refused here because the separator passed in is a full stop; the next check
    // passes a comma as the separator and the same character is accepted.
    for (char ch : std::string("aZ ,e/x")) EXPECT_FALSE(SpinEditAcceptsChar(ch, '.')) << ch;
    EXPECT_TRUE(SpinEditAcceptsChar(',', ','));
}

// ---------------------------------------------------------------------------
// Controls -> Settings

TEST(CopyControls, EveryControlReachesItsField) {
    DialogControls c = DesignedControls();
    FillControls(TSettings{}, c);
    // Entry numbers start at 0, so 2 is the third entry: COM3 in the port box and 9600 in the baud
    // box.
    c.cbCOM.Select(2);
    c.cbBaud.Select(2);
    c.ckSameFile = true;  // the answer file text is stored all the same
    c.eAnswerFile = "answers.out";
    // An emptied edit is a value like any other: the field becomes empty and the default
    // CASHFILE.INP does not come back.
    c.eDefaultFile = "";
    c.seLogicNo = 17;
    c.cbDecimals.Select(1);
    c.cbOS.Select(1);

    TSettings s;
    // Values set before the copy, so that a copy which rebuilt the settings from defaults would be
    // noticed.
    s.Retry = 7;
    s.RetryCmd = 3;
    s.ExitOnError = true;
    CopyControlsToSettings(c, s);
    EXPECT_EQ(s.Port, "COM3");
    EXPECT_EQ(s.Baud, 9600);
    EXPECT_TRUE(s.SameFile);
    EXPECT_EQ(s.FilePath, "answers.out");
    EXPECT_EQ(s.DefaultFile, "");
    EXPECT_EQ(s.LogicNo, 17);
    EXPECT_EQ(s.WorkWithDecimals, 1);
    EXPECT_EQ(s.SistOp, 1);
    // No control for these: they keep what was loaded.
    EXPECT_EQ(s.Retry, 7);
    EXPECT_EQ(s.RetryCmd, 3);
    EXPECT_TRUE(s.ExitOnError);
}

// A selection of -1 means an empty box. For these three boxes that is no error at this stage: the
// port becomes an empty text and the other two store the index itself.
TEST(CopyControls, EmptyBoxesGiveEmptyPortAndMinusOneIndexes) {
    DialogControls c = DesignedControls();
    FillControls(TSettings{}, c);
    c.cbCOM.Select(-1);
    c.cbDecimals.Select(-1);
    c.cbOS.Select(-1);
    TSettings s;
    CopyControlsToSettings(c, s);
    EXPECT_EQ(s.Port, "");
    EXPECT_EQ(s.WorkWithDecimals, -1);
    EXPECT_EQ(s.SistOp, -1);
}

// The baud text has to become a number, so an empty box throws. The settings are then left half
// taken, and a caller that catches the error must reckon with that.
TEST(CopyControls, EmptyBaudBoxFailsAfterThePortWasTaken) {
    DialogControls c = DesignedControls();
    FillControls(TSettings{}, c);
    c.cbCOM.Select(3);
    c.cbBaud.Select(-1);
    // Changed so that the last check can tell that this edit, which comes after the baud rate in
    // the copying order, was not reached.
    c.eDefaultFile = "changed.inp";
    TSettings s;
    try {
        CopyControlsToSettings(c, s);
        FAIL() << "no conversion error";
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'' is not a valid integer value");
    }
    // The new port beside the old baud rate shows the order: port first, then baud rate, then the
    // rest.
    EXPECT_EQ(s.Port, "COM4");
    EXPECT_EQ(s.Baud, 4800);
    EXPECT_EQ(s.DefaultFile, "CASHFILE.INP");
}

// ---------------------------------------------------------------------------
// Save, against real files in a scratch folder that is the current directory
// (the build names are bare names).

// Answers the boxes from a script and records what was shown.
class ScriptedHost : public DialogHost {
public:
    // Used up from the front, one for each question. A test loads as many as it expects questions.
    std::deque<bool> answers;
    std::vector<std::string> shown;  // "confirm: <text>" / "error: <text>"

    bool Confirm(const std::string& text) override {
        shown.push_back("confirm: " + text);
        // A question too many fails the test and is answered with no; calling front() on an empty
        // deque would be undefined behaviour.
        if (answers.empty()) ADD_FAILURE() << "unexpected question: " << text;
        if (answers.empty()) return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void ShowError(const std::string& text) override { shown.push_back("error: " + text); }
};

// Each test starts as Setup does after opening: the scratch folder is the current directory, both
// builds lie in it, no configuration file exists yet, and FormShow has filled the controls from
// the defaults. A test then changes controls_, loads host_ with answers, calls btSaveClick and
// looks at the files.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        // Has to be read before the next line changes it, since TearDown goes back there.
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        // The two builds differ in content, so reading Tillwire.exe later tells which of them was
        // copied.
        Write("TillwireWIN32.dat", "windowed build");
        Write("TillwireDOS.dat", "console build");
        config_ = (dir_ / "Tillwire.ini").string();
        // Settings is global and outlives a test. It is reset before FormShow so that the controls
        // do not start from what an earlier test left.
        Settings = TSettings{};
        controls_ = DesignedControls();
        FormShow(config_, controls_);
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the process has left the scratch
        // folder by the time scratch_ goes.
        fs::current_path(oldCwd_);
        Settings = TSettings{};
    }

    // Binary mode keeps "\r\n" as written on every platform. The temporary stream closes at the
    // end of the statement, so the bytes are in the file before the next step reads it.
    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so absence is checked with fs::exists
    // instead.
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // What a fresh start of Setup would load from the saved file.
    TSettings Reloaded() const {
        // Reset first, so that a key the file lacks yields its default and not a leftover. The
        // global is replaced by what was loaded, although the method is const.
        Settings = TSettings{};
        LoadSettings(config_);
        return Settings;
    }

    tillwire::testing::TempDir scratch_;  // unique per test: parallel runs never share it
    fs::path dir_, oldCwd_;
    std::string config_;
    DialogControls controls_;
    ScriptedHost host_;
};

TEST_F(SaveTest, NoChangesNothing) {
    Write("Tillwire.exe", "old driver");
    controls_.cbCOM.Select(1);
    host_.answers = {false};
    btSaveClick(host_, controls_, config_);
    EXPECT_EQ(host_.shown, std::vector<std::string>{"confirm: Do you want save the changes ?"});
    EXPECT_FALSE(fs::exists(config_));
    EXPECT_EQ(Read("Tillwire.exe"), "old driver");
    // The box shows COM2, yet the setting is still COM1: the controls are copied only after a yes.
    EXPECT_EQ(Settings.Port, "COM1");
}

// Windows family 1 gets the console build; 0 and an empty box (-1) both get the windowed one.
TEST_F(SaveTest, YesWritesTheConfigurationAndInstallsTheBuildOfTheChosenWindows) {
    const struct {
        int os;
        const char* build;
    } cases[] = {{0, "windowed build"}, {1, "console build"}, {-1, "windowed build"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.os);
        // Put back in every round, so a round whose copy did nothing cannot pass on the file of
        // the round before.
        Write("Tillwire.exe", "old driver");
        controls_.cbCOM.Select(1);
        controls_.cbBaud.Select(2);
        controls_.seLogicNo = 12;
        controls_.cbOS.Select(k.os);
        host_.answers = {true};
        host_.shown.clear();
        btSaveClick(host_, controls_, config_);

        EXPECT_EQ(host_.shown.size(), 1u);  // the question only: success is silent
        EXPECT_EQ(Read("Tillwire.exe"), k.build);
        const TSettings saved = Reloaded();
        EXPECT_EQ(saved.Port, "COM2");
        EXPECT_EQ(saved.Baud, 9600);
        EXPECT_EQ(saved.LogicNo, 12);
        EXPECT_EQ(saved.SistOp, k.os);

        // The next start of Setup shows what was saved.
        DialogControls again = DesignedControls();
        FillControls(saved, again);
        EXPECT_EQ(again.cbOS.selected, k.os);
        EXPECT_EQ(again.cbCOM.Text(), "COM2");
    }
}

// No control is touched after FormShow. Save does not compare with what was loaded: a yes is
// enough to write the file and install the build.
TEST_F(SaveTest, UnchangedSaveStillRewritesAndCopies) {
    host_.answers = {true};
    btSaveClick(host_, controls_, config_);
    ASSERT_TRUE(fs::exists(config_));
    EXPECT_EQ(Read("Tillwire.exe"), "windowed build");
    const TSettings saved = Reloaded();
    EXPECT_EQ(saved.Port, "COM1");
    EXPECT_EQ(saved.Retry, 100);
    EXPECT_EQ(saved.FilePath, "TILLWIRE.OUT");
}

TEST_F(SaveTest, FailedWriteShowsTheErrorAndCopiesNothing) {
    host_.answers = {true};
    // The parent folder does not exist, so the write fails. Both builds are present, which shows
    // that the copy is skipped because of the failed write and not for want of a source.
    btSaveClick(host_, controls_, (dir_ / "missing folder" / "Tillwire.ini").string());
    EXPECT_EQ(host_.shown.back(), "error: The configuration cannot be updated!");
    EXPECT_FALSE(fs::exists("Tillwire.exe"));
}

TEST_F(SaveTest, EmptyPortBoxFailsTheWriteAndCopiesNothing) {
    Write("Tillwire.ini", "[Communication]\r\nPort=2\r\n");
    controls_.cbCOM.Select(-1);
    host_.answers = {true};
    btSaveClick(host_, controls_, config_);
    EXPECT_EQ(host_.shown.back(), "error: The configuration cannot be updated!");
    // The earlier file is kept byte for byte: the refused port does not leave it emptied or partly
    // written.
    EXPECT_EQ(Read("Tillwire.ini"), "[Communication]\r\nPort=2\r\n");
    EXPECT_FALSE(fs::exists("Tillwire.exe"));
    EXPECT_EQ(Settings.Port, "");  // taken from the box before the write failed
}

TEST_F(SaveTest, FileNamesThatCannotReadBackShowTheErrorAndLeaveTheFile) {
    const std::string before = "[Answer]\r\nFilePath=old.out\r\n";
    // One character more than the longest value IniText allows, the smallest length that has to be
    // refused.
    const std::string tooLong(IniText::kMaxValueLength + 1, 'f');
    // Pointers to members let the same steps run for both edits.
    for (auto edit : {&DialogControls::eAnswerFile, &DialogControls::eDefaultFile}) {
        Write("Tillwire.ini", before);
        // A copy for each round: otherwise the long answer file name of the first round would
        // still be there in the second and hide whether the other edit is checked.
        DialogControls controls = controls_;
        controls.*edit = tooLong;
        host_.answers = {true};
        btSaveClick(host_, controls, config_);
        EXPECT_EQ(host_.shown.back(), "error: The configuration cannot be updated!");
        EXPECT_EQ(Read("Tillwire.ini"), before);
        EXPECT_FALSE(fs::exists("Tillwire.exe"));
    }
}

// The configuration is written before the build is copied, and a failed copy does not undo it. The
// message is the same as for a failed write, so it does not tell which step went wrong.
TEST_F(SaveTest, FailedCopyKeepsTheSavedConfiguration) {
    fs::remove("TillwireWIN32.dat");
    controls_.cbCOM.Select(3);
    controls_.eDefaultFile = "sale.inp";
    host_.answers = {true};
    btSaveClick(host_, controls_, config_);
    EXPECT_EQ(host_.shown.back(), "error: The configuration cannot be updated!");
    EXPECT_FALSE(fs::exists("Tillwire.exe"));
    const TSettings saved = Reloaded();
    EXPECT_EQ(saved.Port, "COM4");
    EXPECT_EQ(saved.DefaultFile, "sale.inp");
}

TEST_F(SaveTest, EmptyBaudBoxRaisesTheConversionErrorBeforeWriting) {
    controls_.cbBaud.Select(-1);
    host_.answers = {true};
    // The error leaves btSaveClick instead of going through ShowError, so the question is the only
    // thing the host was shown.
    EXPECT_THROW(btSaveClick(host_, controls_, config_), ConversionError);
    EXPECT_EQ(host_.shown.size(), 1u);
    EXPECT_FALSE(fs::exists(config_));
    EXPECT_FALSE(fs::exists("Tillwire.exe"));
}

TEST_F(SaveTest, OpeningReadsTheFileBesideSetup) {
    // The section and the port key are in lower case on purpose: names match regardless of case.
    // The port is stored as its number and the baud rate as a code, where 1 stands for 2400.
    Write("Tillwire.ini",
          "[communication]\r\nport=3\r\nBaud=1\r\nLogicNo=300\r\n[Answer]\r\nSameFile=0\r\n"
          "FilePath=out.txt\r\nWorkWithDecimals=1\r\nSistOp=1\r\n");
    Settings = TSettings{};
    DialogControls c = DesignedControls();
    FormShow(config_, c);
    EXPECT_EQ(c.cbCOM.Text(), "COM3");
    EXPECT_EQ(c.cbBaud.Text(), "2400");
    // 300 - 256 = 44, which already lies within 1 to 99, so the bounds of the spin edit do not
    // change it.
    EXPECT_EQ(c.seLogicNo, 44);  // 300 is stored in 8 bits
    EXPECT_FALSE(c.ckSameFile);
    EXPECT_TRUE(c.answerControlsEnabled);
    EXPECT_EQ(c.eAnswerFile, "out.txt");
    EXPECT_EQ(c.cbDecimals.Text(), "2");
    EXPECT_EQ(c.cbOS.Text(), "95 / 98 / ME");
}

TEST(CloseQuery, TheWindowClosesOnlyOnYes) {
    ScriptedHost host;
    // Two answers for two calls: each call asks exactly once and returns the answer it got.
    host.answers = {false, true};
    EXPECT_FALSE(FormCloseQuery(host));
    EXPECT_TRUE(FormCloseQuery(host));
    EXPECT_EQ(host.shown, (std::vector<std::string>{"confirm: Do you want close the Tillwire setup program ?",
                                                     "confirm: Do you want close the Tillwire setup program ?"}));
}

}  // namespace
