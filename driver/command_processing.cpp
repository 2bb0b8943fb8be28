// The ECR work of one driver run: every non-blank line that starts with an
// input letter becomes one ECR command, and the line is rewritten in place
// with the fiscal series, the status value and "Ok" or "Er".
#include "command_processing.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ecr_exchange.h"
#include "ecr_link.h"
#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire {

namespace {

// Fields of a command line: command field "," address "," reference ";" data.
struct CommandLine {
    Bytes address;
    Bytes data;
};

// TakeToken on a view: the text before the first delimiter, cut off the
// front of rest with the delimiter; all of rest when there is none.
std::string_view TakeField(std::string_view& rest, char delimiter) {
    const size_t at = rest.find(delimiter);
    const std::string_view field = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return field;
}

CommandLine CommandLineFieldsOf(std::string_view line) {
    CommandLine parts;
    TakeField(line, ',');  // the command field: only its first byte counts
    parts.address = Bytes(TakeField(line, ','));
    TakeField(line, ';');  // the reference field never reaches the ECR
    parts.data = Bytes(line);
    return parts;
}

// The first three ";" fields of a command's data; a rebuilt data text always
// writes both separators, also where the data had fewer.
struct DataFields {
    Bytes d1, d2, rest;
    explicit DataFields(Bytes data) {
        d1 = TakeToken(data, ';');
        d2 = TakeToken(data, ';');
        rest = data;
    }
    Bytes Joined() const { return d1 + ';' + d2 + ';' + rest; }
};

Bytes WithoutDecimals(const Bytes& number) { return number.substr(0, number.find('.')); }

bool IsInputLetter(char c) {
    switch (c) {
    case 'C': case 'F': case 'H': case 'I': case 'P': case 'S': case 'T':
        return true;
    default:
        return false;
    }
}

// The ECR command for an input letter and the data it is sent with; false
// for a letter that is not a command.
bool EcrCommandFor(char inputLetter, const Bytes& data, char& ecrLetter, Bytes& ecrData) {
    const bool cutDecimals = Settings.WorkWithDecimals == 0;
    switch (inputLetter) {
    case 'C':
    case 'F':
    case 'H':
        ecrLetter = inputLetter;
        ecrData = data;
        return true;
    case 'P':
        ecrLetter = 'X';
        ecrData = data;
        return true;
    case 'I': {
        DataFields fields(data);
        if (fields.d2.size() == 3) fields.d2 += '0';
        ecrLetter = 'I';
        ecrData = fields.Joined();
        return true;
    }
    case 'S': {
        ecrLetter = 'L';
        ecrData = data;
        if (cutDecimals) {
            DataFields fields(data);
            fields.d2 = WithoutDecimals(fields.d2);
            ecrData = fields.Joined();
        }
        ecrData.insert(0, 1, ';');
        return true;
    }
    case 'T': {
        ecrLetter = 'E';
        DataFields fields(data);
        if (fields.d1.empty()) {
            // Without a first field the data goes as the rest of it, uncut.
            ecrData = data;
            TakeToken(ecrData, ';');
        } else {
            if (cutDecimals) fields.d2 = WithoutDecimals(fields.d2);
            ecrData = fields.Joined();
        }
        return true;
    }
    default:
        return false;
    }
}

// Nothing left after the bytes 0 to 32 are taken off both ends.
bool IsBlank(std::string_view line) {
    for (char c : line) {
        if (static_cast<uint8_t>(c) > 32) return false;
    }
    return true;
}

std::string LineName(size_t index) { return "line " + std::to_string(index + 1); }

// One run over the lines, with what it carries from line to line.
class CommandPass {
public:
    CommandPass(CommandLines& lines, BatchRun* run) : lines_(lines), run_(run) {
        journal_ = run ? run->journal : nullptr;
    }

    int Run() {
        // The first line also names the ECR the whole run talks to.
        std::string_view line;
        if (!lines_.Next(line)) return rcCannotLoad;
        const std::optional<int32_t> ecrAddress = ParseWholeNumber(CommandLineFieldsOf(line).address);
        if (!ecrAddress) return rcCannotLoad;
        address_ = *ecrAddress;
        if (run_ && run_->beforePortOpens && !run_->beforePortOpens()) return rcCannotSave;
        if (StopRequested()) return rcStopped;

        if (!OpenPort()) {
            ClosePort();
            return rcCannotOpenPort;
        }
        if (journal_) {
            journal_->Load();
            // An interrupted run may have left answers to its selects on
            // their way: let them arrive before anything is asked.
            if (journal_->LeftBehind()) ExpectForeignAnswers(journal_->LeftBehindAnswerDelayMs());
        }
        Bytes openingStatus;
        if (!OpenExchange(address_, series_, &openingStatus)) {
            ClosePort();
            return rcNoEcr;
        }
        knownStatus_ = openingStatus;
        if (journal_) {
            run_->batch.address = address_;
            run_->batch.series = series_;
            journal_->Begin(run_->batch);
            if (!ResolveLineInDoubt()) {
                ClosePort();
                return rcNoEcr;
            }
        }

        int code = rcOk;
        // Blank lines are never changed and passed over in one go; once the
        // run may not go on, the remaining lines stay as they were.
        size_t index = 0;
        bool more = !IsBlank(line) || lines_.NextNonBlank(line, index);
        while (more && goOn_) {
            if (StopRequested()) {
                code = rcStopped;
                break;
            }
            TreatLine(index, line);
            more = lines_.NextNonBlank(line, index);
        }
        if (code == rcOk && pending_) {
            // A stop leaves the line in doubt to the journal and the next run.
            if (StopRequested()) {
                code = rcStopped;
            } else {
                ResolvePending();
            }
        }
        if (journal_) journal_->FlushAll();
        if (run_) run_->stoppedAfterLine = lastTreated_;
        ClosePort();
        return code;
    }

private:
    // A line whose command went out without the driver learning whether the
    // ECR executed it.
    struct Pending {
        size_t index;
        Bytes statusBefore;
        Bytes lineAsRead;
    };

    // A journal left by an interrupted run of this batch may end with a line
    // whose command may have reached the ECR. The ECR's status value decides
    // before anything else is sent: moved since the record, it executed; not
    // moved, the line is sent again. False when the ECR does not tell.
    bool ResolveLineInDoubt() {
        const std::optional<size_t> doubt = journal_->InDoubt();
        if (!doubt) return true;
        const JournalLine* record = journal_->Earlier(*doubt);
        // The line was settled before the opening exchange: the next status
        // answer is the ECR's status now.
        Bytes now;
        if (!ReadStatusValue(address_, now)) {
            TraceNote(LineName(*doubt - 1) + " of the journal is in doubt and the ECR does not answer");
            return false;
        }
        knownStatus_ = now;
        const bool executed = now != record->statusBefore;
        TraceNote(LineName(*doubt - 1) + " of the journal: status value " + record->statusBefore + " -> " + now +
                  (executed ? ": executed" : ": not executed, sent again"));
        if (executed) {
            resolvedFromDoubt_ = *doubt;
            journal_->Outcome(*doubt, true, record->statusBefore);
        }
        return true;
    }

    // The next status value read after an unconfirmed command tells whether
    // the ECR executed it: nothing else was sent in between.
    void ResolvePendingWith(const Bytes& statusValue) {
        if (!pending_) return;
        const Pending p = *pending_;
        pending_.reset();
        const bool executed = statusValue != p.statusBefore;
        if (TraceOn()) {
            TraceNote(LineName(p.index) + ": status value " + p.statusBefore + " -> " + statusValue +
                      (executed ? ": it executed, Ok" : ": it did not execute"));
        }
        if (executed) {
            lines_.Answer(p.index, p.lineAsRead, series_, p.statusBefore, true);
            confirmed_.insert(p.index);
        }
        if (journal_) journal_->Outcome(p.index + 1, executed, p.statusBefore);
    }

    void ResolvePending() {
        Bytes now;
        if (ReadStatusValue(address_, now)) {
            ResolvePendingWith(now);
            knownStatus_ = now;
        }
    }

    void TreatLine(size_t index, std::string_view line) {
        lastTreated_ = index + 1;

        // Done by an interrupted run of this batch: answered from the journal.
        const JournalLine* earlier = journal_ ? journal_->Earlier(index + 1) : nullptr;
        if (earlier && earlier->resolved) {
            AnswerFromJournal(index, line, earlier->ok, earlier->statusValue);
            return;
        }
        if (earlier && resolvedFromDoubt_ == index + 1) {
            AnswerFromJournal(index, line, true, earlier->statusBefore);
            return;
        }

        bool ok = false;
        char ecrLetter = 0;
        Bytes ecrData;
        // Only a line that starts with an input letter is cut into its fields.
        if (IsInputLetter(line.front())) {
            const CommandLine parts = CommandLineFieldsOf(line);
            EcrCommandFor(line.front(), parts.data, ecrLetter, ecrData);
            // A bad address fails its own line only; the lines already sent
            // keep their answers.
            if (const std::optional<int32_t> address = ParseWholeNumber(parts.address)) {
                ok = SendLine(index, line, ecrLetter, *address, ecrData);
            } else if (TraceOn()) {
                TraceNote(LineName(index) + ": address \"" + parts.address + "\" is not a whole number");
            }
        }
        lines_.Answer(index, line, series_, statusValue_, ok);
        if (TraceOn()) TraceNote(LineName(index) + (ok ? ": Ok" : ": Er"));
        if (pending_ && pending_->index == index) {
            // Find out now, while it still decides whether the run goes on.
            ResolvePending();
            ok = confirmed_.count(index) != 0;
        }
        goOn_ = !Settings.ExitOnError || ok;
    }

    void AnswerFromJournal(size_t index, std::string_view line, bool ok, const Bytes& statusValue) {
        statusValue_ = statusValue;
        knownStatus_.reset();  // the ECR has moved on since; the next line reads it
        lines_.Answer(index, line, series_, statusValue_, ok);
        if (TraceOn()) TraceNote(LineName(index) + (ok ? ": Ok" : ": Er") + " (from the batch journal)");
        goOn_ = !Settings.ExitOnError || ok;
    }

    // Sends one line's command, trying the whole transaction up to RetryCmd
    // times (at least once). The attempts share what they learnt, so a command
    // the ECR executed is never sent again.
    bool SendLine(size_t index, std::string_view line, char ecrLetter, int address, const Bytes& data) {
        LineAttempts attempts;
        attempts.OnStatusRead = [this](const Bytes& value) { ResolvePendingWith(value); };
        if (journal_) {
            // Written ahead and flushed while the transaction runs; only a
            // status value other than the one expected costs a flush of its own.
            if (!pending_ && knownStatus_) journal_->PrepareCommand(index + 1, *knownStatus_, AnswerDelay());
            attempts.BeforeCommand = [this, index](const Bytes& before) {
                journal_->CommandLeaving(index + 1, before, AnswerDelay());
            };
        }
        const int calls = AttemptLimit(Settings.RetryCmd);
        bool ok = false;
        for (int call = 1; call <= calls && !ok; ++call) {
            // A stop lets the transaction in flight finish, and no more; a
            // port that is gone makes every further attempt pointless.
            if (call > 1 && (StopRequested() || (EcrLink && EcrLink->Lost()))) break;
            ok = RunCommand(ecrLetter, address, data, statusValue_, &attempts);
        }
        knownStatus_.reset();
        if (attempts.Unconfirmed) {
            pending_ = Pending{index, attempts.StatusBeforeCommand, Bytes(line)};
            return false;
        }
        if (attempts.StatusSeen) knownStatus_ = attempts.LastStatusSeen;
        if (journal_) journal_->Outcome(index + 1, ok, statusValue_);
        return ok;
    }

    int AnswerDelay() const { return EcrLink ? EcrLink->Line.answerDelayMs : 0; }

    CommandLines& lines_;
    BatchRun* run_;
    BatchJournal* journal_ = nullptr;
    int address_ = 0;
    Bytes series_;
    // Carried from line to line: a line that sends nothing shows the status
    // value of the last status answer read.
    Bytes statusValue_;
    // The ECR's status value as last seen on a settled line, when nothing
    // has been sent since that could have moved it.
    std::optional<Bytes> knownStatus_;
    std::optional<Pending> pending_;
    std::set<size_t> confirmed_;
    size_t resolvedFromDoubt_ = 0;
    size_t lastTreated_ = 0;
    bool goOn_ = true;
};

}  // namespace

int ProcessCommands(CommandLines& lines, BatchRun* run) { return CommandPass(lines, run).Run(); }

int ProcessCommands(std::vector<Bytes>& lines, BatchRun* run) {
    LineList list(lines);
    return ProcessCommands(list, run);
}

}  // namespace tillwire
