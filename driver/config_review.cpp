#include "config_review.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "ini_file.h"
#include "link_timing.h"
#include "text_encoding.h"
#include "text_helpers.h"

namespace tillwire {

namespace {

constexpr const char* kCommunication = "Communication";
constexpr const char* kAnswer = "Answer";
constexpr const char* kPorts = "Ports";
constexpr const char* kWatch = "Watch";
constexpr const char* kHttp = "Http";

// Above this the register's port is unlikely to follow: the fastest speed
// registers' serial ports are set to.
constexpr int32_t kFastestCode = 48;  // 115200 bit/s
// A register that stopped answering holds every step for Retry waits.
constexpr int32_t kLongestSensibleRetry = 1000;
constexpr int32_t kBuiltInRetry = 100;

// ---- names and text --------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// Letters that differ, are missing or are extra, ignoring letter case.
size_t EditDistance(const std::string& a, const std::string& b) {
    const std::string x = UpperAscii(a), y = UpperAscii(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// The known name a mistyped one most likely means ("Comunication",
// "BaudRate"), or nothing.
std::optional<std::string> Nearest(const std::string& name, const std::vector<std::string>& known) {
    const std::string upper = UpperAscii(name);
    for (const std::string& k : known) {
        const std::string u = UpperAscii(k);
        const size_t shorter = std::min(u.size(), upper.size());
        if (shorter >= 3 && (upper.compare(0, shorter, u, 0, shorter) == 0)) return k;
    }
    for (const std::string& k : known)
        if (EditDistance(name, k) <= std::max<size_t>(1, std::min<size_t>(2, k.size() / 4))) return k;
    return std::nullopt;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Where a comment starts in a value: a ";" or "#" after a blank, as
// "/dev/ttyUSB0 ; the till" has it. npos when there is none. In a list that
// ";" separates, only "#" counts.
size_t CommentStart(const std::string& value, bool semicolonList) {
    for (size_t i = 1; i < value.size(); ++i) {
        const bool marker = value[i] == '#' || (value[i] == ';' && !semicolonList);
        if (marker && IsBlank(value[i - 1])) return i;
    }
    return std::string::npos;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Number(int64_t n) { return std::to_string(n); }

std::string Counted(int64_t n, const char* one, const char* many) { return Number(n) + " " + (n == 1 ? one : many); }

// ---- what the programs make of a value -------------------------------------

// The loader's product of the speed code and 2400, wrapped as a 32-bit
// number the way it always has been.
int32_t SpeedOfCode(int32_t code) {
    const uint32_t bits = static_cast<uint32_t>(code) * 2400u;
    int32_t out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

bool IsCommonBitRate(int32_t n) {
    static const int32_t kRates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   14400,  19200,  28800,
                                     38400, 56000, 57600, 115200, 128000, 230400, 256000, 460800, 921600};
    return std::find(std::begin(kRates), std::end(kRates), n) != std::end(kRates);
}

constexpr const char* kSpeedCodes = "1 for 2400, 2 for 4800, 4 for 9600, 8 for 19200 bit/s";

// What the run knows about the rest of the file when it reviews one value.
struct Facts {
    int32_t speed = SpeedOfCode(2);
    std::map<std::string, std::string> portDevices;  // [Ports], keys upper-cased
};

std::string DeviceOf(const std::string& port, const Facts& facts) {
    const auto mapped = facts.portDevices.find(port);
    if (mapped != facts.portDevices.end()) return mapped->second;
    const auto n = ParseWholeNumber(port.substr(3));
    return n && *n >= 1 ? "/dev/ttyS" + Number(*n - 1) : port;
}

struct Verdict {
    std::string problem;
    std::string fix;
};

struct NumberKey {
    const char* name;
    int32_t builtIn;
    // What the programs make of a whole number the loader took.
    std::string (*meaning)(int32_t n, const Facts&);
    // False with a verdict for a whole number that is likely mistaken.
    bool (*fine)(int32_t n, const Facts&, Verdict&);
    // A whole number the shop most likely meant by text that is none
    // ("COM2", "yes", "9600bps").
    std::optional<int32_t> (*guess)(const std::string& text);
    // The watcher keeps its built-in value for a number outside these.
    int32_t low = INT32_MIN, high = INT32_MAX;
};

std::optional<int32_t> NoGuess(const std::string&) { return std::nullopt; }

std::optional<int32_t> GuessSwitch(const std::string& text) {
    const std::string t = UpperAscii(text);
    if (t == "YES" || t == "TRUE" || t == "ON") return 1;
    if (t == "NO" || t == "FALSE" || t == "OFF") return 0;
    return std::nullopt;
}

std::optional<int32_t> GuessPort(const std::string& text) {
    if (text.size() > 3 && UpperAscii(text.substr(0, 3)) == "COM") return ParseWholeNumber(text.substr(3));
    return std::nullopt;
}

// "9600bps", "9600 baud", "9600 bit/s": the digits in front.
std::optional<int32_t> GuessSpeed(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    return ParseWholeNumber(text.substr(0, digits));
}

std::string PortMeaning(int32_t n, const Facts& facts) {
    const std::string port = "COM" + Number(n);
    const std::string device = DeviceOf(port, facts);
    return device == port ? port : port + " = " + device;
}

bool PortFine(int32_t n, const Facts& facts, Verdict& v) {
    if (n >= 1 || facts.portDevices.count("COM" + Number(n))) return true;
    v = {"ports are counted from 1: COM" + Number(n) + " is no serial port", "Port=1 (COM1)"};
    return false;
}

std::string BaudMeaning(int32_t n, const Facts&) { return Number(SpeedOfCode(n)) + " bit/s"; }

bool BaudFine(int32_t n, const Facts&, Verdict& v) {
    const std::string generic = "Baud=<the register's speed / 2400>: " + std::string(kSpeedCodes);
    if (IsCommonBitRate(n)) {
        v.problem = Number(n) + " looks like bit/s, but Baud holds a speed code: the speed is the code times 2400 bit/s";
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

std::string LogicNoMeaning(int32_t n, const Facts&) { return "address " + Number(n & 0xFF); }

bool LogicNoFine(int32_t n, const Facts&, Verdict& v) {
    if (n >= 1 && n <= 99) return true;
    v = {"the register's logical number is 1 to 99" +
             std::string(n != (n & 0xFF) ? " (only the last 8 bits of a larger number count)" : ""),
         "LogicNo=<the number set on the register>, 1 when it has none"};
    return false;
}

std::string RetryMeaning(int32_t n, const Facts&) { return Counted(AttemptLimit(n), "wait", "waits") + " of 55 ms"; }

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
    v = {"only 1 switches it on: " + Number(n) + " counts as 0", "1 to switch it on, 0 to switch it off"};
    return false;
}

std::string SameFileMeaning(int32_t n, const Facts&) {
    return n == 1 ? "1: answers go back into the command file" : "0: answers go to FilePath";
}
std::string ExitOnErrorMeaning(int32_t n, const Facts&) {
    return n == 1 ? "1: no line is sent after the first that fails" : "0: every line is treated";
}

std::string DecimalsMeaning(int32_t n, const Facts&) {
    return n == 0 ? "0: the decimal part of S and T quantities is cut off" : "1: quantities are sent as written";
}

bool DecimalsFine(int32_t n, const Facts&, Verdict& v) {
    if (n == 0 || n == 1) return true;
    v = {"every value but 0 counts as 1", "WorkWithDecimals=1 (quantities as written) or 0 (decimal parts cut off)"};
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

const std::vector<NumberKey>& NumberKeys(const std::string& section) {
    static const std::vector<NumberKey> communication = {
        {"Port", 1, PortMeaning, PortFine, GuessPort},
        {"Baud", 2, BaudMeaning, BaudFine, GuessSpeed},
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
    static const std::vector<NumberKey> watch = {
        {"SettleMs", 1000, PlainMeaning, AnyNumber, NoGuess, 0, 600000},
        {"RescanSeconds", 5, PlainMeaning, AnyNumber, NoGuess, 1, 3600},
        {"LargestFileMB", 64, PlainMeaning, AnyNumber, NoGuess, 1, 4096},
    };
    static const std::vector<NumberKey> none;
    if (section == kCommunication) return communication;
    if (section == kAnswer) return answer;
    if (section == kWatch) return watch;
    return none;
}

struct TextKey {
    const char* name;
    // What an empty value means, when that is a mistake; nullptr: empty is fine.
    const char* emptyMeaning = nullptr;
    const char* emptyFix = nullptr;
    bool semicolonList = false;
};

const std::vector<TextKey>& TextKeys(const std::string& section) {
    static const std::vector<TextKey> communication = {{"TraceFile"}};
    static const std::vector<TextKey> answer = {
        {"FilePath", "no name: with SameFile=0 no answer file can be written (exit status 2)", "FilePath=TILLWIRE.OUT"},
        {"DefaultFile", "no name: a run without a command file that exists ends with exit status 5",
         "DefaultFile=CASHFILE.INP"},
    };
    static const std::vector<TextKey> watch = {
        {"Folder"}, {"Extensions", nullptr, nullptr, true}, {"Done"}, {"Answers"}, {"Failed"}};
    // Read by a coming release's HTTP front end: known, never judged here.
    static const std::vector<TextKey> http = {{"Listen"}, {"Token"},        {"AllowOrigins"},
                                              {"Hosts"},  {"MaxBodyBytes"}, {"MaxConnections"}};
    static const std::vector<TextKey> none;
    if (section == kCommunication) return communication;
    if (section == kAnswer) return answer;
    if (section == kWatch) return watch;
    if (section == kHttp) return http;
    return none;
}

const std::vector<std::string>& KnownSections() {
    static const std::vector<std::string> sections = {kCommunication, kAnswer, kPorts, kWatch, kHttp};
    return sections;
}

std::vector<std::string> KeyNames(const std::string& section) {
    std::vector<std::string> names;
    for (const NumberKey& k : NumberKeys(section)) names.push_back(k.name);
    for (const TextKey& k : TextKeys(section)) names.push_back(k.name);
    return names;
}

// ---- the review --------------------------------------------------------------

class Review {
public:
    explicit Review(const Bytes& fileText) : file_(fileText), ini_(fileText) {
        for (const auto& [key, device] : ini_.ReadSection(kPorts)) facts_.portDevices[UpperAscii(key)] = device;
        if (const auto code = ini_.Read(kCommunication, "Baud")) facts_.speed = SpeedOfCode(ParseWholeNumber(*code).value_or(2));
    }

    std::vector<ConfigFinding> Run() {
        ReviewLines();
        for (const std::string& section : KnownSections()) {
            if (section == kPorts)
                ReviewPorts();
            else
                ReviewSection(section);
        }
        return std::move(findings_);
    }

private:
    void Add(std::string where, std::string problem, std::string used, std::string fix) {
        findings_.push_back({std::move(where), std::move(problem), std::move(used), std::move(fix)});
    }

    // What the reader passes over without a word: sections it does not
    // know or finds a second time, keys before any section, lines that are
    // neither a section, a key nor a comment.
    void ReviewLines() {
        const TextEncoding encoding = DetectEncoding(file_);
        Bytes text = DecodeFileText(file_, encoding);
        if (encoding != TextEncoding::Ansi) text = AnsiFromUtf8(text);
        std::vector<std::string> seen;
        bool inSection = false;
        size_t number = 0;
        for (size_t start = 0; start < text.size();) {
            size_t end = start;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
            const std::string line = TrimBlanks(text.substr(start, end - start));
            ++number;
            start = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            const size_t close = line.find(']');
            if (line[0] == '[' && close != std::string::npos) {
                ReviewSectionName(TrimBlanks(line.substr(1, close - 1)), seen);
                inSection = true;
                continue;
            }
            const std::string where = "line " + Number(static_cast<int64_t>(number)) + ": " + line;
            if (line.find('=') == std::string::npos) {
                Add(where, "neither a section, a key=value nor a comment", "nothing: the line is passed over",
                    "Key=Value, or ; in front for a comment");
            } else if (!inSection) {
                Add(where, "a key before the first section", "nothing: the line is passed over",
                    "the line under its section, such as [Communication]");
            }
        }
    }

    void ReviewSectionName(const std::string& name, std::vector<std::string>& seen) {
        const auto known = std::find_if(KnownSections().begin(), KnownSections().end(),
                                        [&](const std::string& k) { return SameName(k, name); });
        if (known == KnownSections().end()) {
            const auto near = Nearest(name, KnownSections());
            Add("section [" + name + "]", "no Tillwire program reads a section of this name",
                "nothing: its keys are passed over",
                near ? "[" + *near + "]" : "one of [" + JoinNames(KnownSections()) + "]");
            return;
        }
        if (std::find(seen.begin(), seen.end(), *known) != seen.end()) {
            Add("section [" + name + "]", "[" + *known + "] appears a second time; only the first one is read",
                "nothing: the keys of this one are passed over", "its keys in the first [" + *known + "]");
            return;
        }
        seen.push_back(*known);
    }

    void ReviewSection(const std::string& section) {
        for (const auto& [key, value] : ini_.ReadSection(section)) {
            const std::string where = "[" + section + "] " + key + "=" + value;
            const auto& numbers = NumberKeys(section);
            const auto number = std::find_if(numbers.begin(), numbers.end(),
                                             [&](const NumberKey& k) { return SameName(k.name, key); });
            if (number != numbers.end()) {
                ReviewNumber(where, *number, value);
                continue;
            }
            const auto& texts = TextKeys(section);
            const auto textKey =
                std::find_if(texts.begin(), texts.end(), [&](const TextKey& k) { return SameName(k.name, key); });
            if (textKey != texts.end()) {
                if (section != kHttp) ReviewText(where, *textKey, value);
                continue;
            }
            const auto near = Nearest(key, KeyNames(section));
            Add(where, "[" + section + "] has no key " + key, "nothing: the line is passed over",
                near ? *near + "=" + value : "one of " + JoinNames(KeyNames(section)) + ", or remove the line");
        }
    }

    void ReviewNumber(const std::string& where, const NumberKey& key, const std::string& value) {
        const auto taken = ParseWholeNumber(value);
        const auto inRange = [&](int32_t n) { return n >= key.low && n <= key.high; };
        const int32_t used = taken && inRange(*taken) ? *taken : key.builtIn;

        std::vector<std::string> problems;
        const size_t comment = CommentStart(value, false);
        const std::string meant = comment == std::string::npos ? value : TrimBlanks(value.substr(0, comment));
        if (comment != std::string::npos)
            problems.push_back("a comment cannot follow a value on the same line: it becomes part of the value");
        std::optional<int32_t> intended = ParseWholeNumber(meant);
        if (!intended) {
            problems.push_back(Quoted(meant) + " is not a whole number");
            intended = key.guess(meant);
        }
        std::string fix;
        Verdict verdict;
        if (intended && !inRange(*intended)) {
            problems.push_back(Number(*intended) + " is outside " + Number(key.low) + " to " + Number(key.high));
            fix = std::string(key.name) + "=" + Number(key.builtIn);
        } else if (intended && !key.fine(*intended, facts_, verdict)) {
            problems.push_back(verdict.problem);
            fix = verdict.fix;
        } else {
            const int32_t n = intended.value_or(key.builtIn);
            fix = std::string(key.name) + "=" + Number(n) + " (" + key.meaning(n, facts_) + ")";
        }
        if (problems.empty()) return;
        if (comment != std::string::npos) fix += ", and the comment on a line of its own starting with ;";
        std::string problem;
        for (const std::string& p : problems) problem += (problem.empty() ? "" : "; ") + p;
        Add(where, problem, key.meaning(used, facts_) + (used == taken ? "" : " (the built-in value)"), fix);
    }

    void ReviewText(const std::string& where, const TextKey& key, const std::string& value) {
        const size_t comment = CommentStart(value, key.semicolonList);
        if (comment != std::string::npos) {
            Add(where, "a comment cannot follow a value on the same line: it becomes part of the value",
                Quoted(value), std::string(key.name) + "=" + TrimBlanks(value.substr(0, comment)) +
                                   ", and the comment on a line of its own starting with ;");
        } else if (value.empty() && key.emptyMeaning) {
            Add(where, "empty", key.emptyMeaning, key.emptyFix);
        }
    }

    void ReviewPorts() {
        std::vector<std::pair<std::string, std::string>> ports;  // the keys a Port= can name
        for (const auto& [key, device] : ini_.ReadSection(kPorts)) {
            const std::string where = "[Ports] " + key + "=" + device;
            const std::string upper = UpperAscii(key);
            const auto n = upper.size() > 3 && upper.compare(0, 3, "COM") == 0 ? ParseWholeNumber(upper.substr(3))
                                                                                   : std::nullopt;
            if (!n || upper != "COM" + Number(*n)) {
                Add(where, "Port=n looks up the key COMn: no port is called " + key,
                    "nothing: the line is never looked at",
                    n ? "COM" + Number(*n) + "=" + device : "COMn=" + device + ", n the number of Port=");
                continue;
            }
            ports.emplace_back(upper, device);
            const size_t comment = CommentStart(device, false);
            if (comment != std::string::npos) {
                Add(where, "a comment cannot follow a value on the same line: it becomes part of the device name",
                    "the device " + Quoted(device),
                    key + "=" + TrimBlanks(device.substr(0, comment)) +
                        ", and the comment on a line of its own starting with ;");
            } else if (device.empty()) {
                Add(where, "empty", "no device: the port cannot be opened (exit status 3)",
                    key + "=<the register's device, such as /dev/ttyUSB0>");
            }
        }
        // A [Ports] section that maps other ports than the one in use.
        const auto port = ini_.Read(kCommunication, "Port");
        const std::string inUse = "COM" + Number(port ? ParseWholeNumber(*port).value_or(1) : 1);
        if (!ports.empty() && !facts_.portDevices.count(inUse)) {
            const auto& [other, device] = ports.front();
            Add("[Ports]", "no key " + inUse + " for the port in use (Port= in [Communication])", DeviceOf(inUse, facts_),
                inUse + "=<device> in [Ports], or Port=" + other.substr(3) + " in [Communication] for " + other + "=" +
                    device);
        }
    }

    const Bytes& file_;
    IniText ini_;
    Facts facts_;
    std::vector<ConfigFinding> findings_;
};

}  // namespace

std::vector<ConfigFinding> ReviewConfiguration(const Bytes& fileText) { return Review(fileText).Run(); }

int32_t ShortestRetry(int32_t bitsPerSecond) {
    if (bitsPerSecond <= 0) return kLongestStatusAnswerBytes;
    // Ten bits a byte on the line: start, eight data bits, stop.
    const int64_t byteMicros = (10'000'000 + bitsPerSecond - 1) / bitsPerSecond;
    const int64_t waitMicros = int64_t{kInputWaitMs} * 1000;
    const int64_t readsPerByte = std::max<int64_t>(1, (byteMicros + waitMicros - 1) / waitMicros);
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, kLongestStatusAnswerBytes * readsPerByte));
}

std::string RetryTooShortNote(int32_t retry, int32_t bitsPerSecond) {
    const int32_t shortest = ShortestRetry(bitsPerSecond);
    if (AttemptLimit(retry) >= shortest) return std::string();
    return "Retry=" + Number(retry) + " in [Communication] is too short to read an answer at " + Number(bitsPerSecond) +
           " bit/s (it bounds the reads of 55 ms, and an answer needs up to " + Number(shortest) +
           "): write Retry=" + Number(std::max(kBuiltInRetry, shortest));
}

std::string WithRetryNote(const std::string& message, int32_t retry, int32_t bitsPerSecond) {
    const std::string note = RetryTooShortNote(retry, bitsPerSecond);
    return note.empty() ? message : message + "; " + note;
}

}  // namespace tillwire
