// ecr-emulator: an ECR on a pseudo-terminal. See HelpText() in options.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "answer_schedule.h"
#include "ecr.h"
#include "file_replace.h"
#include "options.h"
#include "pty_line.h"
#include "receipt.h"
#include "request_parser.h"

using namespace tillwire;

namespace {

// Stamps each line with the seconds since the Log was made, on a monotonic clock so that setting
// the system time cannot make them jump. It does not own the file: Run closes it.
class Log {
public:
    explicit Log(std::FILE* file) : file_(file), startNs_(MonotonicNs()) {}
    void Write(const std::string& text) {
        const double seconds = double(MonotonicNs() - startNs_) / 1e9;
        std::fprintf(file_, "[%10.3f] %s\n", seconds, text.c_str());
        // Flushed line by line, so that a test can follow the log while the emulator runs and an
        // abrupt end loses no earlier line.
        std::fflush(file_);
    }

private:
    std::FILE* file_;
    int64_t startNs_;
};

// Replaces path with a link to target; an existing file that is not a link
// is never overwritten.
bool MakeLink(const std::string& path, const std::string& target, std::string& error) {
    struct stat info {};
    // lstat looks at the link itself, not at what it leads to, so a stale link to a terminal that
    // is gone is still found and replaced. symlink fails on a name that exists, hence the unlink
    // first.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            error = path + " exists and is not a symbolic link";
            return false;
        }
        unlink(path.c_str());
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        error = "cannot make the link " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Removes the link only while it still leads to our terminal: another
// emulator may have taken the name over since.
void RemoveLink(const std::string& path, const std::string& target) {
    char buffer[PATH_MAX];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return;
    if (std::string(buffer, size_t(length)) == target) unlink(path.c_str());
}

// Writes text to path whole: readers never see half a receipt.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
    FileReplacement replacement(path);
    // The steps run in this order and stop at the first failure, so Commit is reached only after
    // the whole text was written.
    if (replacement.Ready() && replacement.Write(text) && replacement.Commit()) return true;
    error = replacement.ErrorText();
    return false;
}

// Mode "wb" empties an existing file, so each run starts a fresh log or journal. On failure the
// result is null and error holds the reason.
std::FILE* OpenOutput(const std::string& path, const char* what, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) error = std::string("cannot write the ") + what + " " + path + ": " + std::strerror(errno);
    return file;
}

// Sets up the files, the terminal and the link, then loops until a stop signal, the idle timeout
// or a vanishing ECR ends it. All three ways lead through the same clean-up and return 0; a failed
// set-up returns 1 before the loop.
int Run(const EmulatorOptions& options) {
    std::string error;
    std::FILE* logFile = stderr;
    std::FILE* journal = nullptr;
    if (!options.logPath.empty() && !(logFile = OpenOutput(options.logPath, "log", error))) {
        std::fprintf(stderr, "ecr-emulator: %s\n", error.c_str());
        return 1;
    }
    Log log(logFile);
    if (!options.journalPath.empty() && !(journal = OpenOutput(options.journalPath, "journal", error))) {
        std::fprintf(stderr, "ecr-emulator: %s\n", error.c_str());
        return 1;
    }
    // Writing an empty receipt now shows at the start whether the path is writable, and clears the
    // receipt of an earlier run.
    if (!options.receiptPath.empty() && !WriteWhole(options.receiptPath, "", error)) {
        std::fprintf(stderr, "ecr-emulator: cannot write the receipt %s: %s\n", options.receiptPath.c_str(),
                     error.c_str());
        return 1;
    }

    InstallStopSignals();
    InstallSwitchOnSignal();
    PtyLine line;
    line.SetBurst(size_t(options.burst));
    if (!line.Open(error) || (!options.linkPath.empty() && !MakeLink(options.linkPath, line.SlavePath(), error))) {
        std::fprintf(stderr, "ecr-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", line.SlavePath().c_str());
    // Standard output to a pipe is buffered in blocks, so without the flush a script waiting for
    // the path would not get it while the emulator runs.
    std::fflush(stdout);
    log.Write("ECR address " + std::to_string(options.address) + ", series \"" + options.series +
              "\", status " + std::to_string(options.status) + " on " + line.SlavePath() +
              (options.linkPath.empty() ? "" : " (link " + options.linkPath + ")"));

    Ecr ecr(options);
    AnswerSchedule schedule(options.lateAnswersMs, options.holdAfterCommandMs);
    ecr.note = [&log](const std::string& text) { log.Write(text); };
    // Runs inside ecr.Handle, before Handle returns. It holds references to locals of Run, which
    // is fine as long as ecr does not outlive them. A receipt that cannot be written is logged and
    // the emulator goes on.
    ecr.onExecuted = [&](const ExecutedCommand& done) {
        if (options.holdAfterCommandMs > 0) {
            schedule.CommandExecuted();
            log.Write("prints after the next answer: the answers after it wait " +
                      std::to_string(options.holdAfterCommandMs) + " ms");
        }
        if (journal) {
            std::fprintf(journal, "%lld\t%s\t%lld -> %lld\n", done.frame, Printable(done.body).c_str(),
                         done.statusBefore, done.statusAfter);
            std::fflush(journal);
        }
        std::string receiptError;
        if (!options.receiptPath.empty() &&
            !WriteWhole(options.receiptPath, RenderReceipt(options.series, ecr.Executed()), receiptError)) {
            log.Write("cannot write the receipt " + options.receiptPath + ": " + receiptError);
        }
    };

    // Lives outside the loop because a request may arrive split over several reads; Feed returns
    // None until one is complete.
    RequestParser parser;
    const int64_t idleNs = int64_t(options.idleTimeoutSeconds * 1e9);
    int64_t lastInputNs = MonotonicNs();
    int32_t speed = 0;
    while (!StopRequested() && !ecr.Vanished()) {
        if (TakeSwitchOnRequest()) {
            log.Write(ecr.Revive() ? "switched on again (SIGUSR1)" : "SIGUSR1 while switched on: nothing to do");
        }
        // -1 means no time limit. The idle timeout and the next queued answer can each set one,
        // and the earlier of the two wins.
        int timeoutMs = -1;
        if (idleNs > 0) {
            const int64_t leftNs = lastInputNs + idleNs - MonotonicNs();
            if (leftNs <= 0) {
                log.Write("no input for " + std::to_string(options.idleTimeoutSeconds) + " s: stopping");
                break;
            }
            timeoutMs = int((leftNs + 999999) / 1000000);
        }
        if (schedule.NextDueNs() >= 0) {
            // Rounded up to whole milliseconds: 1.5 ms left gives 2. Rounding down would wake the
            // loop too early and make it spin with a timeout of 0 until the answer is due. An
            // answer already overdue gives 0.
            const int64_t dueMs = std::max<int64_t>(0, (schedule.NextDueNs() - MonotonicNs() + 999999) / 1000000);
            timeoutMs = timeoutMs < 0 ? int(dueMs) : std::min(timeoutMs, int(dueMs));
        }
        Bytes received;
        const bool gotInput = line.Receive(timeoutMs, received);
        // Due answers go out before the new input is handled, and also when the wait ended without
        // input.
        for (const Bytes& due : schedule.TakeDue(MonotonicNs())) line.Send(due);
        if (!gotInput) continue;
        // Only received bytes restart the idle time; sending a late answer does not. All requests
        // of one read share this time.
        lastInputNs = MonotonicNs();
        for (char byte : received) {
            const Request request = parser.Feed(static_cast<uint8_t>(byte));
            if (request.kind == Request::None) continue;
            const Bytes answer = ecr.Handle(request, lastInputNs / 1000000);
            // The break leaves only the loop over the bytes, dropping the rest of this read; the
            // outer condition then ends the run.
            if (ecr.Vanished()) {
                line.Close();
                log.Write("terminal closed: vanished");
                break;
            }
            // Checked after Handle, since the command just handled may be the one that switched
            // the ECR off.
            if (ecr.Dead() && schedule.Owed() > 0) {
                // A till without power sends nothing it still had to send.
                log.Write("dropping " + std::to_string(schedule.Owed()) + " answers not yet sent");
                schedule.Drop();
            }
            if (answer.empty()) continue;
            // The other side may change the speed at any time, so it is compared at each answer.
            // speed starts at 0, which gets the first real speed logged.
            if (line.LineSpeed() != speed) {
                speed = line.LineSpeed();
                log.Write("line speed " + std::to_string(speed) + " bit/s");
            }
            // When no delay is set, answers bypass the queue. Otherwise all of them must go
            // through it, or a direct one could overtake an answer still waiting.
            if (schedule.Immediate()) {
                line.Send(answer);
            } else {
                schedule.Add(answer, MonotonicNs());
            }
        }
    }
    if (StopRequested()) log.Write("stop signal: stopping");
    if (!options.linkPath.empty()) RemoveLink(options.linkPath, line.SlavePath());
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "summary: sent %llu bytes (%.6f s on the line), received %llu bytes, "
                  "%zu commands executed, %lld refused",
                  static_cast<unsigned long long>(line.SentBytes()), line.SecondsOnLine(),
                  static_cast<unsigned long long>(line.ReceivedBytes()), ecr.Executed().size(),
                  ecr.Refused());
    log.Write(summary);
    if (journal) std::fclose(journal);
    // Standard error was not opened here, so it is left open.
    if (logFile != stderr) std::fclose(logFile);
    return 0;
}

}  // namespace

// Exit status: 0 for the help text, 2 for bad options, otherwise what Run returns, 0 or 1.
int main(int argc, char** argv) {
    EmulatorOptions options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
        case ParseOutcome::Help:
            std::fputs(HelpText(), stdout);
            return 0;
        case ParseOutcome::Error:
            std::fprintf(stderr, "ecr-emulator: %s\nTry 'ecr-emulator --help'.\n", error.c_str());
            return 2;
        case ParseOutcome::Run:
            break;
    }
    return Run(options);
}
