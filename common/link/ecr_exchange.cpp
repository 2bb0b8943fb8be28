// The exchanges with the ECR, built from the frames of the link: opening the
// port, the opening exchange of a run and one command transaction. Every wait
// for the ECR is bounded by Settings.Retry attempts (at least one).
#include "ecr_exchange.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "ecr_link.h"
#include "link_abandon.h"
#include "link_silence.h"
#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "trace.h"

namespace tillwire {

namespace {

int16_t SelectAddress(int address) { return static_cast<int16_t>(address); }

LineState& Line() { return EcrLink->Line; }

// The longest an answer can take under the link's own limits: a select step
// waits Retry times 55 ms for its answer to start, so an ECR whose answers
// start later gets no transaction through at all.
int LongestAnswerMs() { return AttemptLimit() * kInputWaitMs; }

// The ECR answers every select once, in order: each answer starts within
// LongestAnswerMs of its select, or right after the answer before it. A line
// that stays quiet for longer than that, counted from after the last select,
// therefore holds no answer still to come. The margin covers the port's own
// slices of waiting.
// A delay learnt from this ECR beyond that (by a configuration with a larger
// Retry) is waited out too.
int QuietProofMs() { return std::max(LongestAnswerMs(), Line().answerDelayMs) + 2 * kInputWaitMs; }

void NoteInput() { Line().lastInputMs = LinkClockMs(); }

// One wait for input, as every wait of the exchange makes it. One that ends
// without input is told to the silence watch (it only looks: the wait is the
// same with or without an observer).
bool AwaitInput() {
    if (EcrLink->InputReady(kInputWaitMs)) return true;
    LinkSilenceQuiet();
    return false;
}

// What a frame read tells the silence watch: a valid answer is the register
// answering, a failed read one more wait without one.
void NoteFrameRead(bool valid) {
    if (valid) {
        LinkSilenceHeard();
    } else {
        LinkSilenceQuiet();
    }
}

// Reads an answer owed to an earlier select and drops it. Only a whole,
// valid frame pays off an owed answer: a broken one may be part of an answer
// whose rest is still on its way, and counting it would leave the driver one
// answer behind the ECR. True when a valid frame was read.
bool DropStaleAnswer() {
    LineState& line = Line();
    Bytes stale;
    NoteInput();
    const bool whole = ReceiveFrame(stale);
    NoteFrameRead(whole);
    if (whole) {
        if (line.answersOwed > 0) --line.answersOwed;
    } else {
        line.unsettled = true;
    }
    if (TraceOn()) TraceNote("answer to an earlier select dropped");
    return whole;
}

// The rest of a broken answer may still be arriving: purge while input keeps
// coming, at most Retry times. Only on a line that owes nothing: a purge
// could drop whole answers that the count still waits for.
void ClearBrokenAnswer() {
    LineState& line = Line();
    if (!line.unsettled) return;
    line.unsettled = false;
    if (line.answersOwed > 0) return;  // whatever comes is read and counted
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        EcrLink->Purge();
        if (!AwaitInput()) return;
    }
}

// What counting cannot settle: answers owed to selects sent before this run
// had the port (of unknown number, or counted by the run before and due by a
// known time), and answers of this run that may have been lost (a step that
// ended without its answer). They are read away as they come; the rest are
// given up only once the line has been quiet for longer than any answer can
// take. False when the line never settles within the link's limits: no status
// answer may then be believed.
bool SettleLine() {
    LineState& line = Line();
    const bool foreignKnown = line.quietFromMs != 0;
    if (!line.foreignUnknown && !foreignKnown && !line.answersMayBeLost) {
        ClearBrokenAnswer();
        return true;
    }
    if (TraceOn()) {
        TraceNote(line.foreignUnknown ? std::string("the line may hold answers to selects of before this run: waiting "
                                                    "for a quiet line")
                                      : "waiting for " + std::to_string(line.answersOwed) + " answers still owed");
    }
    const int quietNeeded = QuietProofMs();
    const int frameLimit = line.answersOwed + 4 * AttemptLimit();
    int quietMs = 0;
    int frames = 0;
    for (;;) {
        // Every answer counted has come: the count is never below the answers
        // still to come, so nothing else is on its way.
        if (!line.foreignUnknown && line.answersOwed == 0) break;
        if (quietMs >= quietNeeded) break;
        // Answers owed to the run before have all come by quietFromMs; what
        // arrived meanwhile is read away once the line is briefly quiet.
        if (foreignKnown && !line.foreignUnknown && !line.answersMayBeLost && quietMs >= 2 * kInputWaitMs &&
            LinkClockMs() >= line.quietFromMs) {
            break;
        }
        if (LinkAbandoned()) return false;
        if (!AwaitInput()) {
            quietMs += kInputWaitMs;
            continue;
        }
        quietMs = 0;
        if (++frames > frameLimit) {
            if (TraceOn()) TraceNote("the line does not settle: more answers than selects");
            return false;
        }
        DropStaleAnswer();
    }
    line.answersOwed = 0;
    line.answersMayBeLost = false;
    line.foreignUnknown = false;
    line.quietFromMs = 0;
    ClearBrokenAnswer();
    return true;
}

// One select; its answer is owed until a frame has been read. The purge
// before it drops noise or the rest of a broken answer. On a clean line that
// owes answers it is left out: it would drop answers the count still waits
// for, and each one dropped costs a further select before the count is met
// (never a wrong status: the count only ever runs ahead of the line).
void SelectOnce(int address) {
    LineState& line = Line();
    if (line.answersOwed == 0 || line.unsettled) EcrLink->Purge();
    SendSelect(SelectAddress(address));
    ++line.answersOwed;
    line.lastSelectMs = LinkClockMs();
    LinkSilenceSelectSent();
}

// ReceiveFrame for the answer to our select. A broken frame pays off no
// owed answer and leaves the line unsettled: the rest of it may still be on
// its way.
bool ReceiveAnswer(Bytes& answer) {
    LineState& line = Line();
    NoteInput();
    const bool ok = ReceiveFrame(answer);
    NoteFrameRead(ok);
    if (ok && line.answersOwed > 0) --line.answersOwed;
    if (!ok) line.unsettled = true;
    return ok;
}

// On a line that owed nothing the first answer belongs to the first select:
// the number of selects it took tells how late this ECR answers (a hint for
// the journal and the runs after this one, never a bound anything rests on).
void NoteAnswerDelay(int selectsSent) {
    LineState& line = Line();
    line.answerDelayMs = std::max(line.answerDelayMs, selectsSent * kInputWaitMs);
}

// Answers owed to earlier selects, read away while a step waits for the
// answer to its own: the ECR answers in order, so they all come first, and
// only a frame after them can answer this step. A broken one pays nothing off
// (it may be ours): the count then stays above what is to come, and a later
// answer pays for it.
class StaleAnswers {
public:
    StaleAnswers() : left_(Line().answersOwed), limit_(left_ + AttemptLimit()) {}
    bool Left() const { return left_ > 0; }
    bool NoneAtStart() const { return atStart_ == 0; }
    // Reads the frame that has started; false when far more frames came than
    // selects were sent (the line cannot be counted).
    bool DropOne() {
        if (++dropped_ > limit_) return false;
        if (DropStaleAnswer()) --left_;
        return true;
    }

private:
    int left_;
    int atStart_ = left_;
    int limit_;
    int dropped_ = 0;
};

bool WakeStep() {
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        // Whatever the ECR said before it woke up is of no interest, unless it
        // is an answer the count still waits for.
        if (SendWake(Line().answersOwed == 0)) return true;
    }
    return false;
}

// A step that ends without the answer it waited for leaves selects whose
// answers may never come: only a quiet line settles them.
bool StepFailed() {
    if (Line().answersOwed > 0) Line().answersMayBeLost = true;
    return false;
}

// The ECR answers its select with a status frame; a select whose answer has
// not started within 55 ms is sent again. Answers owed to earlier selects
// are read away first; while they keep coming no further select is sent.
bool SelectStep(int address) {
    if (!SettleLine()) return false;
    StaleAnswers stale;
    int selects = 0;
    while (!LinkAbandoned()) {
        if (selects == AttemptLimit()) break;
        SelectOnce(address);
        ++selects;
        while (AwaitInput()) {
            if (!stale.Left()) {
                if (stale.NoneAtStart()) NoteAnswerDelay(selects);
                return true;
            }
            if (!stale.DropOne()) return StepFailed();
        }
    }
    return StepFailed();
}

bool AckStep() {
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        if (SendAck()) return true;
    }
    return false;
}

// Wake-up, select and the status answer that follows the select.
bool StatusAnswer(int address, Bytes& answer, const char*& failedStep) {
    if (!WakeStep()) {
        failedStep = "wake-up not sent: output busy";
        return false;
    }
    if (!SelectStep(address)) {
        failedStep = "no answer to the select";
        return false;
    }
    if (!ReceiveAnswer(answer)) {
        failedStep = "no valid status answer";
        return false;
    }
    return true;
}

// Field 2 of an answer, trimmed; an empty one counts as "0".
Bytes StatusValueOf(Bytes answer) {
    TakeToken(answer, ';');
    const Bytes value = TrimControls(TakeToken(answer, ';'));
    return value.empty() ? Bytes("0") : value;
}

// After the command: select again until the ECR starts answering, read its
// answer, and do both again while the answer is missing or broken. The select
// counter runs across the whole poll and is never reset: once it has reached
// the limit, every further pass makes a single select.
//
// Answers owed to selects sent before the command show the status before it:
// they come first and are read away by count; the first frame after them
// answers a select sent after the command. A pass that ends while such answers
// are still owed reads no frame: one that arrived then would be one of them.
bool PollAnswer(int address, Bytes& answer) {
    if (!SettleLine()) return false;
    StaleAnswers stale;
    int selects = 0;
    int frames = 0;
    for (;;) {
        int selectsThisPass = 0;
        bool answered = false;
        while (!answered) {
            SelectOnce(address);
            ++selects;
            ++selectsThisPass;
            while (AwaitInput()) {
                if (!stale.Left()) {
                    answered = true;
                    break;
                }
                if (!stale.DropOne()) return StepFailed();
            }
            if (selects >= AttemptLimit() || LinkAbandoned()) break;
        }
        if (answered && stale.NoneAtStart()) NoteAnswerDelay(selectsThisPass);
        ++frames;
        if (!stale.Left() && ReceiveAnswer(answer)) return true;
        if (frames >= AttemptLimit() || LinkAbandoned()) return StepFailed();
    }
}

bool Fail(const char* what) {
    if (TraceOn()) TraceNote(std::string("command failed: ") + what);
    return false;
}

// The exactly-once rule across attempts: a command frame of this line went
// out before, and this status answer (on a settled line) tells whether the
// ECR executed it. True when it did: the line is done and nothing is sent.
bool EarlierCommandExecuted(const Bytes& statusValue, LineAttempts* attempts) {
    if (!attempts || !attempts->CommandSent) return false;
    if (statusValue == attempts->StatusBeforeCommand) {
        // Not executed (a refused or cut-off frame): sending it again is safe.
        attempts->Unconfirmed = false;
        return false;
    }
    if (TraceOn()) {
        TraceNote("status value moved from " + attempts->StatusBeforeCommand + " to " + statusValue +
                  " since the command was sent: executed, not sent again");
    }
    attempts->Unconfirmed = false;
    return true;
}

bool RunCommandSteps(char letter, int address, const Bytes& data, Bytes& statusValue,
                     LineAttempts* attempts) {
    Bytes status;
    const char* failedStep = "";
    if (!StatusAnswer(address, status, failedStep)) return Fail(failedStep);
    statusValue = StatusValueOf(status);
    if (attempts) attempts->StatusLastRead = statusValue;
    if (EarlierCommandExecuted(statusValue, attempts)) {
        // The ECR's status now, as the next line will find it.
        attempts->StatusAfterCommand = statusValue;
        statusValue = attempts->StatusBeforeCommand;
        // The line is done whether or not the acknowledge goes out; the next
        // transaction starts with its own wake-up.
        if (!AckStep() && TraceOn()) TraceNote("acknowledge not sent");
        if (TraceOn()) TraceNote("command ok");
        return true;
    }

    if (attempts && attempts->CommandComing && !attempts->CommandComing(statusValue)) {
        attempts->HeldBack = true;
        return Fail("held back: the batch journal failed");
    }
    if (!AckStep()) return Fail("acknowledge not sent");
    // Answers still owed to the status step's selects may come after the
    // command: the poll counts them away. Only a line that owes nothing is
    // purged (noise), or the count would no longer match the line.
    if (Line().answersOwed == 0) EcrLink->Purge();

    const Bytes body = Bytes(1, letter) + ';' + (data.empty() ? Bytes(";;;;;") : data);
    if (attempts) {
        // Noted before the send: a write that broke off part-way may still
        // have reached the ECR, and only a changed status later decides.
        if (attempts->BeforeCommand && !attempts->BeforeCommand(statusValue)) {
            attempts->HeldBack = true;
            return Fail("held back: the batch journal failed");
        }
        attempts->CommandSent = true;
        attempts->Unconfirmed = true;
        attempts->StatusBeforeCommand = statusValue;
    }
    if (!SendCommandFrame(body)) return Fail("command frame not sent");

    Bytes answer;
    if (!PollAnswer(address, answer)) return Fail("no valid answer after the command");
    Bytes fields = answer;
    if (TrimControls(TakeToken(fields, ';')).empty()) return Fail("answer without its first field");
    const Bytes after = StatusValueOf(answer);
    if (attempts) {
        attempts->Unconfirmed = false;
        attempts->StatusAfterCommand = after;
        attempts->StatusLastRead = after;
    }
    if (after == statusValue) {
        if (TraceOn()) TraceNote("command failed: status value still " + statusValue);
        return false;
    }
    if (TraceOn()) TraceNote("command ok: status value " + statusValue + " -> " + after);
    return true;
}

}  // namespace

bool OpenPort() {
    try {
        EcrLink = MakeSerialPort();
        EcrLink->Open(Settings.Port);
        if (EcrLink->LastError() != 0) {
            if (TraceOn()) {
                std::string detail = EcrLink->OpenFailureDetail();
                for (char& c : detail) {
                    if (c == '\n') c = ';';
                }
                TraceNote("open " + Settings.Port + " failed: " + EcrLink->LastErrorText() +
                          (detail.empty() ? std::string() : " (" + detail + ")"));
            }
            return false;
        }
        EcrLink->ReadSettings();
        SerialLineSettings& dcb = EcrLink->Dcb();
        dcb.BaudRate = Settings.Baud;
        dcb.Flags = SerialFlags{};  // binary, DTR raised, every other switch off
        dcb.Flags.Binary = true;
        dcb.Flags.Dtr = DtrControl::Enable;
        dcb.ByteSize = 8;
        dcb.Parity = SerialParity::None;
        EcrLink->ApplySettings();
        if (EcrLink->LastError() != 0) {
            if (TraceOn()) {
                TraceNote("line settings for " + Settings.Port + " refused: " + EcrLink->LastErrorText());
            }
            return false;
        }
    } catch (...) {
        if (TraceOn()) TraceNote("open " + Settings.Port + " failed");
        return false;
    }
    LinkSilenceNewPort();
    if (TraceOn()) TraceNote("port " + Settings.Port + " open, " + std::to_string(Settings.Baud) + " bit/s");
    return true;
}

void ClosePort() {
    if (!EcrLink) return;
    try {
        EcrLink->Release();
    } catch (...) {
        // Closing is best effort; the object goes away regardless.
    }
    EcrLink.reset();
    if (TraceOn()) TraceNote("port closed");
}

bool OpenExchange(int address, Bytes& series, Bytes* statusValue) {
    if (!EcrLink) return false;
    if (TraceOn()) TraceNote("opening exchange with ECR " + std::to_string(address));
    try {
        Bytes status;
        const char* failedStep = "";
        if (!StatusAnswer(address, status, failedStep)) {
            if (TraceOn()) TraceNote(std::string("opening exchange failed: ") + failedStep);
            return false;
        }
        const Bytes value = StatusValueOf(status);
        Bytes found = TakeToken(status, ';');
        // Only the first blank goes; the series is not trimmed otherwise.
        ReplaceText(found, " ", "", 0);
        if (!AckStep()) {
            if (TraceOn()) TraceNote("opening exchange failed: acknowledge not sent");
            return false;
        }
        series = found;
        if (statusValue) *statusValue = value;
        if (TraceOn()) TraceNote("fiscal series " + series + ", status value " + value);
        return true;
    } catch (...) {
        if (TraceOn()) TraceNote("opening exchange failed: port error");
        return false;
    }
}

bool ReadStatusValue(int address, Bytes& statusValue) {
    if (!EcrLink) return false;
    if (TraceOn()) TraceNote("status query to ECR " + std::to_string(address));
    try {
        Bytes status;
        const char* failedStep = "";
        if (!StatusAnswer(address, status, failedStep)) return Fail(failedStep);
        statusValue = StatusValueOf(status);
        if (!AckStep() && TraceOn()) TraceNote("acknowledge not sent");
        if (TraceOn()) TraceNote("status value " + statusValue);
        return true;
    } catch (...) {
        return Fail("port error");
    }
}

int64_t LinkClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OwedAnswers AnswersStillOwed() {
    OwedAnswers owed;
    if (!EcrLink) return owed;
    const LineState& line = Line();
    owed.answerDelayMs = line.answerDelayMs;
    if (line.foreignUnknown) {
        // Never settled: what was on the line before this run may still be.
        owed.unknown = true;
        owed.quietFromMs = LinkClockMs() + QuietProofMs();
        return owed;
    }
    owed.count = line.answersOwed;
    owed.brokenFrame = line.unsettled;
    // Answers owed to the run before and not yet read away are due by its
    // time; ours by the time any answer can take after our last select.
    owed.quietFromMs = std::max(line.quietFromMs, line.lastSelectMs + QuietProofMs());
    return owed;
}

void ExpectAnswersOwed(const OwedAnswers& owed) {
    if (!EcrLink) return;
    if (owed.unknown) {
        ExpectUnknownLine();
        return;
    }
    LineState& line = Line();
    line.answerDelayMs = std::max(line.answerDelayMs, owed.answerDelayMs);
    if (!owed.Any()) return;
    line.answersOwed = std::max(line.answersOwed, owed.count);
    line.unsettled = line.unsettled || owed.brokenFrame;
    // A broken frame left by the run before may have been one of its answers:
    // the count is then no longer sure, and only its time settles the line.
    line.quietFromMs = std::max<int64_t>(owed.quietFromMs, 1);
    if (owed.brokenFrame && line.answersOwed == 0) line.answersOwed = 1;
}

void ExpectAnswerDelay(int delayMs) {
    if (EcrLink) Line().answerDelayMs = std::max(Line().answerDelayMs, delayMs);
}

void ExpectUnknownLine() {
    if (!EcrLink) return;
    LineState& line = Line();
    line.foreignUnknown = true;
    line.quietFromMs = 0;
}

void ExpectForeignAnswers(int delayMs) {
    ExpectAnswerDelay(delayMs);
    ExpectUnknownLine();
}

int LongestAnswerDelayMs() { return LongestAnswerMs(); }

bool RunCommand(char letter, int address, const Bytes& data, Bytes& statusValue,
                LineAttempts* attempts) {
    if (!EcrLink) return false;
    if (TraceOn()) TraceNote(std::string("command ") + letter + " to ECR " + std::to_string(address));
    try {
        return RunCommandSteps(letter, address, data, statusValue, attempts);
    } catch (...) {
        return Fail("port error");
    }
}

}  // namespace tillwire
