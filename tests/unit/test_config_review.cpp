// The review `tillwire --check` prints: each value of Tillwire.ini that is
// likely mistaken, what the programs use instead and what to write. The file
// itself loads by its own rules, which the review must describe truthfully.
#include <gtest/gtest.h>

#include "config_review.h"
#include "link_timing.h"
#include "settings.h"
#include "temp_dir.h"

using namespace tillwire;
using tillwire::testing::TempDir;

namespace {

// Feeds ReviewConfiguration small configuration texts and checks its findings: the place, the
// reason, the value in use and the advice. A table of mistakes drives two tests: one compares each
// row with the review's own words, the other loads the same text with LoadSettings and checks that
// the value in use agrees with what was loaded. A row changed for one test therefore has to hold
// for the other. Further tests cover texts that must give no finding, hidden tokens, binary and
// UTF-16 input, and the note about a Retry that is too short.
struct Mistake {
    // The text must hold exactly one mistake, as the table test accepts only one finding. A second
    // slip in a new row fails the test even if the intended finding is right.
    std::string text;     // the configuration, one mistaken value in it
    // For a key this is "[Section] Key=value". The loader test cuts the key out of this form, from
    // the first blank to the first "=".
    std::string where;    // the finding's place
    // Only searched for within the reason, so the words around it can change without touching the
    // table.
    std::string problem;  // a part of its reason
    // Starts with "nothing:" where the line or section has no effect, and the loader test skips
    // rows by that prefix. Elsewhere it starts with the loaded value, in the wording that test
    // builds.
    std::string used;     // what the programs use, exactly
    std::string fix;      // what to write, exactly
};

// Baud is a multiple of 2400 bit/s: 9600 taken as a code gives 9600 * 2400 = 23040000, and the
// advice divides instead, 9600 / 2400 = 4. The speed 1200 is no multiple, so its row gets a
// general explanation. A value that is no number, such as 9600bps, falls back to the built-in 4800
// bit/s, yet the advice still recognises the speed in it. Retry counts waits of 55 ms, so 5000 of
// them last 275 s. LogicNo keeps 8 bits: 300 - 256 = 44.
const Mistake kMistakes[] = {
    // Speed codes.
    {"[Communication]\nBaud=9600\n", "[Communication] Baud=9600", "looks like bit/s", "23040000 bit/s",
     "Baud=4 (9600 bit/s)"},
    {"[Communication]\nBaud=115200\n", "[Communication] Baud=115200", "looks like bit/s", "276480000 bit/s",
     "Baud=48 (115200 bit/s)"},
    {"[Communication]\nBaud=1200\n", "[Communication] Baud=1200", "looks like bit/s", "2880000 bit/s",
     "the driver sets multiples of 2400 bit/s only: set the register to one, then Baud=<the register's speed / "
     "2400>: 1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s"},
    {"[Communication]\nBaud=fast\n", "[Communication] Baud=fast", "\"fast\" is not a whole number",
     "4800 bit/s (the built-in value)",
     "Baud=<the register's speed / 2400>: 1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s"},
    {"[Communication]\nBaud=9600bps\n", "[Communication] Baud=9600bps", "looks like bit/s",
     "4800 bit/s (the built-in value)", "Baud=4 (9600 bit/s)"},
    {"[Communication]\nBaud=0\n", "[Communication] Baud=0", "gives no speed", "0 bit/s",
     "Baud=<the register's speed / 2400>: 1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s"},
    {"[Communication]\nBaud=100\n", "[Communication] Baud=100", "faster than registers' ports run", "240000 bit/s",
     "Baud=<the register's speed / 2400>: 1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s"},
    // A comment after a value: part of the value, so no number at all.
    {"[Communication]\nBaud=4 ; 9600 bit/s\n", "[Communication] Baud=4 ; 9600 bit/s",
     "a comment cannot follow a value", "4800 bit/s (the built-in value)",
     "Baud=4 (9600 bit/s), and the comment on a line of its own starting with ;"},
    {"[Communication]\nBaud=9600 # fast\n", "[Communication] Baud=9600 # fast", "looks like bit/s",
     "4800 bit/s (the built-in value)", "Baud=4 (9600 bit/s), and the comment on a line of its own starting with ;"},
    {"[Ports]\nCOM1=/dev/ttyUSB0 ; the till\n", "[Ports] COM1=/dev/ttyUSB0 ; the till",
     "part of the device name", "the device \"/dev/ttyUSB0 ; the till\"",
     "COM1=/dev/ttyUSB0, and the comment on a line of its own starting with ;"},
    {"[Answer]\nFilePath=C:\\out\\answer.txt   # the answers\n", "[Answer] FilePath=C:\\out\\answer.txt   # the answers",
     "a comment cannot follow a value", "\"C:\\out\\answer.txt   # the answers\"",
     "FilePath=C:\\out\\answer.txt, and the comment on a line of its own starting with ;"},
    // Retry against the answer's bytes.
    {"[Communication]\nBaud=4\nRetry=5\n", "[Communication] Retry=5", "needs up to 40 reads of 55 ms",
     "5 waits of 55 ms", "Retry=100"},
    {"[Communication]\nRetry=0\n", "[Communication] Retry=0", "too short", "1 wait of 55 ms", "Retry=100"},
    {"[Communication]\nRetry=5000\n", "[Communication] Retry=5000", "for up to 275 s", "5000 waits of 55 ms",
     "Retry=100"},
    {"[Communication]\nRetryCmd=0\n", "[Communication] RetryCmd=0", "at least once", "1 try of each line",
     "RetryCmd=5"},
    // Port and address.
    {"[Communication]\nPort=COM2\n", "[Communication] Port=COM2", "not a whole number",
     "COM1 = /dev/ttyS0 (the built-in value)", "Port=2 (COM2 = /dev/ttyS1)"},
    {"[Communication]\nPort=0\n", "[Communication] Port=0", "counted from 1", "COM0", "Port=1 (COM1)"},
    {"[Communication]\nLogicNo=300\n", "[Communication] LogicNo=300", "only the last 8 bits", "address 44",
     "LogicNo=<the number set on the register>, 1 when it has none"},
    // Switches only 1 turns on.
    {"[Answer]\nSameFile=2\n", "[Answer] SameFile=2", "2 counts as 0", "0: answers go to FilePath",
     "1 to switch it on, 0 to switch it off"},
    {"[Answer]\nExitOnError=yes\n", "[Answer] ExitOnError=yes", "not a whole number",
     "0: every line is treated (the built-in value)", "ExitOnError=1 (1: no line is sent after the first that fails)"},
    {"[Answer]\nWorkWithDecimals=2\n", "[Answer] WorkWithDecimals=2", "every value but 0 counts as 1",
     "1: S and T lines are sent as written (2.50 as 2.50)",
     "WorkWithDecimals=1 (prices as written) or 0 (cut at the decimal point)"},
    {"[Answer]\nWorkWithDecimals=on\n", "[Answer] WorkWithDecimals=on", "not a whole number",
     "0: the second data field of S and T lines is cut at its \".\" (2.50 goes as 2) (the built-in value)",
     "WorkWithDecimals=1 (1: S and T lines are sent as written (2.50 as 2.50))"},
    {"[Answer]\nFilePath=\n", "[Answer] FilePath=", "empty",
     "no name: with SameFile=0 no answer file can be written (exit status 2)", "FilePath=TILLWIRE.OUT"},
    // The watcher's numbers keep their built-in value outside their range.
    {"[Watch]\nSettleMs=-1\n", "[Watch] SettleMs=-1", "outside 0 to 600000", "1000 (the built-in value)",
     "SettleMs=1000"},
    {"[Watch]\nRescanSeconds=soon\n", "[Watch] RescanSeconds=soon", "not a whole number", "5 (the built-in value)",
     "RescanSeconds=5 (5)"},
    // The watcher's HTTP way in: what keeps it from starting, a token in clear.
    {"[Http]\nListen=127.0.0.1\n", "[Http] Listen=127.0.0.1", "not an address and port",
     "nothing: tillwire-watch does not start (exit status 5)",
     "Listen=127.0.0.1:8411 (this computer only), or Listen= to turn HTTP off"},
    {"[Http]\nListen=localhost:8411 ; local only\n", "[Http] Listen=localhost:8411 ; local only",
     "not an address and port", "nothing: tillwire-watch does not start (exit status 5)",
     "Listen=127.0.0.1:8411 (this computer only), or Listen= to turn HTTP off"},
    {"[Http]\nListen=0.0.0.0:8411\n", "[Http] Listen=0.0.0.0:8411",
     "other computers can reach 0.0.0.0:8411, but [Http] has no Token=",
     "nothing: tillwire-watch does not start (exit status 5)",
     "Token=sha256:<hash> (tillwire-watch --hash-token prints it), or Listen=127.0.0.1:8411 for this computer only"},
    {"[Http]\nToken=\nListen=[::]:9000\n", "[Http] Listen=[::]:9000", "has no Token=",
     "nothing: tillwire-watch does not start (exit status 5)",
     "Token=sha256:<hash> (tillwire-watch --hash-token prints it), or Listen=127.0.0.1:9000 for this computer only"},
    {"[Http]\nToken=s3cret\n", "[Http] Token=<the token in clear>", "written in clear", "the token as written",
     "write Token=sha256:<hash>; tillwire-watch --hash-token prints it"},
    {"[Http]\nToken=sha256:abc\n", "[Http] Token=sha256:...", "not 64 hexadecimal digits",
     "nothing: tillwire-watch does not start (exit status 5)", "the line tillwire-watch --hash-token prints"},
    {"[Http]\nMaxBodyBytes=100\n", "[Http] MaxBodyBytes=100", "outside 1024 to 67108864",
     "1048576 (the built-in value)", "MaxBodyBytes=1048576"},
    {"[Http]\nMaxConnections=0\n", "[Http] MaxConnections=0", "outside 1 to 64", "8 (the built-in value)",
     "MaxConnections=8"},
    {"[Http]\nMaxConnections=eight\n", "[Http] MaxConnections=eight", "not a whole number",
     "8 (the built-in value)", "MaxConnections=8 (8)"},
    // Names the programs never look at.
    {"[Comunication]\nBaud=4\n", "section [Comunication]", "no Tillwire program reads",
     "nothing: its keys are passed over", "[Communication]"},
    {"[Communication]\nBaudRate=4\n", "[Communication] BaudRate=4", "has no key BaudRate",
     "nothing: the line is passed over", "Baud=4"},
    // A key of another section: where it belongs, never a guess at a key of this one.
    {"[Communication]\nWorkWithDecimals=1\n", "[Communication] WorkWithDecimals=1",
     "WorkWithDecimals belongs in [Answer]", "nothing: the line is passed over", "WorkWithDecimals=1 under [Answer]"},
    {"[Watch]\nListen=\n", "[Watch] Listen=", "Listen belongs in [Http]", "nothing: the line is passed over",
     "Listen= under [Http]"},
    {"[Http]\nfolder=/var/spool/tillwire/shop\n", "[Http] folder=/var/spool/tillwire/shop",
     "folder belongs in [Watch]", "nothing: the line is passed over", "folder=/var/spool/tillwire/shop under [Watch]"},
    {"[Answer]\nDone=Printed\n", "[Answer] Done=Printed", "Done belongs in [Watch]",
     "nothing: the line is passed over", "Done=Printed under [Watch]"},
    {"[Communication]\nCOM1=/dev/ttyUSB0\n", "[Communication] COM1=/dev/ttyUSB0", "COM1 belongs in [Ports]",
     "nothing: the line is passed over", "COM1=/dev/ttyUSB0 under [Ports]"},
    {"[Ports]\nBaud=4\n", "[Ports] Baud=4", "Baud belongs in [Communication]", "nothing: the line is passed over",
     "Baud=4 under [Communication]"},
    {"[Watch]\nToken=s3cret\n", "[Watch] Token=<the token>", "Token belongs in [Http]",
     "nothing: the line is passed over", "Token=<the token> under [Http]"},
    {"[Communication]\nPort=1\n[Communication]\nBaud=4\n", "section [Communication]", "appears a second time",
     "nothing: the keys of this one are passed over", "its keys in the first [Communication]"},
    {"Baud=4\n[Communication]\n", "line 1: Baud=4", "before the first section", "nothing: the line is passed over",
     "the line under its section, such as [Communication]"},
    {"[Communication]\nBaud 4\n", "line 2: Baud 4", "neither a section", "nothing: the line is passed over",
     "Key=Value, or ; in front for a comment"},
    {"[Ports]\nCOM01=/dev/ttyUSB0\n", "[Ports] COM01=/dev/ttyUSB0", "no port is called COM01",
     "nothing: the line is never looked at", "COM1=/dev/ttyUSB0"},
    {"[Communication]\nPort=2\n[Ports]\nCOM1=/dev/ttyUSB0\n", "[Ports]", "no key COM2 for the port in use",
     "/dev/ttyS1", "COM2=<device> in [Ports], or Port=1 in [Communication] for COM1=/dev/ttyUSB0"},
};

}  // namespace

TEST(ReviewConfiguration, EachMistakeWithWhatIsUsedAndWhatToWrite) {
    for (const Mistake& m : kMistakes) {
        SCOPED_TRACE(m.text);
        // The review takes the text itself, not a path, so this test needs neither a file nor the
        // global Settings.
        const auto findings = ReviewConfiguration(m.text);
        // ASSERT leaves the test at the first row with another count, so findings[0] below exists,
        // and later rows are not tried. The message checks for an empty list before it names the
        // first and last finding.
        ASSERT_EQ(findings.size(), 1u) << (findings.empty() ? "" : findings[0].where + " / " + findings.back().where);
        EXPECT_EQ(findings[0].where, m.where);
        EXPECT_NE(findings[0].problem.find(m.problem), std::string::npos) << findings[0].problem;
        // Compared whole, unlike the reason: these words state the effect of the setting, and a
        // changed number or unit must show up.
        EXPECT_EQ(findings[0].used, m.used);
        EXPECT_EQ(findings[0].fix, m.fix);
    }
}

TEST(ReviewConfiguration, AFileThatReadsAsWrittenHasNoFindings) {
    // Comments, quotes, blanks, hexadecimal, any letter case, CR LF and a
    // byte-order mark; the watcher's keys and [Http] reachable from other
    // computers with a hashed token.
    const std::string text =
        "\xEF\xBB\xBF; the shop's till\r\n"
        "# made by hand\r\n"
        "[communication]\r\n"
        "  port = 1 \r\n"
        "Baud=$4\r\n"
        "Retry=40\r\n"
        "RetryCmd=5\r\n"
        "LogicNo=99\r\n"
        "TraceFile=\"/var/log/till trace.log\"\r\n"
        "\r\n"
        "[Answer]\r\n"
        "SameFile=0\r\n"
        "FilePath='C:\\Till\\answer#1.out'\r\n"
        "DefaultFile=CASH;FILE.INP\r\n"
        "ExitOnError=1\r\n"
        "WorkWithDecimals=1\r\n"
        "SistOp=1\r\n"
        "[Ports]\r\n"
        "COM1=/dev/serial/by-id/usb-FTDI_till-if00-port0\r\n"
        "COM12=/dev/ttyUSB1\r\n"
        "[Watch]\r\n"
        "Folder=/var/spool/tillwire/shop\r\n"
        "Extensions=.inp; .bon ;.txt\r\n"
        "Done=Done\r\nAnswers=Answers\r\nFailed=Failed\r\n"
        "SettleMs=0\r\nRescanSeconds=3600\r\nLargestFileMB=4096\r\n"
        "[Http]\r\n"
        "Listen=0.0.0.0:8080\r\n"
        "Token=SHA256:4ADE6A0AB1B7CBD5B48DAB7E2AC4BB4AC1D3AFBDE4BD10D5FAF2E5F7AF0D1E6C\r\n"
        "AllowOrigins=*\r\nHosts=till.local\r\n"
        "MaxBodyBytes=67108864\r\nMaxConnections=64\r\n";
    // Several values sit on the edge of what is accepted: Retry=40 is the least that covers an
    // answer at 9600 bit/s, SettleMs=0 is the lower end of its range, and MaxBodyBytes and
    // MaxConnections are at their upper ends. $4 is hexadecimal for 4. The "#" inside the quoted
    // path and the ";" between file names or extensions must not be taken for comments. COM12 may
    // be listed although port 1 is in use, because COM1 has its own entry.
    const auto findings = ReviewConfiguration(text);
    // Each unexpected finding is reported by itself, so a failure names the place and reason and
    // not just a count.
    for (const auto& f : findings) ADD_FAILURE() << f.where << ": " << f.problem;
    // An empty text leaves everything at the built-in values, which is no mistake.
    EXPECT_TRUE(ReviewConfiguration("").empty());
}

TEST(ReviewConfiguration, ATokenInClearIsNotedButNeverShown) {
    // Comment markers and blanks belong to a token: no other finding.
    for (const std::string& token : std::vector<std::string>{"a ;b #c", "s3cret-token", "Ab#1;x y"}) {
        SCOPED_TRACE(token);
        // The address is open to other computers, which without a token would be a finding of its
        // own. A token in clear is enough to avoid that one, so a single finding remains.
        const auto findings = ReviewConfiguration("[Http]\nListen=0.0.0.0:8411\nToken=" + token + "\n");
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].where, "[Http] Token=<the token in clear>");
        // All four texts are searched, since the token could slip in through a quoted value as
        // well as through the advice.
        for (const std::string& text : {findings[0].where, findings[0].problem, findings[0].used, findings[0].fix})
            EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
    // With HTTP off the token is never used.
    EXPECT_TRUE(ReviewConfiguration("[Http]\nListen=\nToken=s3cret\n").empty());
}

TEST(ReviewConfiguration, ABinaryFileShowsAsOne) {
    // Control bytes are shown escaped, and a long line is cut.
    const auto findings = ReviewConfiguration("[Communication]\n\x01\x02\x1b[2J" + std::string(400, 'x') + "\n");
    // The second line has no "=" and is no section, so it gives the one finding. Printed raw, its
    // bytes ESC [2J would clear the screen of an ANSI terminal.
    ASSERT_EQ(findings.size(), 1u);
    // The six leading bytes take 15 characters once the three control bytes are escaped, and that
    // uses up room before the cut: 286 of the 400 x follow, then the dots.
    EXPECT_EQ(findings[0].where, "line 2: \\x01\\x02\\x1B[2J" + std::string(300 - 14, 'x') + "...");
}

TEST(ReviewConfiguration, UnicodeFilesAreReadAsTheLoaderReadsThem) {
    // UTF-16 little endian, as Notepad's "Unicode" saves it.
    const std::string utf8 = "[Communication]\r\nBaud=9600\r\n[Ports]\r\nCOM1=/dev/ttyUSB0 ; caisse\r\n";
    // These two bytes are the byte-order mark of UTF-16 little endian, by which the encoding can
    // be told.
    std::string utf16 = "\xFF\xFE";
    // Adding a zero byte after each character is right only because the text is plain ASCII; an
    // accented letter would need a real conversion. The zero is added as a char, since a "\0"
    // literal would add nothing.
    for (char c : utf8) utf16 += std::string(1, c) + '\0';
    const auto findings = ReviewConfiguration(utf16);
    // One finding for the speed and one for the comment after the device name, in the order of the
    // file. Left undecoded, the zero bytes would keep the section and key names from matching.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].fix, "Baud=4 (9600 bit/s)");
    EXPECT_EQ(findings[1].fix, "COM1=/dev/ttyUSB0, and the comment on a line of its own starting with ;");
}

TEST(ReviewConfiguration, SaysWhatTheLoaderReallyUses) {
    // "used" of every [Communication] and [Answer] number in the table is
    // what LoadSettings makes of the same file.
    TempDir dir;
    for (const Mistake& m : kMistakes) {
        // rfind with position 0 tests for a prefix. The blank after the bracket belongs to it, so
        // only findings about a key are taken.
        const bool read = m.where.rfind("[Communication] ", 0) == 0 || m.where.rfind("[Answer] ", 0) == 0;
        // A line that is passed over leaves no loaded value to compare with.
        if (!read || m.used.rfind("nothing:", 0) == 0) continue;
        // For "[Communication] Baud=9600" the blank is at 15 and the "=" at 20, so four characters
        // from 16 are taken: Baud.
        const std::string key = m.where.substr(m.where.find(' ') + 1, m.where.find('=') - m.where.find(' ') - 1);
        SCOPED_TRACE(m.text);
        // Back to the defaults before each load, or a value from the row before could stand in for
        // one this row fails to set.
        Settings = TSettings{};
        dir.Write("Tillwire.ini", m.text);
        LoadSettings(dir.File("Tillwire.ini"));
        // What LoadSettings took, in the words the review uses for it.
        const TSettings& s = Settings;
        // A port without a device of its own comes back as its own name, as COM0 does. The text is
        // then just the name, without " = " and a device.
        const std::string device = PortDevicePath(s.Port);
        // An empty text would match the start of anything below, so a key the chain doesn't know
        // is reported as a failure instead of passing unnoticed.
        std::string loaded;
        // Baud already holds bit/s after loading, not the code from the file. The endings " wait"
        // and " tr" are cut short to fit both singular and plural, as in "1 wait" and "5 waits",
        // or "1 try" and "5 tries".
        if (key == "Baud") loaded = std::to_string(s.Baud) + " bit/s";
        else if (key == "Retry") loaded = std::to_string(AttemptLimit(s.Retry)) + " wait";
        else if (key == "RetryCmd") loaded = std::to_string(AttemptLimit(s.RetryCmd)) + " tr";
        else if (key == "Port") loaded = device == s.Port ? s.Port : s.Port + " = " + device;
        else if (key == "LogicNo") loaded = "address " + std::to_string(s.LogicNo);
        else if (key == "SameFile") loaded = s.SameFile ? "1:" : "0:";
        else if (key == "ExitOnError") loaded = s.ExitOnError ? "1:" : "0:";
        else if (key == "WorkWithDecimals") loaded = s.WorkWithDecimals == 0 ? "0:" : "1:";
        else if (key == "FilePath") loaded = s.FilePath.empty() ? "no name" : "\"" + s.FilePath + "\"";
        else ADD_FAILURE() << "no loaded value for " << key;
        // Only the beginning is compared, because the review goes on with an explanation, such as
        // "0: answers go to FilePath", or with a remark that the value is built in.
        EXPECT_EQ(m.used.substr(0, loaded.size()), loaded);
    }
    // Settings is shared by the whole test program, so the last row's values must not reach other
    // tests.
    Settings = TSettings{};
}

TEST(RetryTooShortNote, RetryMustCoverTheLongestAnswerAtTheLineSpeed) {
    // The least Retry is 40 reads times the waits of 55 ms that one byte needs. At 2400 bit/s a
    // byte of ten bits takes about 4 ms, so one wait will do and 40 is enough where 39 is not. At
    // 110 bit/s it takes two waits, so the limit doubles to 80.
    struct Case { int32_t retry, speed, shortest; bool note; } cases[] = {
        {5, 9600, 40, true},
        {39, 2400, 40, true},
        {40, 2400, 40, false},
        {100, 115200, 40, false},
        {0, 9600, 40, true},        // 0 and below make one attempt
        {-3, 9600, 40, true},
        {40, 110, 80, true},        // a byte takes 91 ms: two waits of 55 ms each
        {80, 110, 80, false},
        {40, 0, 40, false},         // no speed: the port does not open anyway
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.retry) + " at " + std::to_string(c.speed));
        EXPECT_EQ(ShortestRetry(c.speed), c.shortest);
        const std::string note = RetryTooShortNote(c.retry, c.speed);
        // An empty note means that Retry is long enough.
        EXPECT_EQ(!note.empty(), c.note) << note;
        // The note is joined to the message with "; ", and the message stays untouched when there
        // is none, so callers need not test for it first.
        EXPECT_EQ(WithRetryNote("no answer", c.retry, c.speed), note.empty() ? "no answer" : "no answer; " + note);
    }
    // The full wording is fixed here once. It names 40 as the need but advises 100, the same value
    // the review's table expects as the fix for a short Retry.
    EXPECT_EQ(RetryTooShortNote(5, 9600),
              "Retry=5 in [Communication] is too short to read an answer at 9600 bit/s (it bounds the reads of 55 "
              "ms, and an answer needs up to 40): write Retry=100");
}
