/*
 * Turns the command line into EmulatorOptions and holds the help text. ParseOptions walks the
 * arguments once, left to right: TakesValue tells whether a name is known and needs a value, then
 * a chain of branches checks and stores that value. The three Parse helpers do the range checks
 * and leave their output alone on failure. The first error ends the walk with a message, and the
 * options filled in so far must then not be used.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tillwire {
namespace {

// One string made of adjacent literals, so each line needs its own \n. Nothing ties it to the
// parser: a new option, limit or default has to be changed here by hand as well.
const char kHelp[] =
    "Usage: ecr-emulator [OPTIONS]\n"
    "\n"
    "An electronic cash register (ECR) on a pseudo-terminal, for trying Tillwire\n"
    "without a till. It prints the terminal's path, the serial port to use, as\n"
    "the first line of its standard output, then answers on it like an ECR:\n"
    "a wake-up and a select of its address get a status answer whose body is\n"
    "\"<series>;<status>;<commands executed>\"; a command frame with a good check\n"
    "code is executed and raises the status value by 1; a frame with a bad check\n"
    "code is ignored. It sends at the line speed the other side has set (10 bits\n"
    "a byte), as a real line would.\n"
    "\n"
    "For Tillwire on Linux, map a port to the terminal in Tillwire.ini:\n"
    "  [Ports]\n"
    "  COM1=/dev/pts/N   (or the --link path)\n"
    "For the Windows build under Wine, map it in the Wine prefix instead:\n"
    "  wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d PATH /f\n"
    "  (then wineserver -k, so that the next start picks it up)\n"
    "\n"
    "Options:\n"
    "  --address N         the ECR address it answers to (default 1)\n"
    "  --series TEXT       fiscal series, first field of the status answer\n"
    "                      (default \"XY 0042\")\n"
    "  --status N          status value before the first command (default 417)\n"
    "  --link PATH         also make PATH a symbolic link to the terminal;\n"
    "                      removed when the emulator stops\n"
    "  --journal FILE      one line per executed command: frame number, body,\n"
    "                      \"<status before> -> <status after>\", separated by tabs\n"
    "                      (bytes outside printable ASCII written as \\xNN)\n"
    "  --receipt FILE      the executed commands rendered as a till receipt,\n"
    "                      rewritten after every command\n"
    "  --log FILE          protocol log (what it receives and does) to FILE\n"
    "                      instead of standard error; ends with a summary line\n"
    "                      \"sent N bytes (S s on the line) ...\"\n"
    "  --idle-timeout S    stop after S seconds without a received byte\n"
    "                      (default 300; 0 waits for ever)\n"
    "  --burst N           hand the bytes to the terminal N at a time, each group\n"
    "                      when its last byte has crossed the line, as a UART\n"
    "                      with an N-byte receive FIFO does (default 1: every\n"
    "                      byte on its own, the hardest case for the driver)\n"
    "  -h, --help          show this text and exit\n"
    "\n"
    "Scripted misbehaviour, to see how a driver copes. Command frames are\n"
    "numbered 1, 2, ... in the order they arrive with a good check code while\n"
    "the ECR is selected, repetitions included. --refuse, --lose-answer and\n"
    "--corrupt-answer may be given more than once.\n"
    "  --refuse K          do not execute frame K, nor any later frame with the\n"
    "                      same body (the status value stays)\n"
    "  --lose-answer K     execute frame K, then stay silent until the next\n"
    "                      wake-up\n"
    "  --corrupt-answer K  spoil the check code of the first answer after frame K\n"
    "  --vanish-on K       on receiving frame K, close the terminal and stop,\n"
    "                      as a till does when its cable is pulled (the driver's\n"
    "                      port hangs up); frame K is not executed\n"
    "  --die-after K       execute frame K as usual, then answer nothing at all\n"
    "                      (no select, wake-up or command; the terminal stays\n"
    "                      open), as a till that froze or lost its power right\n"
    "                      after a line; SIGUSR1 switches it on again, with its\n"
    "                      status value and count of executed commands kept.\n"
    "                      Frames sent while it is off are not numbered\n"
    "  --silent            never answer and never execute (a switched-off ECR)\n"
    "  --busy MS           after every executed command ignore selects for MS\n"
    "                      milliseconds (an ECR that answers late)\n"
    "  --late MS           answer every select MS milliseconds after it came in,\n"
    "                      whatever arrives meanwhile (a register busy printing:\n"
    "                      a driver that selects again meanwhile gets one answer\n"
    "                      per select, each showing the status when it came in)\n"
    "  --late-answers LIST\n"
    "                      as --late, one delay per answer: the n-th status\n"
    "                      answer leaves the n-th value (ms, comma-separated)\n"
    "                      after its select came in; the last value repeats\n"
    "                      (\"200,1000,200\": only the second answer 1 s late)\n"
    "  --hold-after-command MS\n"
    "                      after every executed command, answer the next select\n"
    "                      as usual, then print the receipt for MS milliseconds:\n"
    "                      the answers owed to the other selects, and to those\n"
    "                      coming in meanwhile, wait for the print (later than\n"
    "                      any delay the driver has seen)\n"
    "  --noise PERCENT     put 1 to 4 random bytes (never CR) in front of that\n"
    "                      share of the answers (line noise)\n"
    "  --seed N            seed of the noise (default 1): the same seed gives the\n"
    "                      same noise\n"
    "\n"
    "With --late, --late-answers and --hold-after-command the answers leave in\n"
    "the order their selects came in, as on a serial line: none overtakes an\n"
    "earlier one.\n"
    "\n"
    "It stops on SIGTERM or SIGINT too. SIGUSR1 switches on again an ECR that\n"
    "--die-after switched off, and does nothing otherwise. Exit status: 0 after\n"
    "a normal stop, 1 when the terminal or a file cannot be set up, 2 for bad\n"
    "options.\n";

// Accepts a whole decimal number from low to high, both included. On failure value keeps what it
// had.
bool ParseInteger(const char* text, long long low, long long high, long long& value) {
    // An empty text has to be caught here: strtoll would return 0 with end on the closing zero
    // byte, and the checks below would take it for a valid 0.
    if (!text || !*text) return false;
    // strtoll reports overflow only through errno and never clears it, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    // *end must be the closing zero byte, which refuses trailing text: for "12x" end stops at the
    // x. Leading blanks and a sign are let through, as strtoll skips them.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// The same contract as ParseInteger, for fractions and forms such as "2.5" or "1e3".
bool ParseNumber(const char* text, double low, double high, double& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    // strtod also reads "nan" and "inf". A NaN compares false with both limits and would pass the
    // range check, so isfinite has to refuse it.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// "200,1000,200": one or more delays in milliseconds.
bool ParseDelays(const char* text, std::vector<int>& delays) {
    // One hour, the same limit that --late, --busy and --hold-after-command have. It keeps the
    // later cast to int within range.
    const long long kLongestMs = 3600 * 1000;
    std::vector<int> parsed;
    std::string rest = text ? text : "";
    for (;;) {
        const size_t comma = rest.find(',');
        // Without a comma left, comma is npos and substr takes all of the rest, which is the last
        // piece.
        const std::string piece = rest.substr(0, comma);
        long long value = 0;
        // The digit test is stricter than ParseInteger, which would let a blank or a sign pass:
        // "200, 300" and "+5" are refused. An empty piece has no wrong character, so it gets past
        // this test and fails in ParseInteger; that is how "200," and "1,,2" are refused.
        if (piece.find_first_not_of("0123456789") != std::string::npos ||
            !ParseInteger(piece.c_str(), 0, kLongestMs, value)) {
            return false;
        }
        parsed.push_back(int(value));
        if (comma == std::string::npos) break;
        // For "200,1000,200" the comma is at 3, so 200 is taken and "1000,200" remains; then 1000
        // is taken and "200" remains, which has no comma and ends the loop after it is stored.
        rest.erase(0, comma + 1);
    }
    // Assigned only once every piece was good, so a bad list leaves the caller's delays as they
    // were.
    delays = parsed;
    return true;
}

// This list and the branches in ParseOptions must name the same options. A name missing here is
// reported as unknown even if it has a branch; a name without a branch would have its value
// swallowed with no error.
bool TakesValue(const std::string& name) {
    static const char* const kNames[] = {
        "--address", "--series", "--status", "--link", "--journal", "--receipt", "--log",
        "--idle-timeout", "--burst", "--refuse", "--lose-answer", "--corrupt-answer", "--busy", "--noise",
        "--seed", "--late", "--late-answers", "--hold-after-command", "--vanish-on", "--die-after"};
    for (const char* known : kNames) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

const char* HelpText() { return kHelp; }

// Fields whose option is not given keep what the caller passed in, so the defaults must be in
// options before the call. When an option that holds a single value is repeated, the last one
// wins.
ParseOutcome ParseOptions(int argc, char** argv, EmulatorOptions& options, std::string& error) {
    std::string lateGiven;  // --late or --late-answers, whichever came first
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Help wins as soon as the walk reaches it: later arguments are not looked at, but an
        // error before it is reported first.
        if (name == "-h" || name == "--help") return ParseOutcome::Help;
        if (name == "--silent") {
            options.silent = true;
            continue;
        }
        // Names must match exactly, so the form "--address=1" is unknown; the value has to be the
        // next argument.
        if (!TakesValue(name)) {
            error = "unknown option " + name;
            return ParseOutcome::Error;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return ParseOutcome::Error;
        }
        // The next argument is taken whatever it looks like, so "--link --help" makes a link named
        // --help. The increment also keeps the loop from reading the value as an option.
        const char* value = argv[++i];
        long long number = 0;
        double real = 0;
        bool ok = true;
        // 2 to the power 40. Command frames are numbered from 1, so the frame options below refuse
        // 0.
        const long long kMaxFrame = 1LL << 40;
        if (name == "--address") {
            // The value is stored before ok is looked at. After a failure number is still 0, and
            // so is the field, but the check at the end of the loop then returns Error.
            ok = ParseInteger(value, -32768, 32767, number);
            options.address = int(number);
        } else if (name == "--series") {
            options.series = value;
        } else if (name == "--status") {
            // The limit of 2 to the power 60 lies far below the largest long long, which leaves
            // the status value room to rise by 1 with each command.
            ok = ParseInteger(value, -(1LL << 60), 1LL << 60, number);
            options.status = number;
        } else if (name == "--link") {
            options.linkPath = value;
        } else if (name == "--journal") {
            options.journalPath = value;
        } else if (name == "--receipt") {
            options.receiptPath = value;
        } else if (name == "--log") {
            options.logPath = value;
        } else if (name == "--idle-timeout") {
            // 0 is allowed and means no timeout, as Run only sets a deadline for a time above 0.
            ok = ParseNumber(value, 0, 1e7, options.idleTimeoutSeconds);
        } else if (name == "--refuse" || name == "--lose-answer" || name == "--corrupt-answer") {
            ok = ParseInteger(value, 1, kMaxFrame, number);
            // A reference to the chosen set, so that the insert changes options itself. Repeating
            // one of these options adds a frame instead of replacing the earlier one.
            auto& set = name == "--refuse" ? options.refuse
                        : name == "--lose-answer" ? options.loseAnswer
                                                  : options.corruptAnswer;
            set.insert(number);
        } else if (name == "--vanish-on") {
            ok = ParseInteger(value, 1, kMaxFrame, number);
            options.vanishOn = number;
        } else if (name == "--die-after") {
            ok = ParseInteger(value, 1, kMaxFrame, number);
            options.dieAfter = number;
        } else if (name == "--burst") {
            ok = ParseInteger(value, 1, 4096, number);
            options.burst = int(number);
        } else if (name == "--busy") {
            ok = ParseInteger(value, 0, 3600 * 1000, number);
            options.busyMs = int(number);
        } else if (name == "--late" || name == "--late-answers") {
            // Both options fill the same list, so giving both is refused in either order.
            // Repeating the same one is allowed, and the later value replaces the earlier.
            if (!lateGiven.empty() && lateGiven != name) {
                error = lateGiven + " and " + name + " cannot be combined";
                return ParseOutcome::Error;
            }
            lateGiven = name;
            if (name == "--late") {
                ok = ParseInteger(value, 0, 3600 * 1000, number);
                // A list of one value is enough for a constant delay, because the schedule repeats
                // its last value for all later answers.
                options.lateAnswersMs = {int(number)};
            } else {
                ok = ParseDelays(value, options.lateAnswersMs);
            }
        } else if (name == "--hold-after-command") {
            ok = ParseInteger(value, 0, 3600 * 1000, number);
            options.holdAfterCommandMs = int(number);
        } else if (name == "--noise") {
            ok = ParseNumber(value, 0, 100, real);
            options.noisePercent = real;
        } else if (name == "--seed") {
            // The upper limit is the largest 32-bit unsigned value, so the cast loses nothing and
            // two different seeds stay different.
            ok = ParseInteger(value, 0, 0xFFFFFFFFLL, number);
            options.seed = uint32_t(number);
        }
        // One check for all branches; those that take free text, such as --series and the paths,
        // leave ok true.
        if (!ok) {
            error = "bad value for " + name + ": \"" + value + "\"";
            return ParseOutcome::Error;
        }
    }
    return ParseOutcome::Run;
}

}  // namespace tillwire
