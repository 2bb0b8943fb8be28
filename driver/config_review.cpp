/*
 * Judges the text of a configuration file and returns findings that say where a problem is, what
 * the programs use as things stand and what to write. Review first gathers the port map and the
 * line speed, since verdicts on other keys need them, then scans the raw lines for what a walk
 * over parsed sections would not show, and after that goes through the known sections key by key
 * with the tables of config_keys. Each finding passes through Add, which makes its text printable.
 * The functions at the end need no file: they derive the smallest usable Retry from a line speed
 * and word a note to append to a message.
 */
#include "config_review.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "config_keys.h"
#include "http_setting_forms.h"
#include "ini_file.h"
#include "link_timing.h"
#include "text_encoding.h"
#include "text_helpers.h"

namespace tillwire {

using namespace config_keys;

namespace {

// ---- names and text --------------------------------------------------------


bool SameName(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// Letters that differ, are missing or are extra, ignoring letter case.
size_t EditDistance(const std::string& a, const std::string& b) {
    // After step i, row[j] is the number of edits between the first i letters of x and the first j
    // of y, so one row replaces the full table. It starts as 0, 1, 2 and so on, the cost of
    // building y from nothing. "Comunication" against "Communication" ends at 1, for the missing
    // m.
    const std::string x = UpperAscii(a), y = UpperAscii(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t above = row[j];
            // Before this line row[j] still belongs to the previous letter of x, row[j - 1]
            // already to the current one, and diagonal is the previous row's entry at j - 1. The
            // three candidates stand for a letter dropped, a letter added, and a letter kept or
            // exchanged. The old row[j] is saved in above first, because the next step needs it as
            // its diagonal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// The known name a mistyped one most likely means ("Comunication",
// "BaudRate"), or nothing.
std::optional<std::string> Nearest(const std::string& name, const std::vector<std::string>& known) {
    // A name that begins with a known one, or the reverse, wins before spelling is compared:
    // BaudRate is four edits away from Baud but shares its first four letters. At least three
    // letters must be shared, so a key of one or two letters suggests nothing by this route.
    const std::string upper = UpperAscii(name);
    for (const std::string& k : known) {
        const std::string u = UpperAscii(k);
        const size_t shorter = std::min(u.size(), upper.size());
        if (shorter >= 3 && (upper.compare(0, shorter, u, 0, shorter) == 0)) return k;
    }
    // The allowance grows with the known name: one edit up to seven letters, two from eight on.
    // "Htp" is one edit from "Http" and is accepted. The first name within its allowance is
    // returned, so the order of the list counts.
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
    // Starts at 1 because a marker needs a blank before it. "4 ; speed" gives 2, whereas "till#2"
    // has no comment.
    for (size_t i = 1; i < value.size(); ++i) {
        const bool marker = value[i] == '#' || (value[i] == ';' && !semicolonList);
        if (marker && IsIniBlank(value[i - 1])) return i;
    }
    return std::string::npos;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Text from the file as a terminal can show it: control bytes as \xNN, and
// a line of a binary file cut short.
std::string Printable(const std::string& text) {
    constexpr size_t kLongest = 300;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        // The cast matters where char is signed: bytes from 128 up would be negative there, fail
        // the test below and index outside kHex. With it they pass through unchanged, and byte 27
        // becomes \x1B.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c != 127) {
            out += text[i];
            continue;
        }
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    // The limit counts input bytes. An escaped byte takes four characters, so the result can reach
    // 1203.
    if (text.size() > kLongest) out += "...";
    return out;
}

// ---- the review --------------------------------------------------------------

class Review {
public:
    // Both facts are collected before any line is judged, so Retry is measured against the file's
    // Baud even if Baud stands further down. The text is kept by reference and must outlive the
    // object.
    explicit Review(const Bytes& fileText) : file_(fileText), ini_(fileText) {
        for (const auto& [key, device] : ini_.ReadSection(kPorts)) facts_.portDevices[UpperAscii(key)] = device;
        // A Baud that is no whole number counts as code 2, the built-in 4800 bit/s, which is also
        // what ReviewNumber reports as used. Without a Baud line the same default stays in Facts.
        if (const auto code = ini_.Read(kCommunication, "Baud")) facts_.speed = SpeedOfCode(ParseWholeNumber(*code).value_or(2));
    }

    // To be called once, as the findings are moved out at the end. Findings on raw lines come
    // first, then those of the sections in the order of KnownSections. [Ports] has its own path
    // because its keys are port names, for which NumberKeys has no table.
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
    // The only way into findings_. Callers pass text straight from the file and leave escaping and
    // shortening to this method, so a new kind of finding has to come this way too.
    void Add(const std::string& where, const std::string& problem, const std::string& used, const std::string& fix) {
        findings_.push_back({Printable(where), Printable(problem), Printable(used), Printable(fix)});
    }

    // What the reader passes over without a word: sections it does not
    // know or finds a second time, keys before any section, lines that are
    // neither a section, a key nor a comment.
    void ReviewLines() {
        const TextEncoding encoding = DetectEncoding(file_);
        Bytes text = DecodeFileText(file_, encoding);
        // The other encodings are UTF-8 after decoding and are brought to ANSI here, so that each
        // file is split and quoted in one form.
        if (encoding != TextEncoding::Ansi) text = AnsiFromUtf8(text);
        std::vector<std::string> seen;
        bool inSection = false;
        size_t number = 0;
        for (size_t start = 0; start < text.size();) {
            size_t end = start;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
            const std::string line = TrimIniBlanks(text.substr(start, end - start));
            // Counted before blank and comment lines are skipped, so the number agrees with the
            // line's place in the file.
            ++number;
            // CR LF is one line end, and so is a lone CR or LF. Stepping by 1 over a pair would
            // add an empty line and shift the numbers that follow. After a last line without an
            // end, start passes the size of the text and the loop stops.
            start = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            const size_t close = line.find(']');
            // A "[" without a "]" is no section header and goes on to the checks below. Text after
            // the "]" is not looked at.
            if (line[0] == '[' && close != std::string::npos) {
                ReviewSectionName(TrimIniBlanks(line.substr(1, close - 1)), seen);
                // Set for unknown and repeated sections as well: ReviewSectionName has reported
                // the header, and the keys under it need no finding of their own here.
                inSection = true;
                continue;
            }
            const std::string where = "line " + Number(static_cast<int64_t>(number)) + ": " + line;
            // Tested before inSection, so a stray line gets this finding wherever it stands, and
            // the advice to move a line under a section goes only to lines that have a "=".
            if (line.find('=') == std::string::npos) {
                Add(where, "neither a section, a key=value nor a comment", "nothing: the line is passed over",
                    "Key=Value, or ; in front for a comment");
            } else if (!inSection) {
                Add(where, "a key before the first section", "nothing: the line is passed over",
                    "the line under its section, such as [Communication]");
            }
        }
    }

    // The list seen holds names in the spelling of KnownSections, so [answer] after [Answer] is
    // recognised as a repeat. Unknown names are not added and are reported at each appearance.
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

    // Tries a key in a fixed order: number key, text key, key of another section, and last a
    // likely misspelling. The exact name elsewhere has to come before the guess, so that Baud
    // under [Answer] is told to move and is not matched to a similar name here.
    void ReviewSection(const std::string& section) {
        for (const auto& entry : ini_.ReadSection(section)) {
            // Named copies: a lambda may not capture a structured binding in C++17.
            const std::string& key = entry.first;
            const std::string& value = entry.second;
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
                // The variable where holds the raw value, so the HTTP branch is not given it and
                // builds its own text, which keeps the token out of those findings.
                if (section == kHttp)
                    ReviewHttpText(textKey->name, value);
                else
                    ReviewText(where, *textKey, value);
                continue;
            }
            if (const auto home = SectionOfKey(key)) {
                // A token stays unshown wherever it was written.
                const std::string shown = SameName(key, "Token") ? "<the token>" : value;
                Add("[" + section + "] " + key + "=" + shown, WrongSection(key, *home),
                    "nothing: the line is passed over", key + "=" + shown + " under [" + *home + "]");
                continue;
            }
            // BaudRate=4 is answered with Baud=4, the value carried over untouched. Without a near
            // name the section's keys are listed.
            const auto near = Nearest(key, KeyNames(section));
            Add(where, "[" + section + "] has no key " + key, "nothing: the line is passed over",
                near ? *near + "=" + value : "one of " + JoinNames(KeyNames(section)) + ", or remove the line");
        }
    }

    // The section a key of exactly this name is read from, for a key written
    // under another one: the shop meant that key, only its place is wrong.
    static std::optional<std::string> SectionOfKey(const std::string& key) {
        // Port names are tested first because KeyNames gives nothing for [Ports]. Callers have
        // already ruled out the keys of their own section, so a result names a different one.
        if (PortNumberOf(key)) return std::string(kPorts);
        for (const std::string& section : KnownSections())
            for (const std::string& name : KeyNames(section))
                if (SameName(name, key)) return section;
        return std::nullopt;
    }

    static std::string WrongSection(const std::string& key, const std::string& home) {
        return key + " belongs in [" + home + "]: the programs read it only there";
    }

    // n for a key COMn as Port=n looks it up (no leading zeros, no blanks).
    static std::optional<int32_t> PortNumberOf(const std::string& key) {
        const std::string upper = UpperAscii(key);
        if (upper.size() <= 3 || upper.compare(0, 3, "COM") != 0) return std::nullopt;
        const auto n = ParseWholeNumber(upper.substr(3));
        // Rebuilding the name from its number rejects spellings that the lookup would miss: COM01
        // parses as 1, but COM1 is not COM01. Case is ignored, so com3 gives 3.
        if (!n || upper != "COM" + Number(*n)) return std::nullopt;
        return n;
    }

    // Keeps two numbers apart: used is what the programs run with, intended what the writer most
    // likely meant. With Baud=9600bps the text is no whole number, so used is the built-in 2,
    // reported as 4800 bit/s. GuessSpeed makes intended 9600, BaudFine refuses that as a code, and
    // the fix becomes Baud=4 (9600 bit/s). Both problems end up in one finding.
    void ReviewNumber(const std::string& where, const NumberKey& key, const std::string& value) {
        const auto taken = ParseWholeNumber(value);
        const auto inRange = [&](int32_t n) { return n >= key.low && n <= key.high; };
        const int32_t used = taken && inRange(*taken) ? *taken : key.builtIn;

        std::vector<std::string> problems;
        const size_t comment = CommentStart(value, false);
        // Only the advice is based on the text without its comment; taken was parsed from the
        // whole value, comment included.
        const std::string meant = comment == std::string::npos ? value : TrimIniBlanks(value.substr(0, comment));
        if (comment != std::string::npos)
            problems.push_back("a comment cannot follow a value on the same line: it becomes part of the value");
        std::optional<int32_t> intended = ParseWholeNumber(meant);
        if (!intended) {
            problems.push_back(Quoted(meant) + " is not a whole number");
            intended = key.guess(meant);
        }
        std::string fix;
        Verdict verdict;
        // The range goes first, so a key's own check sees only numbers within its limits.
        // SettleMs=700000 lies outside 0 to 600000 and gets the built-in 1000 as its fix. A
        // verdict is filled in only when fine returns false.
        if (intended && !inRange(*intended)) {
            problems.push_back(Number(*intended) + " is outside " + Number(key.low) + " to " + Number(key.high));
            fix = std::string(key.name) + "=" + Number(key.builtIn);
        } else if (intended && !key.fine(*intended, facts_, verdict)) {
            problems.push_back(verdict.problem);
            fix = verdict.fix;
        } else if (!intended && key.fixForText) {
            fix = key.fixForText;
        } else {
            // Reached by a good number, with or without a trailing comment, by a usable guess such
            // as COM2 for Port, and by text with neither guess nor fixForText, which gets the
            // built-in value. For a correct value the fix is dropped at the return below.
            const int32_t n = intended.value_or(key.builtIn);
            fix = std::string(key.name) + "=" + Number(n) + " (" + key.meaning(n, facts_) + ")";
        }
        if (problems.empty()) return;
        if (comment != std::string::npos) fix += ", and the comment on a line of its own starting with ;";
        std::string problem;
        for (const std::string& p : problems) problem += (problem.empty() ? "" : "; ") + p;
        // An empty taken never equals used, so the suffix appears for text and for a number out of
        // range, but not for a number that was accepted.
        Add(where, problem, key.meaning(used, facts_) + (used == taken ? "" : " (the built-in value)"), fix);
    }

    // Gives at most one finding: a comment is looked for first, and emptiness counts only for keys
    // with an emptyMeaning. For Extensions a value such as ".inp ;.txt" is a list and passes.
    void ReviewText(const std::string& where, const TextKey& key, const std::string& value) {
        const size_t comment = CommentStart(value, key.semicolonList);
        if (comment != std::string::npos) {
            Add(where, "a comment cannot follow a value on the same line: it becomes part of the value",
                Quoted(value), std::string(key.name) + "=" + TrimIniBlanks(value.substr(0, comment)) +
                                   ", and the comment on a line of its own starting with ;");
        } else if (value.empty() && key.emptyMeaning) {
            Add(where, "empty", key.emptyMeaning, key.emptyFix);
        }
    }

    // What keeps the watcher from starting (exit status 5), and a token any
    // reader of the file can use. The token itself is never shown.
    void ReviewHttpText(const std::string& key, const std::string& value) {
        constexpr const char* kNoStart = "nothing: tillwire-watch does not start (exit status 5)";
        const auto listen = ini_.Read(kHttp, "Listen").value_or("127.0.0.1:8411");
        if (SameName(key, "Listen") && !value.empty()) {
            const std::string where = "[Http] Listen=" + value;
            // An address that parses is then held against Token: one that other computers can
            // reach needs a token, a loopback one does not. The lack of a token is reported under
            // Listen because an absent key has no line of its own to walk.
            const auto address = http_forms::ParseListenAddress(value);
            if (!address) {
                Add(where, "not an address and port such as 127.0.0.1:8411 or [::1]:8411", kNoStart,
                    "Listen=127.0.0.1:8411 (this computer only), or Listen= to turn HTTP off");
            } else if (!address->loopback && ini_.Read(kHttp, "Token").value_or("").empty()) {
                Add(where, "other computers can reach " + value + ", but [Http] has no Token=", kNoStart,
                    "Token=sha256:<hash> (tillwire-watch --hash-token prints it), or Listen=127.0.0.1:" +
                        Number(address->port) + " for this computer only");
            }
        } else if (SameName(key, "Token") && !value.empty() && !listen.empty()) {
            // A value in the hashed form whose digits do not parse keeps the watcher from
            // starting. One in clear is used as written and only reported. Both findings carry
            // fixed text in place of the value.
            if (http_forms::IsHashedTokenForm(value)) {
                if (!http_forms::TokenHashOf(value))
                    Add("[Http] Token=sha256:...", "not 64 hexadecimal digits after sha256:, the SHA-256 of the token",
                        kNoStart, "the line tillwire-watch --hash-token prints");
            } else {
                Add("[Http] Token=<the token in clear>",
                    "the token is written in clear: whoever reads this file can use it", "the token as written",
                    "write Token=sha256:<hash>; tillwire-watch --hash-token prints it");
            }
        }
    }

    void ReviewPorts() {
        std::vector<std::pair<std::string, std::string>> ports;  // the keys a Port= can name
        for (const auto& [key, device] : ini_.ReadSection(kPorts)) {
            const std::string where = "[Ports] " + key + "=" + device;
            const std::string upper = UpperAscii(key);
            const auto n = upper.size() > 3 && upper.compare(0, 3, "COM") == 0 ? ParseWholeNumber(upper.substr(3))
                                                                                   : std::nullopt;
            // Keys that are not COM and a number are looked up in the other sections first, so
            // Baud=4 under [Ports] is sent to [Communication] and not called a bad port name.
            const auto home = n ? std::nullopt : SectionOfKey(key);
            if (home) {
                Add(where, WrongSection(key, *home), "nothing: the line is passed over",
                    key + "=" + device + " under [" + *home + "]");
                continue;
            }
            // COM01 gets here with n = 1 and is told to become COM1; a key without a number gets
            // the general COMn advice.
            if (!n || upper != "COM" + Number(*n)) {
                Add(where, "Port=n looks up the key COMn: no port is called " + key,
                    "nothing: the line is never looked at",
                    n ? "COM" + Number(*n) + "=" + device : "COMn=" + device + ", n the number of Port=");
                continue;
            }
            // Added before the device is judged, so a port with a mistaken device still counts as
            // mapped in the check at the end.
            ports.emplace_back(upper, device);
            const size_t comment = CommentStart(device, false);
            if (comment != std::string::npos) {
                Add(where, "a comment cannot follow a value on the same line: it becomes part of the device name",
                    "the device " + Quoted(device),
                    key + "=" + TrimIniBlanks(device.substr(0, comment)) +
                        ", and the comment on a line of its own starting with ;");
            } else if (device.empty()) {
                Add(where, "empty", "no device: the port cannot be opened (exit status 3)",
                    key + "=<the register's device, such as /dev/ttyUSB0>");
            }
        }
        // A [Ports] section that maps other ports than the one in use.
        const auto port = ini_.Read(kCommunication, "Port");
        // A missing Port, or one that is no whole number, counts as 1, the built-in value.
        const std::string inUse = "COM" + Number(port ? ParseWholeNumber(*port).value_or(1) : 1);
        // Without usable port keys there is no finding, as DeviceOf computes a ttyS name. With
        // Port=1 and only COM3=/dev/ttyUSB0 mapped, the finding shows /dev/ttyS0 as the device in
        // use and offers two ways out: a COM1 entry, or Port=3.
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

// Returns how many reads the longest status answer can need, at least one per byte. At 9600 bit/s
// a byte takes 1042 microseconds, far below a wait of 55 ms, so one read per byte is counted. At
// 110 bit/s it takes 90910 microseconds and outlasts one wait, so two are counted.
int32_t ShortestRetry(int32_t bitsPerSecond) {
    // Keeps zero out of the division below: code 0 gives speed 0, and a wrapped product can be
    // negative. One read per byte is assumed then.
    if (bitsPerSecond <= 0) return kLongestStatusAnswerBytes;
    // Ten bits a byte on the line: start, eight data bits, stop.
    const int64_t byteMicros = (10'000'000 + bitsPerSecond - 1) / bitsPerSecond;
    const int64_t waitMicros = int64_t{kInputWaitMs} * 1000;
    const int64_t readsPerByte = std::max<int64_t>(1, (byteMicros + waitMicros - 1) / waitMicros);
    // Multiplied in 64 bits and capped at INT32_MAX before it is narrowed.
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, kLongestStatusAnswerBytes * readsPerByte));
}

// Applies the same test and gives the same number as RetryFine, so this note agrees with the
// review. An empty string means that Retry is long enough, and WithRetryNote relies on that.
std::string RetryTooShortNote(int32_t retry, int32_t bitsPerSecond) {
    const int32_t shortest = ShortestRetry(bitsPerSecond);
    if (AttemptLimit(retry) >= shortest) return std::string();
    return "Retry=" + Number(retry) + " in [Communication] is too short to read an answer at " + Number(bitsPerSecond) +
           " bit/s (it bounds the reads of 55 ms, and an answer needs up to " + Number(shortest) +
           "): write Retry=" + Number(std::max(kBuiltInRetry, shortest));
}

// Hands the message back unchanged when Retry suffices, so a caller need not test that first.
std::string WithRetryNote(const std::string& message, int32_t retry, int32_t bitsPerSecond) {
    const std::string note = RetryTooShortNote(retry, bitsPerSecond);
    return note.empty() ? message : message + "; " + note;
}

}  // namespace tillwire
