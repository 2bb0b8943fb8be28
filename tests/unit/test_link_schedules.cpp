// Exactly once over thousands of generated schedules: a register busy printing
// (answers late, in order, one per select, some lost, broken or cut; commands
// refused; silence or darkness after a command), several batches run by a
// shop's program that runs a command file again after any exit but 0, runs
// killed mid-way, the line record between runs deleted or damaged, and one
// register under two port names. After every schedule, against what the register itself
// executed: no line printed twice, no "Er" for a printed line, every "Ok" line
// printed and showing the status value from just before its own execution,
// and every run ending.
//
// Time is the register's: it passes only while the link waits or sends, and
// between runs, so a schedule of minutes costs microseconds. A failing
// schedule is shrunk to a small one and printed as one line of text, which
// replays it:
//   TILLWIRE_SCHEDULE='retry=20 cmd=5 delay=c200 batches=1' test_link_schedules
// and more schedules than CI runs:
//   TILLWIRE_SCHEDULES=200000 TILLWIRE_SCHEDULE_SEED=7 test_link_schedules
// (TILLWIRE_SCHEDULE_TRACE=FILE writes the protocol trace of a replay.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "batch_journal.h"
#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#ifndef _WIN32
#include "held_terminal.h"
#endif
#include "journal_store.h"
#include "line_record.h"
#include "link_timing.h"
#include "result_code.h"
#include "schedule_ecr.h"
#include "settings.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire {
namespace {

namespace fs = std::filesystem;
using fakes::Borrow;
using fakes::ScheduleEcr;

// How many times the shop's program runs one command file before it gives up
// on it (a register that never settles a batch is not what is checked here).
constexpr int kRunsPerBatch = 8;
// The journals' clock (seconds); no batch here gets old.
constexpr int64_t kShopSeconds = 1765000000;
constexpr char kGarbage[] = "\x01garbage\tCOM1\t-7\t\xff\n\x00\x02";

// ---------------------------------------------------------------------------
// A schedule: the register's behaviour and what happens between runs, in
// numbers a person can read and write back.

struct Schedule {
    int retry = 20;    // Settings.Retry
    int retryCmd = 5;  // Settings.RetryCmd
    bool exitOnError = false;  // Settings.ExitOnError
    // Answer delay of the n-th select: c constant base, j base +- step
    // (jitter), g base + step * (n - 1), s base - step * (n - 1); never below
    // 0 nor above Retry x 55 ms.
    char shape = 'c';
    int baseMs = 0;
    int stepMs = 0;
    std::map<long long, int> outliers;  // select -> its own delay
    int printMs = 0;                    // the register prints this long after each command
    bool keep = false;                  // answers due while the port is closed are kept
    std::set<long long> lost, corrupt, cut;  // selects
    std::set<long long> refused, silent;     // command frames
    std::map<long long, int> dark;  // command frame -> executed, then no answers at all for so long (ms)
    std::vector<int> batches = {3};          // lines of each batch, run in order
    // By run (from 1, counted over the whole schedule):
    std::map<int, int> gapMs;    // time between the run before and this one
    std::map<int, int> killMs;   // the run is killed this long after it started
    std::map<int, int> stopMs;   // the run is asked to stop (a signal) this long after it started
    // Before the run, the line record: d deleted, g garbage, c cut short,
    // z its count of owed answers made 0 by hand.
    std::map<int, char> memory;
    std::set<int> otherPort;  // the run names the register's port by its second name
    std::set<int> moveOn;     // the run's batch not answered, the shop runs the next batch first

    int LimitMs() const { return AttemptLimit(retry) * kInputWaitMs; }
};

template <typename T>
std::string JoinSet(const std::set<T>& items) {
    std::string text;
    for (const T& item : items) text += (text.empty() ? "" : ",") + std::to_string(item);
    return text;
}

template <typename K, typename V>
std::string JoinMap(const std::map<K, V>& items) {
    std::string text;
    for (const auto& [key, value] : items) {
        text += (text.empty() ? "" : ",") + std::to_string(key) + ":";
        if constexpr (std::is_same_v<V, char>) {
            text += value;
        } else {
            text += std::to_string(value);
        }
    }
    return text;
}

std::string Describe(const Schedule& s) {
    std::ostringstream text;
    text << "retry=" << s.retry << " cmd=" << s.retryCmd << " delay=" << s.shape << s.baseMs;
    if (s.stepMs) text << "/" << s.stepMs;
    std::string batches;
    for (int lines : s.batches) batches += (batches.empty() ? "" : ",") + std::to_string(lines);
    text << " batches=" << batches;
    if (s.exitOnError) text << " eoe=1";
    if (s.printMs) text << " print=" << s.printMs;
    if (s.keep) text << " keep=1";
    const std::pair<const char*, std::string> lists[] = {
        {"out", JoinMap(s.outliers)}, {"lost", JoinSet(s.lost)},       {"corrupt", JoinSet(s.corrupt)},
        {"cut", JoinSet(s.cut)},      {"refused", JoinSet(s.refused)}, {"silent", JoinSet(s.silent)},
        {"dark", JoinMap(s.dark)},    {"gap", JoinMap(s.gapMs)},       {"kill", JoinMap(s.killMs)},
        {"stop", JoinMap(s.stopMs)},  {"mem", JoinMap(s.memory)},      {"port2", JoinSet(s.otherPort)},
        {"next", JoinSet(s.moveOn)},
    };
    for (const auto& [key, value] : lists) {
        if (!value.empty()) text << " " << key << "=" << value;
    }
    return text.str();
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The text Describe writes, back into a schedule; false on anything else.
bool ParseSchedule(const std::string& text, Schedule& s, std::string& why) {
    s = Schedule{};
    try {
        for (const std::string& word : Split(text, ' ')) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) throw std::invalid_argument(word);
            const std::string key = word.substr(0, eq);
            const std::string value = word.substr(eq + 1);
            const auto numbers = [&](auto& into) {
                using Item = typename std::decay_t<decltype(into)>::value_type;
                for (const std::string& n : Split(value, ',')) into.insert(static_cast<Item>(std::stoll(n)));
            };
            const auto pairs = [&](auto& into, bool letter) {
                for (const std::string& p : Split(value, ',')) {
                    const size_t colon = p.find(':');
                    if (colon == std::string::npos) throw std::invalid_argument(p);
                    using Map = std::decay_t<decltype(into)>;
                    const auto k = static_cast<typename Map::key_type>(std::stoll(p.substr(0, colon)));
                    if (letter) {
                        into[k] = static_cast<typename Map::mapped_type>(p.at(colon + 1));
                    } else {
                        into[k] = static_cast<typename Map::mapped_type>(std::stoll(p.substr(colon + 1)));
                    }
                }
            };
            if (key == "retry") {
                s.retry = std::stoi(value);
            } else if (key == "cmd") {
                s.retryCmd = std::stoi(value);
            } else if (key == "delay") {
                s.shape = value.at(0);
                const size_t slash = value.find('/');
                s.baseMs = std::stoi(value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
                s.stepMs = slash == std::string::npos ? 0 : std::stoi(value.substr(slash + 1));
                if (std::string("cjgs").find(s.shape) == std::string::npos) throw std::invalid_argument(value);
            } else if (key == "batches") {
                s.batches.clear();
                for (const std::string& n : Split(value, ',')) s.batches.push_back(std::stoi(n));
            } else if (key == "print") {
                s.printMs = std::stoi(value);
            } else if (key == "keep") {
                s.keep = value == "1";
            } else if (key == "out") {
                pairs(s.outliers, false);
            } else if (key == "lost") {
                numbers(s.lost);
            } else if (key == "corrupt") {
                numbers(s.corrupt);
            } else if (key == "cut") {
                numbers(s.cut);
            } else if (key == "refused") {
                numbers(s.refused);
            } else if (key == "silent") {
                numbers(s.silent);
            } else if (key == "dark") {
                pairs(s.dark, false);
            } else if (key == "gap") {
                pairs(s.gapMs, false);
            } else if (key == "kill") {
                pairs(s.killMs, false);
            } else if (key == "stop") {
                pairs(s.stopMs, false);
            } else if (key == "eoe") {
                s.exitOnError = value == "1";
            } else if (key == "mem") {
                pairs(s.memory, true);
            } else if (key == "port2") {
                numbers(s.otherPort);
            } else if (key == "next") {
                numbers(s.moveOn);
            } else {
                throw std::invalid_argument(key);
            }
        }
    } catch (const std::exception& e) {
        why = std::string("cannot read \"") + e.what() + "\" in: " + text;
        return false;
    }
    return true;
}

uint64_t Mix(uint64_t x) {  // splitmix64: a jitter that the schedule's text replays
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double DelayOf(const Schedule& s, long long select) {
    double delay = s.baseMs;
    const auto outlier = s.outliers.find(select);
    if (outlier != s.outliers.end()) {
        delay = outlier->second;
    } else if (s.shape == 'j' && s.stepMs > 0) {
        delay += static_cast<double>(Mix(static_cast<uint64_t>(select)) % (2 * s.stepMs + 1)) - s.stepMs;
    } else if (s.shape == 'g') {
        delay += static_cast<double>(s.stepMs) * static_cast<double>(select - 1);
    } else if (s.shape == 's') {
        delay -= static_cast<double>(s.stepMs) * static_cast<double>(select - 1);
    }
    return std::clamp(delay, 0.0, static_cast<double>(s.LimitMs()));
}

// ---------------------------------------------------------------------------
// Schedules from a seed: mostly late registers with a fault or two, some
// prompt ones, some that print for seconds after each command.

Schedule Generate(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    Schedule s;
    // A frame is read a byte a wait at most Retry times: below 16 the
    // register's status answer never fits.
    const int retries[] = {20, 20, 30, 40, 100};
    const int retryCmds[] = {1, 2, 3, 5, 5};
    s.retry = retries[pick(0, 4)];
    s.retryCmd = retryCmds[pick(0, 4)];
    const int limit = s.LimitMs();
    const int bases[] = {0, 20, 100, 200, 200, 400, 1000};
    s.baseMs = chance(0.8) ? std::min(bases[pick(0, 6)], limit) : pick(0, limit);
    switch (pick(0, 5)) {
    case 0: case 1: s.shape = 'c'; break;
    case 2: case 3: s.shape = 'j'; s.stepMs = pick(1, std::max(1, std::min(s.baseMs, 300))); break;
    case 4: s.shape = 'g'; s.stepMs = pick(1, 60); break;
    default: s.shape = 's'; s.stepMs = pick(1, 60); s.baseMs = pick(s.baseMs, limit); break;
    }
    if (chance(0.35)) {
        for (int n = pick(1, 2); n > 0; --n) s.outliers[pick(1, 40)] = pick(0, limit);
    }
    if (chance(0.2)) s.printMs = pick(0, limit);
    s.keep = chance(0.3);
    const auto some = [&](std::set<long long>& into, double p, int highest) {
        if (!chance(p)) return;
        for (int n = pick(1, 2); n > 0; --n) into.insert(pick(1, highest));
    };
    some(s.lost, 0.2, 50);
    some(s.corrupt, 0.15, 50);
    some(s.cut, 0.15, 50);
    some(s.refused, 0.15, 8);
    some(s.silent, 0.15, 8);
    if (chance(0.12)) s.dark[pick(1, 8)] = pick(1000, 60000);
    s.batches.clear();
    int lines = 0;
    for (int n = pick(1, 3); n > 0; --n) {
        s.batches.push_back(pick(1, 4));
        lines += s.batches.back();
    }
    // Runs beyond one per batch come from kills and doubts; events go to the
    // first few runs of each batch.
    const int runs = static_cast<int>(s.batches.size()) + 4;
    const int runLengthMs = lines * 4 * (s.baseMs + 2 * kInputWaitMs) + s.printMs * lines;
    for (int run = 1; run <= runs; ++run) {
        if (run > 1 && chance(0.7)) s.gapMs[run] = pick(0, 3000);
        if (chance(0.18)) s.killMs[run] = pick(0, std::max(1, runLengthMs));
        if (run > 1 && chance(0.18)) s.memory[run] = "dgcz"[pick(0, 3)];
        if (chance(0.12)) s.otherPort.insert(run);
    }
    // Drawn last, so that what a seed gave before they came stays.
    s.exitOnError = chance(0.15);
    for (int run = 1; run <= runs; ++run) {
        if (chance(0.08)) s.stopMs[run] = pick(0, std::max(1, runLengthMs));
        if (chance(0.15)) s.moveOn.insert(run);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Playing a schedule.

struct Verdict {
    std::string kind;    // empty: every invariant held
    std::string detail;
    bool Failed() const { return !kind.empty(); }
};

struct Tally {
    long long schedules = 0, runs = 0, kills = 0, stops = 0, inDoubt = 0, noEcr = 0, batchesAnswered = 0,
              batchesLeft = 0;
    double longestRunMs = 0;
};

// Where the schedules keep their journals: a folder in memory where there is
// one (the disk's flushes are not what is tested here), else the temp folder.
fs::path ScratchBase() {
    static const fs::path base = [] {
        std::error_code error;
        fs::path root = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::random_device seed;
        fs::path folder;
        do {
            folder = root / ("tillwire-schedules-" + std::to_string(seed()) + "-" + std::to_string(seed()));
        } while (!fs::create_directory(folder, error) && !error);
        if (error) {
            folder = fs::temp_directory_path() / ("tillwire-schedules-" + std::to_string(seed()));
            fs::create_directory(folder);
        }
        return folder;
    }();
    return base;
}

// Made before the folder's name and so gone after it: removes the folder at exit.
struct ScratchFolderCleanup {
    ScratchFolderCleanup() { ScratchBase(); }
    ~ScratchFolderCleanup() {
        std::error_code ignored;
        fs::remove_all(ScratchBase(), ignored);
    }
};

bool ReadFile(const fs::path& path, Bytes& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

void WriteFile(const fs::path& path, const Bytes& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The line records the runs leave each other (one per device).
std::vector<fs::path> RecordFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

#ifndef _WIN32
// The register's port as the system sees it: a pseudo-terminal this process
// holds open, so that the runs keep the line record of its device. The bytes
// go through the model, never through it.
using testing::HeldTerminal;
#endif

Bytes StatusOf(long long value) { return std::to_string(value); }

class SchedulePlay {
public:
    // log, when given, gets a line for each run.
    SchedulePlay(const Schedule& s, Tally* tally, std::string* log) : s_(s), tally_(tally), log_(log) {
        static int playCount = 0;
        folder_ = ScratchBase() / ("s" + std::to_string(++playCount));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "journals");
        fs::create_directories(folder_ / "records");
        ecr_.answerDelayMs = [this](long long select) { return DelayOf(s_, select); };
        ecr_.printMs = s.printMs;
        ecr_.keepWhileClosed = s.keep;
        ecr_.ignoredSelects = s.lost;
        ecr_.corruptAnswers = s.corrupt;
        ecr_.cutAnswers = s.cut;
        ecr_.refusedFrames = s.refused;
        ecr_.silentAfterFrame = s.silent;
        for (const auto& [frame, ms] : s.dark) ecr_.darkAfterFrame[frame] = ms;
    }
    ~SchedulePlay() {
        ClosePort();
        SetSerialPortFactory(nullptr);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    Verdict Play() {
        SetSerialPortFactory([this] { return Borrow(ecr_); });
        Settings = TSettings{};
        Settings.Retry = s_.retry;
        Settings.RetryCmd = s_.retryCmd;
        Settings.Baud = 9600;
        Settings.ExitOnError = s_.exitOnError;
#ifndef _WIN32
        // Two port names, one device: the name itself and a link to it.
        setenv("TILLWIRE_LOCK_DIR", (folder_ / "records").string().c_str(), 1);
        const std::string link = (folder_ / "register").string();
        if (terminal_.Ready() && symlink(terminal_.Path().c_str(), link.c_str()) == 0) {
            Settings.PortDevices[kPortName] = terminal_.Path();
            Settings.PortDevices[kOtherPortName] = link;
        }
#endif
        if (tally_) ++tally_->schedules;
        // The batches in the order the shop runs them; one that is not
        // answered yet goes again, first or after the next one.
        std::deque<size_t> queue;
        for (size_t b = 0; b < s_.batches.size(); ++b) queue.push_back(b);
        std::map<size_t, int> runsOf;
        while (!queue.empty() && !verdict_.Failed()) {
            const size_t b = queue.front();
            queue.pop_front();
            if (RunBatch(b) || verdict_.Failed()) continue;
            if (++runsOf[b] >= kRunsPerBatch) {
                if (tally_) ++tally_->batchesLeft;
            } else if (s_.moveOn.count(run_) && !queue.empty()) {
                queue.insert(queue.begin() + 1, b);
            } else {
                queue.push_front(b);
            }
        }
        if (!verdict_.Failed()) CheckNothingPrintedTwice();
        return verdict_;
    }

private:
#ifdef _WIN32
    // Names that stand for no device: no run keeps a record of them.
    static constexpr char kPortName[] = "SCHEDULE1";
    static constexpr char kOtherPortName[] = "SCHEDULE2";
#else
    static constexpr char kPortName[] = "COM1";
    static constexpr char kOtherPortName[] = "COM2";
#endif

    static Bytes BodyOf(size_t batch, int line) {
        return "F;B" + std::to_string(batch + 1) + "L" + std::to_string(line + 1);
    }

    void Fail(const std::string& kind, const std::string& detail) {
        if (verdict_.Failed()) return;
        std::string printed;
        for (const auto& e : ecr_.executed) printed += " " + e.body.substr(2) + "@" + StatusOf(e.statusBefore);
        verdict_ = {kind, detail + "; the register printed (line@status before):" + printed};
    }

    // One run of batch b (from 0); true once it is answered. The shop's
    // program runs a command file again after any exit but 0.
    bool RunBatch(size_t b) {
        std::vector<Bytes> lines;
        Bytes text;
        for (int line = 0; line < s_.batches[b]; ++line) {
            lines.push_back("F,1,_ __;B" + std::to_string(b + 1) + "L" + std::to_string(line + 1));
            text += lines.back() + "\r\n";
        }
        BatchIdentity batch;
        batch.commandFile = "/shop/batch" + std::to_string(b + 1) + ".inp";
        batch.size = text.size();
        batch.contentHash = ContentHash(text);
        const int code = RunOnce(batch, lines);
        if (verdict_.Failed()) return false;
        if (code == rcOk) {
            CheckNothingPrintedTwice();
            CheckAnswers(b, lines);
            if (tally_) ++tally_->batchesAnswered;
            return true;
        }
        if (tally_) {
            tally_->stops += code == rcStopped;
            tally_->inDoubt += code == rcInDoubt;
            tally_->noEcr += code == rcNoEcr;
        }
        // Killed, stopped, in doubt, no register: run again.
        if (code < 0 || code == rcStopped || code == rcInDoubt || code == rcNoEcr) return false;
        Fail("exit " + std::to_string(code), "run " + std::to_string(run_) + " (batch " + std::to_string(b + 1) +
                                                  ") ended with exit " + std::to_string(code) + ": " + detail_);
        return false;
    }

    // One run of the driver's batch pass; -1 when it was killed.
    int RunOnce(const BatchIdentity& batch, std::vector<Bytes>& lines) {
        ++run_;
        if (tally_) ++tally_->runs;
        const auto gap = s_.gapMs.find(run_);
        ecr_.Pass(gap == s_.gapMs.end() ? 0 : gap->second);
        RecordsOnLinkClock();
        const auto damage = s_.memory.find(run_);
        if (damage != s_.memory.end()) DamageMemory(damage->second);
        Settings.Port = s_.otherPort.count(run_) ? kOtherPortName : kPortName;

        const double start = ecr_.now;
        const auto kill = s_.killMs.find(run_);
        const auto stop = s_.stopMs.find(run_);
        ecr_.NewRun(kill == s_.killMs.end() ? -1 : start + kill->second,
                    start + RunBoundMs(static_cast<int>(lines.size())),
                    stop == s_.stopMs.end() ? -1 : start + stop->second);
        ClearStopRequest();
        ecr_.onStop = [] { RequestStop(15); };
        std::map<fs::path, Bytes> atKill;
        ecr_.onKill = [&] { atKill = Snapshot(); };
        const long long selectsBefore = ecr_.selects;

        int code = rcOk;
        {
            JournalStore store({(folder_ / "journals").string()});
            BatchRun run;
            run.journals = &store;
            run.batch = batch;
            run.beforePortOpens = [&] {
                JournalStore::Result opened = store.Open(kShopSeconds + run_);
                if (opened.code == rcOk) opened = store.Begin(batch);
                run.detail = opened.why;
                return opened.code;
            };
            code = ProcessCommands(lines, &run);
            detail_ = run.detail;
            if (code == rcOk && !ecr_.Killed()) store.Finish();
        }
        ClosePort();
        ClearStopRequest();
        ecr_.onKill = nullptr;
        ecr_.onStop = nullptr;
        const double took = ecr_.now - start;
        if (tally_) tally_->longestRunMs = std::max(tally_->longestRunMs, took);
        if (log_) {
            *log_ += "run " + std::to_string(run_) + " of " + batch.commandFile + " on " + Settings.Port + " at " +
                     std::to_string(static_cast<long long>(start)) + " ms: " +
                     (ecr_.Killed() ? std::string("killed") : "exit " + std::to_string(code)) + " after " +
                     std::to_string(static_cast<long long>(took)) + " ms, " + std::to_string(ecr_.selects - selectsBefore) +
                     " selects\n";
        }
        if (ecr_.Overran()) {
            Fail("run never ends", "run " + std::to_string(run_) + " still going after " +
                                       std::to_string(static_cast<long long>(took)) + " ms");
            return code;
        }
        if (ecr_.Killed()) {
            // Nothing after the kill reached the disk.
            if (tally_) ++tally_->kills;
            Restore(atKill);
            return -1;
        }
        RecordsOffLinkClock(ecr_.selects > selectsBefore);
        return code;
    }

    // Every run ends: the link waits a bounded number of times for each
    // answer, byte and attempt. Far more than any run needs; a run past it
    // would not end.
    double RunBoundMs(int lines) const {
        const double retry = AttemptLimit(s_.retry);
        const double perTransaction = 4 * (2 * retry + 60) * (retry + 3) * kInputWaitMs + 4.0 * s_.LimitMs();
        return (lines + 2) * AttemptLimit(s_.retryCmd) * perTransaction + s_.printMs;
    }

    // The journals and the line records, as a kill leaves them.
    std::map<fs::path, Bytes> Snapshot() const {
        std::map<fs::path, Bytes> files;
        for (const char* folder : {"journals", "records"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder_ / folder, error)) {
                Bytes text;
                if (entry.is_regular_file() && ReadFile(entry.path(), text)) files[entry.path()] = text;
            }
        }
        return files;
    }

    void Restore(const std::map<fs::path, Bytes>& files) const {
        for (const char* folder : {"journals", "records"}) {
            std::error_code error;
            std::vector<fs::path> there;
            for (const auto& entry : fs::directory_iterator(folder_ / folder, error)) there.push_back(entry.path());
            for (const fs::path& path : there) fs::remove(path, error);
        }
        for (const auto& [path, text] : files) WriteFile(path, text);
    }

    // A line record holds times by the link's own clock (the system's
    // steady clock); here time is the register's. Before each run the times
    // of a record the last run closed are written as the link's clock reads
    // them, and after it read back on the register's clock. The link's clock
    // barely moves during a run while the register's runs on, so a wait the
    // link ends by its clock ends late, never early; and a time still to come
    // is written a second later than it is, so that the few milliseconds the
    // computer takes before the run reads it never make it pass.
    struct RecordTimes {
        double writtenAt = 0;
        double quietFromAt = 0;   // 0: none
        int64_t quietFromMs = 0;  // as written for the run
        Bytes text;               // as last written or read
    };
    static constexpr int64_t kStillToComeSlackMs = 1000;

    void RecordsOnLinkClock() {
        const int64_t linkNow = LinkClockMs();
        for (const fs::path& path : RecordFiles(folder_ / "records")) {
            const auto known = times_.find(path);
            Bytes text;
            LineRecord record;
            if (known == times_.end() || !ReadFile(path, text) || text != known->second.text ||
                ParseLineRecord(text, record) != RecordRead::Intact || record.state != LineRecord::State::Closed) {
                continue;
            }
            RecordTimes& times = known->second;
            const auto ago = [&](double at) { return static_cast<int64_t>(std::ceil(ecr_.now - at)); };
            record.writtenMs = std::max<int64_t>(1, linkNow - ago(times.writtenAt));
            if (record.owed.quietFromMs != 0) {
                const int64_t ahead = -ago(times.quietFromAt);
                record.owed.quietFromMs =
                    ahead > 0 ? linkNow + ahead + kStillToComeSlackMs : std::max<int64_t>(1, linkNow + ahead);
            }
            times.quietFromMs = record.owed.quietFromMs;
            times.text = record.Text();
            WriteFile(path, times.text);
        }
    }

    // selected: the run sent a select.
    void RecordsOffLinkClock(bool selected) {
        for (const fs::path& path : RecordFiles(folder_ / "records")) {
            Bytes text;
            LineRecord record;
            if (!ReadFile(path, text) || ParseLineRecord(text, record) != RecordRead::Intact) continue;
            const auto known = times_.find(path);
            if (known != times_.end() && known->second.text == text) continue;  // left as it was
            RecordTimes times;
            times.text = text;
            times.writtenAt = ecr_.releasedAt;
            const int64_t quietFrom = record.owed.quietFromMs;
            if (quietFrom == 0) {
                times.quietFromAt = 0;
            } else if (known != times_.end() && quietFrom == known->second.quietFromMs) {
                // Handed on from the run before, whose answers this run never
                // read away: the later of that time and the one its own last
                // select needs (the link's rule: the longest an answer may
                // take, or the delay seen if longer, and two waits).
                times.quietFromAt = known->second.quietFromAt;
                if (selected) {
                    const int quietProof =
                        std::max(LongestAnswerDelayMs(), record.owed.answerDelayMs) + 2 * kInputWaitMs;
                    times.quietFromAt = std::max(times.quietFromAt, ecr_.lastSelectAt + quietProof);
                }
            } else {
                // Counted from the last select by whole waits of the link;
                // the real milliseconds between the register's note of the
                // select and the link's are dropped.
                const int64_t after = quietFrom - ecr_.lastSelectLinkMs;
                times.quietFromAt = ecr_.lastSelectAt + static_cast<double>(after - after % kInputWaitMs);
            }
            times_[path] = times;
        }
    }

    // What the runs left each other about the line, spoilt between two runs.
    void DamageMemory(char how) {
        for (const fs::path& path : RecordFiles(folder_ / "records")) {
            Bytes text;
            ReadFile(path, text);
            switch (how) {
            case 'd':
                fs::remove(path);
                break;
            case 'g':
                WriteFile(path, Bytes(kGarbage, sizeof kGarbage - 1));
                break;
            case 'c':
                WriteFile(path, text.substr(0, text.size() / 2));
                break;
            default: {  // 'z': the count of owed answers made 0 by hand
                const size_t owed = text.find("\nowed ");
                const size_t end = owed == Bytes::npos ? owed : text.find('\n', owed + 1);
                if (end != Bytes::npos) WriteFile(path, text.substr(0, owed) + "\nowed 0" + text.substr(end));
            }
            }
            times_.erase(path);
        }
    }

    std::string Where(size_t batch, int line) const {
        return "batch " + std::to_string(batch + 1) + " line " + std::to_string(line + 1);
    }

    std::vector<long long> ExecutionsOf(const Bytes& body) const {
        std::vector<long long> before;
        for (const auto& e : ecr_.executed) {
            if (e.body == body) before.push_back(e.statusBefore);
        }
        return before;
    }

    // The answer of a batch that ended with exit 0, against the register.
    void CheckAnswers(size_t b, const std::vector<Bytes>& lines) {
        bool erSeen = false;
        for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
            const Bytes& line = lines[static_cast<size_t>(i)];
            const std::vector<long long> executions = ExecutionsOf(BodyOf(b, i));
            const size_t space = line.find(' ', 4);
            if (line.find("_ __") != Bytes::npos || space == Bytes::npos || line.size() < space + 3) {
                // With ExitOnError the lines after an Er line stay as they were.
                if (s_.exitOnError && erSeen && line.find("_ __") != Bytes::npos) {
                    if (!executions.empty()) Fail("printed and left unanswered", Where(b, i) + ": \"" + line + "\"");
                    continue;
                }
                Fail("line not answered", Where(b, i) + " left as \"" + line + "\" by a run that ended with exit 0");
                return;
            }
            erSeen = erSeen || line.compare(space + 1, 2, "Er") == 0;
            const Bytes status = line.substr(4, space - 4);
            const Bytes verdict = line.substr(space + 1, 2);
            const std::string printed = " (printed " + std::to_string(executions.size()) + " times)";
            if (verdict == "Er" && !executions.empty()) {
                Fail("Er for a printed line", Where(b, i) + " answered \"" + line + "\"" + printed);
            } else if (verdict == "Ok" && executions.empty()) {
                Fail("Ok for a line never printed", Where(b, i) + " answered \"" + line + "\"");
            } else if (verdict == "Ok" && status != StatusOf(executions.front())) {
                Fail("Ok with a wrong status value", Where(b, i) + " answered \"" + line +
                                                         "\", the status value before it printed was " +
                                                         StatusOf(executions.front()));
            }
        }
    }

    void CheckNothingPrintedTwice() {
        for (size_t b = 0; b < s_.batches.size(); ++b) {
            std::string counts;
            bool twice = false;
            for (int i = 0; i < s_.batches[b]; ++i) {
                const size_t n = ExecutionsOf(BodyOf(b, i)).size();
                counts += (i ? "," : "") + std::to_string(n);
                twice = twice || n > 1;
            }
            if (twice) {
                Fail("printed twice", "batch " + std::to_string(b + 1) + " printed [" + counts + "] times");
                return;
            }
        }
    }

    const Schedule& s_;
    Tally* tally_;
    std::string* log_;
    ScheduleEcr ecr_;
    fs::path folder_;
    int run_ = 0;
    std::string detail_;
    Verdict verdict_;
    std::map<fs::path, RecordTimes> times_;  // by record file
#ifndef _WIN32
    HeldTerminal terminal_;
#endif
};

Verdict Play(const Schedule& s, Tally* tally = nullptr, std::string* log = nullptr) {
    return SchedulePlay(s, tally, log).Play();
}

// ---------------------------------------------------------------------------
// Shrinking: fewer batches, lines, runs and faults, smaller delays, while the
// same kind of failure stays.

std::vector<Schedule> Smaller(const Schedule& s) {
    std::vector<Schedule> out;
    const auto with = [&](auto change) {
        Schedule c = s;
        change(c);
        out.push_back(c);
    };
    // A smaller Retry first: every wait of the link gets shorter, and so
    // does each try after it.
    const int retries[] = {20, 30, 40};
    for (int retry : retries) {
        if (retry < s.retry) with([retry](Schedule& c) { c.retry = retry; });
    }
    for (size_t b = 0; b < s.batches.size() && s.batches.size() > 1; ++b) {
        with([b](Schedule& c) { c.batches.erase(c.batches.begin() + static_cast<std::ptrdiff_t>(b)); });
    }
    for (size_t b = 0; b < s.batches.size(); ++b) {
        if (s.batches[b] > 1) with([b](Schedule& c) { --c.batches[b]; });
    }
    const auto dropEach = [&](auto member) {
        for (const auto& item : s.*member) {
            with([&](Schedule& c) { (c.*member).erase(item); });
        }
    };
    const auto dropEachKey = [&](auto member) {
        for (const auto& item : s.*member) {
            with([&](Schedule& c) { (c.*member).erase(item.first); });
        }
    };
    dropEachKey(&Schedule::killMs);
    dropEachKey(&Schedule::stopMs);
    dropEachKey(&Schedule::memory);
    dropEach(&Schedule::otherPort);
    dropEach(&Schedule::moveOn);
    dropEach(&Schedule::lost);
    dropEach(&Schedule::corrupt);
    dropEach(&Schedule::cut);
    dropEach(&Schedule::refused);
    dropEach(&Schedule::silent);
    dropEachKey(&Schedule::dark);
    dropEachKey(&Schedule::outliers);
    dropEachKey(&Schedule::gapMs);
    if (s.keep) with([](Schedule& c) { c.keep = false; });
    if (s.exitOnError) with([](Schedule& c) { c.exitOnError = false; });
    if (s.shape != 'c') with([](Schedule& c) { c.shape = 'c'; c.stepMs = 0; });
    if (s.retryCmd > 1) with([](Schedule& c) { --c.retryCmd; });
    // Numbers: towards 0, halving, then a step at a time (so that the
    // printed values stay round where they can).
    const auto smallerNumber = [&](int value, auto set) {
        if (value <= 0) return;
        with([&](Schedule& c) { set(c, 0); });
        if (value > 1) with([&](Schedule& c) { set(c, value / 2); });
        if (value > 100) with([&](Schedule& c) { set(c, value / 100 * 100 == value ? value - 100 : value / 100 * 100); });
        if (value > 10) with([&](Schedule& c) { set(c, value / 10 * 10 == value ? value - 10 : value / 10 * 10); });
    };
    smallerNumber(s.baseMs, [](Schedule& c, int v) { c.baseMs = v; });
    smallerNumber(s.stepMs, [](Schedule& c, int v) { c.stepMs = v; });
    smallerNumber(s.printMs, [](Schedule& c, int v) { c.printMs = v; });
    for (const auto& [key, value] : s.outliers) {
        smallerNumber(value, [key = key](Schedule& c, int v) { c.outliers[key] = v; });
    }
    for (const auto& [key, value] : s.dark) {
        smallerNumber(value, [key = key](Schedule& c, int v) { c.dark[key] = v; });
    }
    for (const auto& [key, value] : s.gapMs) {
        smallerNumber(value, [key = key](Schedule& c, int v) { c.gapMs[key] = v; });
    }
    for (const auto& [key, value] : s.killMs) {
        smallerNumber(value, [key = key](Schedule& c, int v) { c.killMs[key] = v; });
    }
    for (const auto& [key, value] : s.stopMs) {
        smallerNumber(value, [key = key](Schedule& c, int v) { c.stopMs[key] = v; });
    }
    // Earlier selects and frames for the faults.
    const auto earlier = [&](auto member) {
        for (long long item : s.*member) {
            if (item > 1 && !(s.*member).count(item - 1)) {
                with([&](Schedule& c) {
                    (c.*member).erase(item);
                    (c.*member).insert(item - 1);
                });
            }
        }
    };
    earlier(&Schedule::lost);
    earlier(&Schedule::corrupt);
    earlier(&Schedule::cut);
    earlier(&Schedule::refused);
    earlier(&Schedule::silent);
    return out;
}

// What a shrunk schedule still needs to fail: its kinds of fault, not their
// numbers. Two failures with the same are taken for one.
std::string Ingredients(const Schedule& s) {
    std::string text;
    const auto add = [&](bool present, const char* name) {
        if (present) text += std::string(text.empty() ? "" : "+") + name;
    };
    add(s.shape != 'c', "changing delays");
    add(!s.outliers.empty(), "outlier");
    add(s.printMs > 0, "print");
    add(s.keep, "kept while closed");
    add(!s.lost.empty(), "lost");
    add(!s.corrupt.empty(), "corrupt");
    add(!s.cut.empty(), "cut");
    add(!s.refused.empty(), "refused");
    add(!s.silent.empty(), "silent");
    add(!s.dark.empty(), "dark");
    add(!s.killMs.empty(), "kill");
    add(!s.stopMs.empty(), "stop");
    add(s.exitOnError, "ExitOnError");
    add(!s.memory.empty(), "memory damaged");
    add(!s.otherPort.empty(), "second port name");
    add(!s.moveOn.empty(), "next batch first");
    add(s.batches.size() > 1, "batches");
    return text.empty() ? "late answers alone" : text;
}

Schedule Shrink(Schedule s, const std::string& kind) {
    for (int tries = 0; tries < 4000;) {
        bool smaller = false;
        for (const Schedule& candidate : Smaller(s)) {
            ++tries;
            if (Play(candidate).kind == kind) {
                s = candidate;
                smaller = true;
                break;
            }
        }
        if (!smaller) break;
    }
    return s;
}

// ---------------------------------------------------------------------------

long long EnvNumber(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

std::string TallyText(const Tally& t) {
    std::ostringstream text;
    text << t.schedules << " schedules, " << t.runs << " runs (" << t.kills << " killed, " << t.stops
         << " stopped, " << t.inDoubt
         << " in doubt, " << t.noEcr << " without the register), " << t.batchesAnswered << " batches answered, "
         << t.batchesLeft << " given up after " << kRunsPerBatch << " runs; longest run "
         << static_cast<long long>(t.longestRunMs / 1000) << " s of register time";
    return text.str();
}

ScratchFolderCleanup cleanup;

// Schedules that once failed, shrunk, each with what it showed. The first
// ones were found on the link that took a status answer for fresh when an
// answer owed to an earlier select could still come (they printed lines
// twice, answered "Er" for printed lines and "Ok" for lines never printed);
// the last ones on the batch pass's journal: a line's record written ahead
// with the status of before the line settled last (a run killed before the
// next frame left that line, never printed, to be answered Ok), or left open
// when no frame of it went out after all (its status answer broken or cut:
// the next line's print read as its own, or two lines open read as damage).
struct KnownSchedule {
    const char* what;
    const char* schedule;
    // Still failing, and why: such a schedule is expected to fail (and the
    // generated schedules failing just like it are told, not failed) until
    // the fault is mended; then this mark must go.
    const char* open = nullptr;
    uint64_t seed = 0;  // the generated schedule it was shrunk from (0: made by hand)
};

const KnownSchedule kKnownSchedules[] = {
    {"the line's memory deleted between two runs of a register 200 ms late: a line printed twice",
     "retry=20 cmd=5 delay=c200 batches=1,1 mem=2:d"},
    {"every answer 200 ms late but the second, 1000 ms: a line printed twice, Ok with the wrong status",
     "retry=20 cmd=5 delay=c200 batches=3 out=2:1000"},
    {"one answer far later than the others: Er for a printed line", "retry=40 cmd=1 delay=c960 batches=1 out=28:1810"},
    {"one answer far later than the others: a line printed twice", "retry=40 cmd=2 delay=c810 batches=1 out=11:1680"},
    {"an outlier among answers 130 ms late: Er for a printed line", "retry=20 cmd=1 delay=c130 batches=1,4 out=32:756"},
    {"answers later and later, the next batch after a gap: a line printed twice",
     "retry=40 cmd=2 delay=g900/20 batches=1,1 gap=2:1600"},
    {"answers owed while the register prints come later than any delay seen: a line printed twice",
     "retry=40 cmd=2 delay=g0/60 batches=2,1 print=450 gap=2:1320"},
    {"a run killed while an outlier is owed: a line printed twice",
     "retry=40 cmd=1 delay=c360 batches=2 out=22:1740 kill=1:3560"},
    {"a run killed after an outlier in growing delays: Ok for a line never printed",
     "retry=30 cmd=2 delay=g130/30 batches=2 out=7:1230 kill=1:2920"},
    {"one register under two port names: a line printed twice", "retry=20 cmd=2 delay=c130 batches=1,1,1 port2=3"},
    {"the memory's owed count made 0 after a kill: Er for a printed line",
     "retry=20 cmd=1 delay=c60 batches=1,1,1 kill=1:0 mem=4:z"},
    {"the memory deleted, then a kill: Ok for a line never printed",
     "retry=20 cmd=2 delay=c60 batches=1,3 kill=2:425 mem=2:d"},
    {"a register printing 1.4 s, a kill and the memory deleted: Ok for a line never printed",
     "retry=100 cmd=2 delay=c300 batches=1,2 print=1420 gap=2:280 kill=2:2040 mem=2:d"},
    {"a prompt register dark after a command, a kill: Ok for a line never printed",
     "retry=20 cmd=1 delay=c0 batches=2,2 dark=3:25680 kill=2:25900"},
    {"a prompt register silent after a command, then a kill: Ok for a line never printed",
     "retry=20 cmd=1 delay=c0 batches=2 silent=1 kill=1:27590"},
    {"a broken status answer, then the register dark: exit 6, and the next run finds the journal damaged (exit 7)",
     "retry=20 cmd=1 delay=c0 batches=2 corrupt=2 dark=1:5590"},
    {"a cut status answer, then a stop after the next line printed: Ok for the line never printed",
     "retry=30 cmd=1 delay=c0 batches=3 cut=2 stop=1:3020"},
    {"a broken status answer, a kill and a stop: Ok for a line never printed",
     "retry=20 cmd=1 delay=c130 batches=3 corrupt=4 kill=1:0 stop=2:1590"},
    {"a cut status answer, then a kill: the journal reads as damaged (exit 7)",
     "retry=40 cmd=1 delay=c0 batches=3 cut=4 kill=1:4290", nullptr, 18971},
    {"a broken status answer, then the register dark: the journal reads as damaged (exit 7)",
     "retry=20 cmd=1 delay=c200 batches=1,3 corrupt=19 dark=3:5510", nullptr, 12069},
    {"a lost answer after a command, then a kill: Ok for a line never printed",
     "retry=20 cmd=1 delay=c130 batches=2 lost=5 silent=1 kill=1:5930"},
    {"a register 3 s late, dark after a command, then a kill: Ok for a line never printed",
     "retry=100 cmd=3 delay=c3050 batches=2 corrupt=2 dark=1:38060 kill=1:64840"},
};

// The open fault a failure is one of: the same kind, shrunk to the same
// kinds of fault.
const KnownSchedule* OpenFaultLike(const std::string& kind, const Schedule& shrunk) {
    for (const KnownSchedule& known : kKnownSchedules) {
        Schedule s;
        std::string why;
        if (known.open && ParseSchedule(known.schedule, s, why) && Ingredients(s) == Ingredients(shrunk) &&
            Play(s).kind == kind) {
            return &known;
        }
    }
    return nullptr;
}

TEST(LinkSchedules, SchedulesThatFailedOnceNoLonger) {
    for (const KnownSchedule& known : kKnownSchedules) {
        Schedule s;
        std::string why;
        ASSERT_TRUE(ParseSchedule(known.schedule, s, why)) << why;
        ASSERT_EQ(Describe(s), known.schedule) << "written as Describe writes it";
        const Verdict verdict = Play(s);
        if (known.open) {
            EXPECT_TRUE(verdict.Failed()) << known.what << "\n  " << known.schedule
                                          << "\n  passes now: remove its mark of an open fault";
            if (verdict.Failed()) {
                std::cout << "open fault: " << known.what << "\n  " << known.schedule << "\n  " << verdict.kind
                          << ": " << verdict.detail << "\n  (" << known.open << ")\n";
            }
            continue;
        }
        EXPECT_FALSE(verdict.Failed()) << known.what << "\n  " << known.schedule << "\n  " << verdict.kind << ": "
                                       << verdict.detail;
    }
}

// How many generated schedules CI plays (a few seconds, also under the
// sanitizers and under wine); TILLWIRE_SCHEDULES plays more.
#ifdef _WIN32
constexpr long long kCiSchedules = 300;
#else
constexpr long long kCiSchedules = 2000;
#endif

TEST(LinkSchedules, GeneratedSchedulesPrintEveryLineOnce) {
    if (const char* one = std::getenv("TILLWIRE_SCHEDULE")) {
        Schedule s;
        std::string why;
        ASSERT_TRUE(ParseSchedule(one, s, why)) << why;
        if (const char* trace = std::getenv("TILLWIRE_SCHEDULE_TRACE")) TraceStart(trace);
        Tally tally;
        std::string log;
        const Verdict verdict = Play(s, &tally, &log);
        TraceStop();
        std::cout << log;
        EXPECT_FALSE(verdict.Failed()) << verdict.kind << ": " << verdict.detail << "\n  schedule: " << Describe(s);
        std::cout << TallyText(tally) << "\n";
        return;
    }
    const long long count = EnvNumber("TILLWIRE_SCHEDULES", kCiSchedules);
    const auto firstSeed = static_cast<uint64_t>(EnvNumber("TILLWIRE_SCHEDULE_SEED", 1));
    const auto started = std::chrono::steady_clock::now();
    Tally tally;
    // The first failing seeds of each kind, and how many failed so.
    std::map<std::string, std::pair<std::vector<uint64_t>, long long>> failures;
    constexpr size_t kShrunkPerKind = 6;
    for (long long i = 0; i < count; ++i) {
        const uint64_t seed = firstSeed + static_cast<uint64_t>(i);
        const Verdict verdict = Play(Generate(seed), &tally);
        const auto open = std::find_if(std::begin(kKnownSchedules), std::end(kKnownSchedules),
                                       [seed](const KnownSchedule& k) { return k.open && k.seed == seed; });
        if (open != std::end(kKnownSchedules)) {
            // The seed an open fault's schedule was shrunk from: told, and
            // once it passes, its mark must go.
            if (verdict.Failed()) {
                std::cout << "open fault, seed " << seed << " (" << open->schedule << "): " << verdict.kind << "\n";
            } else {
                ADD_FAILURE() << "seed " << seed << " passes now: " << open->what << " may be mended; remove its mark";
            }
            continue;
        }
        if (!verdict.Failed()) continue;
        auto& [seeds, how_many] = failures[verdict.kind];
        if (seeds.size() < kShrunkPerKind) seeds.push_back(seed);
        ++how_many;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << TallyText(tally) << "; " << seconds << " s\n";
    for (const auto& [kind, seen] : failures) {
        // Shrunk alike, the same failure: each is told once.
        std::set<std::string> told;
        for (uint64_t seed : seen.first) {
            const Schedule original = Generate(seed);
            const Schedule shrunk = Shrink(original, kind);
            if (!told.insert(Ingredients(shrunk)).second) continue;
            // A schedule replays alike: time is the register's alone.
            std::string replays;
            for (int again = 0; again < 3; ++again) {
                const Verdict replay = Play(shrunk);
                if (replay.kind != kind) replays = "\n  (a replay of the shrunk schedule gave \"" + replay.kind + "\")";
            }
            std::ostringstream told_text;
            told_text << kind << " (" << seen.second << " of " << count << " schedules), with " << Ingredients(shrunk)
                      << "; seed " << seed << "\n  generated: " << Describe(original) << "\n  shrunk:    "
                      << Describe(shrunk) << "\n  " << Play(shrunk).detail << replays;
            if (const KnownSchedule* open = OpenFaultLike(kind, shrunk)) {
                std::cout << "open fault (" << open->schedule << "): " << told_text.str() << "\n";
            } else {
                ADD_FAILURE() << told_text.str();
            }
        }
    }
}

// A schedule written down is the whole story: played again, every run ends
// alike (its exit, its register time, its selects), whatever the computer's
// clock did meanwhile.
TEST(LinkSchedules, ASchedulePlayedAgainEndsAlike) {
    for (uint64_t seed = 900001; seed <= 900000 + kCiSchedules / 15; ++seed) {
        const Schedule s = Generate(seed);
        std::string first, second;
        Play(s, nullptr, &first);
        Play(s, nullptr, &second);
        ASSERT_EQ(first, second) << "seed " << seed << ": " << Describe(s);
    }
}

}  // namespace
}  // namespace tillwire
