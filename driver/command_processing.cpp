// The ECR work of one driver run: every non-blank line that starts with an
// input letter becomes one ECR command, and the line is rewritten in place
// with the fiscal series, the status value and "Ok" or "Er".
#include "command_processing.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config_review.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "link_timing.h"
#include "register_silence.h"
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
        store_ = run ? run->journals : nullptr;
    }

    int Run() {
        // The first line also names the ECR the whole run talks to.
        std::string_view line;
        if (!lines_.Next(line)) return rcCannotLoad;
        const std::optional<int32_t> ecrAddress = ParseWholeNumber(CommandLineFieldsOf(line).address);
        if (!ecrAddress) return rcCannotLoad;
        address_ = *ecrAddress;
        if (run_ && run_->beforePortOpens) {
            const int code = run_->beforePortOpens();
            if (code != rcOk) return code;
        }
        if (StopRequested()) return rcStopped;

        if (!OpenPort()) {
            if (run_ && EcrLink) run_->detail = EcrLink->OpenFailureDetail();
            ClosePort();
            return rcCannotOpenPort;
        }
        // Earlier runs may have left answers to their selects on their way
        // (a late ECR keeps answering after the port was closed): no status
        // value counts until they are read away.
        if (store_) {
            const JournalStore::Result taken = store_->TakeOverLine(Settings.Port);
            if (taken.code != rcOk) {
                run_->detail = taken.why;
                LetGoOfPort();
                return taken.code;
            }
        }
        Bytes openingStatus;
        if (!OpenExchange(address_, series_, &openingStatus)) {
            if (run_) {
                run_->detail = WithRetryNote("no answer from the ECR at address " + std::to_string(address_) +
                                                 " on " + Settings.Port + DeviceNote(),
                                             Settings.Retry, Settings.Baud);
            }
            LetGoOfPort();
            return rcNoEcr;
        }
        expectedStatus_ = openingStatus;
        if (store_) {
            const JournalStore::Result settled = store_->Settle(address_, series_, openingStatus);
            if (settled.code != rcOk) {
                run_->detail = settled.why;
                LetGoOfPort();
                return settled.code;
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
            if (pending_) {
                // Never past a line the ECR may have executed without saying
                // so: the next run settles it by the status value first.
                code = StopRequested() ? rcStopped : rcInDoubt;
                if (run_) run_->inDoubtLine = pending_->index + 1;
                break;
            }
            if (store_ && store_->Failed()) {
                code = rcCannotSave;
                break;
            }
            more = lines_.NextNonBlank(line, index);
        }
        if (store_) {
            store_->FlushAll();
            if (store_->Failed() && code != rcOk && code != rcInDoubt) {
                code = rcCannotSave;
                run_->detail = store_->Failure();
            }
        }
        if (run_) run_->stoppedAfterLine = lastTreated_;
        LetGoOfPort();
        return code;
    }

private:
    // Closes the port, and tells the runs after this one what the line may
    // still hold: answers owed to our selects keep coming after the close.
    void LetGoOfPort() {
        // Recorded while the port is still ours: once it is closed, the
        // next run may already have taken the line over.
        if (store_) store_->LetGoOfLine(AnswersStillOwed());
        ClosePort();
    }

    // A line whose command went out without the driver learning whether the
    // ECR executed it.
    struct Pending {
        size_t index;
        Bytes statusBefore;
        Bytes lineAsRead;
    };

    // The next status value read after an unconfirmed command tells whether
    // the ECR executed it: nothing else was sent in between.
    void ResolvePendingWith(const Bytes& statusValue) {
        if (!pending_) return;
        const Pending p = *pending_;
        pending_.reset();
        // The status the next line finds: its record goes ahead with it.
        expectedStatus_ = statusValue;
        const bool executed = statusValue != p.statusBefore;
        if (TraceOn()) {
            TraceNote(LineName(p.index) + ": status value " + p.statusBefore + " -> " + statusValue +
                      (executed ? ": it executed, Ok" : ": it did not execute"));
        }
        if (executed) {
            lines_.Answer(p.index, p.lineAsRead, series_, p.statusBefore, true);
            confirmed_.insert(p.index);
        }
        if (store_) store_->Outcome(p.index + 1, executed, p.statusBefore);
    }

    void ResolvePending() {
        Bytes now;
        if (ReadStatusValue(address_, now)) ResolvePendingWith(now);
    }

    void TreatLine(size_t index, std::string_view line) {
        lastTreated_ = index + 1;
        silence_.LineInFlight(index + 1);

        // Done by an earlier run of this batch: answered from the journal.
        const JournalLine* earlier = store_ ? store_->Earlier(index + 1) : nullptr;
        if (earlier && earlier->resolved) {
            AnswerFromJournal(index, line, earlier->ok, earlier->statusValue);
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
        lines_.Answer(index, line, series_, statusValue_, ok);
        if (TraceOn()) TraceNote(LineName(index) + (ok ? ": Ok" : ": Er") + " (from the batch journal)");
        goOn_ = !Settings.ExitOnError || ok;
    }

    // Sends one line's command, trying the whole transaction up to RetryCmd
    // times (at least once). The attempts share what they learnt, so a command
    // the ECR executed is never sent again.
    bool SendLine(size_t index, std::string_view line, char ecrLetter, int address, const Bytes& data) {
        LineAttempts attempts;
        if (store_) {
            // The record carries the status value this attempt really read;
            // it goes to the disk while the acknowledge goes out, and the
            // frame waits until it is there.
            attempts.CommandComing = [this, index](const Bytes& before) {
                return store_->CommandComing(index + 1, before, AnswerDelay());
            };
            attempts.BeforeCommand = [this](const Bytes&) { return store_->CommandLeaving(); };
        }
        // The line's record goes ahead with the status the ECR showed last:
        // its flush runs while the status answer comes in, and the frame
        // waits for the disk only when the ECR shows another value.
        if (store_ && !expectedStatus_.empty()) store_->CommandComing(index + 1, expectedStatus_, AnswerDelay());
        const int calls = AttemptLimit(Settings.RetryCmd);
        bool ok = false;
        for (int call = 1; call <= calls && !ok && !attempts.HeldBack; ++call) {
            // A stop lets the transaction in flight finish, and no more; a
            // port that is gone makes every further attempt pointless.
            if (call > 1 && (StopRequested() || (EcrLink && EcrLink->Lost()))) break;
            ok = RunCommand(ecrLetter, address, data, statusValue_, &attempts);
        }
        // What the register showed last is what the next line finds (a line in
        // doubt is settled by a status query first, which tells it anew). The
        // run's status value is not: after a line confirmed, it holds the
        // status from before that line.
        if (!attempts.StatusLastRead.empty()) expectedStatus_ = attempts.StatusLastRead;
        if (attempts.Unconfirmed) {
            pending_ = Pending{index, attempts.StatusBeforeCommand, Bytes(line)};
            return false;
        }
        if (store_ && attempts.CommandSent) store_->Outcome(index + 1, ok, statusValue_);
        if (store_ && !attempts.CommandSent && !attempts.HeldBack) store_->CommandNotSent(index + 1);
        return ok;
    }

    int AnswerDelay() const { return EcrLink ? EcrLink->Line.answerDelayMs : 0; }

    // " (/dev/ttyUSB0)" where a port name stands for a device path (POSIX).
    static std::string DeviceNote() {
#ifdef _WIN32
        return std::string();
#else
        const std::string device = PortDevicePath(Settings.Port);
        return device == Settings.Port ? std::string() : " (" + device + ")";
#endif
    }

    CommandLines& lines_;
    BatchRun* run_;
    // A register that stops answering is said while the link still retries.
    SilenceReport silence_;
    JournalStore* store_ = nullptr;
    int address_ = 0;
    Bytes series_;
    // Carried from line to line: a line that sends nothing shows the status
    // value of the last status answer read.
    Bytes statusValue_;
    // The status the ECR showed last (after the last command, else in the
    // last status answer): what the next line expects to find.
    Bytes expectedStatus_;
    std::optional<Pending> pending_;
    std::set<size_t> confirmed_;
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
