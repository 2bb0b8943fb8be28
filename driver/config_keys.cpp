/*
 * Supplies the tables that pair each numeric key with its built-in value, its accepted range and
 * three functions: one words the effect of a number, one judges it and one guesses a number from
 * text. A caller picks a section's table with NumberKeys or TextKeys, finds its key by name and
 * calls through the function pointers. Judgements that depend on other settings take them from
 * Facts, which must be filled first: the port check reads its device map and the Retry check its
 * line speed. The tables are built on first use and not changed afterwards, so returned references
 * stay valid while the program runs.
 */
#include "config_keys.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "config_review.h"
#include "link_timing.h"
#include "text_helpers.h"

namespace tillwire::config_keys {

namespace {

// Above this the register's port is unlikely to follow: the fastest speed
// registers' serial ports are set to.
constexpr int32_t kFastestCode = 48;  // 115200 bit/s
// A register that stopped answering holds every step for Retry waits.
constexpr int32_t kLongestSensibleRetry = 1000;

std::string Counted(int64_t n, const char* one, const char* many) { return Number(n) + " " + (n == 1 ? one : many); }

bool IsCommonBitRate(int32_t n) {
    static const int32_t kRates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   14400,  19200,  28800,
                                     38400, 56000, 57600, 115200, 128000, 230400, 256000, 460800, 921600};
    // The lowest entry is 110, well above code 48, so a usable speed code cannot be taken for a
    // bit rate.
    return std::find(std::begin(kRates), std::end(kRates), n) != std::end(kRates);
}

constexpr const char* kBaudFix =
    "Baud=<the register's speed / 2400>: 1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s";

std::optional<int32_t> NoGuess(const std::string&) { return std::nullopt; }

// Case is ignored because the text is upper-cased first: "yes" gives 1 and "Off" gives 0. Other
// text gives no guess, and the review then falls back to fixForText or the built-in value.
std::optional<int32_t> GuessSwitch(const std::string& text) {
    const std::string t = UpperAscii(text);
    if (t == "YES" || t == "TRUE" || t == "ON") return 1;
    if (t == "NO" || t == "FALSE" || t == "OFF") return 0;
    return std::nullopt;
}

std::optional<int32_t> GuessPort(const std::string& text) {
    // The length test leaves out a bare "COM", which has no digits to parse. "com2" gives 2;
    // whether that port is usable is left to PortFine.
    if (text.size() > 3 && UpperAscii(text.substr(0, 3)) == "COM") return ParseWholeNumber(text.substr(3));
    return std::nullopt;
}

// "9600bps", "9600 baud", "9600 bit/s": the digits in front.
std::optional<int32_t> GuessSpeed(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    // Returns the figure as written, not a speed code: "9600bps" gives 9600, and BaudFine then
    // turns that into the advice Baud=4.
    return ParseWholeNumber(text.substr(0, digits));
}

std::string PortMeaning(int32_t n, const Facts& facts) {
    const std::string port = "COM" + Number(n);
    const std::string device = DeviceOf(port, facts);
    // Without a [Ports] entry 3 reads "COM3 = /dev/ttyS2". For a number below 1 with no entry
    // DeviceOf hands the name back, and the part after the equals sign is dropped.
    return device == port ? port : port + " = " + device;
}

bool PortFine(int32_t n, const Facts& facts, Verdict& v) {
    // A number below 1 passes when [Ports] has an entry for it, since DeviceOf looks there before
    // it computes a ttyS name.
    if (n >= 1 || facts.portDevices.count("COM" + Number(n))) return true;
    v = {"ports are counted from 1: COM" + Number(n) + " is no serial port", "Port=1 (COM1)"};
    return false;
}

std::string BaudMeaning(int32_t n, const Facts&) { return Number(SpeedOfCode(n)) + " bit/s"; }

bool BaudFine(int32_t n, const Facts&, Verdict& v) {
    const std::string generic = kBaudFix;
    // Bit rates are tested before the limits, because 9600 is also above code 48 and would
    // otherwise get only the general advice.
    if (IsCommonBitRate(n)) {
        v.problem = Number(n) + " looks like bit/s, but Baud holds a speed code: the speed is the code times 2400 bit/s";
        // 9600 divides evenly and gives Baud=4. 56000 leaves 800 over, so no code stands for it
        // and the advice is to change the register's speed.
        v.fix = n % 2400 == 0 ? "Baud=" + Number(n / 2400) + " (" + Number(n) + " bit/s)"
                              : "the driver sets multiples of 2400 bit/s only: set the register to one, then " + generic;
        return false;
    }
    if (n < 1) {
        v = {"the speed is the code times 2400 bit/s: " + Number(n) + " gives no speed (the port cannot be opened)",
             generic};
        return false;
    }
    if (n > kFastestCode) {
        v = {"code " + Number(n) + " is " + Number(SpeedOfCode(n)) +
                 " bit/s, faster than registers' ports run (115200 bit/s at most, code 48)",
             generic};
        return false;
    }
    return true;
}

// Only the low eight bits are kept, so 257 reads as address 1 and 300 as address 44.
std::string LogicNoMeaning(int32_t n, const Facts&) { return "address " + Number(n & 0xFF); }

bool LogicNoFine(int32_t n, const Facts&, Verdict& v) {
    if (n >= 1 && n <= 99) return true;
    // The note in brackets appears only if masking changes the number: 300 gets it, 150 does not.
    v = {"the register's logical number is 1 to 99" +
             std::string(n != (n & 0xFF) ? " (only the last 8 bits of a larger number count)" : ""),
         "LogicNo=<the number set on the register>, 1 when it has none"};
    return false;
}

std::string RetryMeaning(int32_t n, const Facts&) { return Counted(AttemptLimit(n), "wait", "waits") + " of 55 ms"; }

// The lower bound comes from the line speed in Facts, so that must hold the file's Baud before
// Retry is judged. The test uses AttemptLimit(n), the figure RetryMeaning shows, and not n itself.
// The fix takes the larger of 100 and the bound, so the advised number is never below what the
// speed needs.
bool RetryFine(int32_t n, const Facts& facts, Verdict& v) {
    const int32_t shortest = ShortestRetry(facts.speed);
    const std::string fix = "Retry=" + Number(std::max(kBuiltInRetry, shortest));
    if (AttemptLimit(n) < shortest) {
        v = {"too short: an answer of the register at " + Number(facts.speed) + " bit/s needs up to " +
                 Number(shortest) + " reads of 55 ms at most each, and Retry bounds them; every answer would be cut off"
                 " (exit status 4, no answer from the ECR)",
             fix};
        return false;
    }
    if (n > kLongestSensibleRetry) {
        // n is widened before the multiplication, as n times 55 no longer fits 32 bits from about
        // 39 million on. Whole seconds are kept: 1001 waits of 55 ms give 55 s.
        v = {"a register that stopped answering would hold every step for up to " + Number(int64_t{n} * kInputWaitMs / 1000) +
                 " s",
             fix};
        return false;
    }
    return true;
}

std::string RetryCmdMeaning(int32_t n, const Facts&) { return Counted(AttemptLimit(n), "try", "tries") + " of each line"; }

bool RetryCmdFine(int32_t n, const Facts&, Verdict& v) {
    if (n >= 1) return true;
    v = {"each line is tried at least once", "RetryCmd=5"};
    return false;
}

// Keys that only the value 1 switches on.
bool SwitchFine(int32_t n, const Facts&, Verdict& v) {
    if (n == 0 || n == 1) return true;
    // The fix names no key because SameFile and ExitOnError share this check.
    v = {"only 1 switches it on: " + Number(n) + " counts as 0", "1 to switch it on, 0 to switch it off"};
    return false;
}

std::string SameFileMeaning(int32_t n, const Facts&) {
    return n == 1 ? "1: answers go back into the command file" : "0: answers go to FilePath";
}
std::string ExitOnErrorMeaning(int32_t n, const Facts&) {
    return n == 1 ? "1: no line is sent after the first that fails" : "0: every line is treated";
}

// The second data field of S and T lines: the price in a sale line.
std::string DecimalsMeaning(int32_t n, const Facts&) {
    return n == 0 ? "0: the second data field of S and T lines is cut at its \".\" (2.50 goes as 2)"
                  : "1: S and T lines are sent as written (2.50 as 2.50)";
}

// Kept apart from SwitchFine because other numbers fall the opposite way: 2 counts as 1 here,
// whereas SameFile and ExitOnError take it as 0.
bool DecimalsFine(int32_t n, const Facts&, Verdict& v) {
    if (n == 0 || n == 1) return true;
    v = {"every value but 0 counts as 1", "WorkWithDecimals=1 (prices as written) or 0 (cut at the decimal point)"};
    return false;
}

std::string SistOpMeaning(int32_t n, const Facts&) {
    return Number(n) + " (Setup's choice of Windows; the Linux driver does not use it)";
}

bool SistOpFine(int32_t n, const Facts&, Verdict& v) {
    if (n == 0 || n == 1) return true;
    v = {"0 is the NT family, 1 Windows 95, 98 and ME", "SistOp=0"};
    return false;
}

std::string PlainMeaning(int32_t n, const Facts&) { return Number(n); }
bool AnyNumber(int32_t, const Facts&, Verdict&) { return true; }

}  // namespace

std::string Number(int64_t n) { return std::to_string(n); }

int32_t SpeedOfCode(int32_t code) {
    // The product is formed unsigned because signed overflow is undefined, whereas unsigned
    // arithmetic wraps. Code 1000000 gives 2400000000, whose bits read back as a signed number are
    // -1894967296.
    const uint32_t bits = static_cast<uint32_t>(code) * 2400u;
    int32_t out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// The name must be upper-cased like the map's keys and at least three characters long, as
// substr(3) throws on a shorter string.
std::string DeviceOf(const std::string& port, const Facts& facts) {
    const auto mapped = facts.portDevices.find(port);
    if (mapped != facts.portDevices.end()) return mapped->second;
    const auto n = ParseWholeNumber(port.substr(3));
    // COM1 maps to /dev/ttyS0, one lower. A name whose rest is no number, or a number below 1,
    // comes back unchanged, which PortMeaning uses to tell that no device is known.
    return n && *n >= 1 ? "/dev/ttyS" + Number(*n - 1) : port;
}

// Sections are matched by exact spelling, so callers pass names as KnownSections gives them;
// another name gets the empty table and no error. The entries are positional and must follow the
// field order of NumberKey, which is why Baud writes out the full INT32 range just to reach
// fixForText.
const std::vector<NumberKey>& NumberKeys(const std::string& section) {
    static const std::vector<NumberKey> communication = {
        {"Port", 1, PortMeaning, PortFine, GuessPort},
        {"Baud", 2, BaudMeaning, BaudFine, GuessSpeed, INT32_MIN, INT32_MAX, kBaudFix},
        {"LogicNo", 1, LogicNoMeaning, LogicNoFine, NoGuess},
        {"Retry", kBuiltInRetry, RetryMeaning, RetryFine, NoGuess},
        {"RetryCmd", 5, RetryCmdMeaning, RetryCmdFine, NoGuess},
    };
    static const std::vector<NumberKey> answer = {
        {"SameFile", 1, SameFileMeaning, SwitchFine, GuessSwitch},
        {"ExitOnError", 0, ExitOnErrorMeaning, SwitchFine, GuessSwitch},
        {"WorkWithDecimals", 0, DecimalsMeaning, DecimalsFine, GuessSwitch},
        {"SistOp", 0, SistOpMeaning, SistOpFine, NoGuess},
    };
    // Here the range is the only check, both limits included. RescanSeconds=0 lies outside 1 to
    // 3600, so the built-in 5 counts instead.
    static const std::vector<NumberKey> watch = {
        {"SettleMs", 1000, PlainMeaning, AnyNumber, NoGuess, 0, 600000},
        {"RescanSeconds", 5, PlainMeaning, AnyNumber, NoGuess, 1, 3600},
        {"LargestFileMB", 64, PlainMeaning, AnyNumber, NoGuess, 1, 4096},
    };
    static const std::vector<NumberKey> http = {
        {"MaxBodyBytes", 1048576, PlainMeaning, AnyNumber, NoGuess, 1024, 64 * 1024 * 1024},
        {"MaxConnections", 8, PlainMeaning, AnyNumber, NoGuess, 1, 64},
    };
    static const std::vector<NumberKey> none;
    if (section == kCommunication) return communication;
    if (section == kAnswer) return answer;
    if (section == kWatch) return watch;
    if (section == kHttp) return http;
    return none;
}

const std::vector<TextKey>& TextKeys(const std::string& section) {
    static const std::vector<TextKey> communication = {{"TraceFile"}};
    // These two keys carry a meaning for the empty value, which turns an empty one into a finding;
    // the other text keys leave it null.
    static const std::vector<TextKey> answer = {
        {"FilePath", "no name: with SameFile=0 no answer file can be written (exit status 2)", "FilePath=TILLWIRE.OUT"},
        {"DefaultFile", "no name: a run without a command file that exists ends with exit status 5",
         "DefaultFile=CASHFILE.INP"},
    };
    // Extensions is marked as a semicolon list, so that a ";" after a blank in it is not taken for
    // the start of a comment.
    static const std::vector<TextKey> watch = {
        {"Folder"}, {"Extensions", nullptr, nullptr, true}, {"Done"}, {"Answers"}, {"Failed"}};
    // The watcher's HTTP way in: Listen and Token are judged by the review
    // itself (config_review.cpp), the lists take any text.
    static const std::vector<TextKey> http = {{"Listen"}, {"Token"}, {"AllowOrigins"}, {"Hosts"}};
    static const std::vector<TextKey> none;
    if (section == kCommunication) return communication;
    if (section == kAnswer) return answer;
    if (section == kWatch) return watch;
    if (section == kHttp) return http;
    return none;
}

// The order matters to callers: the review reports sections in it, and a search for the nearest
// name takes the first that fits.
const std::vector<std::string>& KnownSections() {
    static const std::vector<std::string> sections = {kCommunication, kAnswer, kPorts, kWatch, kHttp};
    return sections;
}

// Number keys come before text keys. A nearest-name search stops at the first fit, so reordering a
// table can change which key is suggested.
std::vector<std::string> KeyNames(const std::string& section) {
    std::vector<std::string> names;
    for (const NumberKey& k : NumberKeys(section)) names.push_back(k.name);
    for (const TextKey& k : TextKeys(section)) names.push_back(k.name);
    return names;
}

}  // namespace tillwire::config_keys
