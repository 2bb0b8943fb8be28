// The exchanges with the ECR, built from the frames of the link: opening the
// port, the opening exchange of a run and one command transaction. Every wait
// for the ECR is bounded by Settings.Retry attempts (at least one).
#include "ecr_exchange.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "ecr_link.h"
#include "link_abandon.h"
#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "trace.h"

namespace tillwire {

namespace {

int16_t SelectAddress(int address) { return static_cast<int16_t>(address); }

LineState& Line() { return EcrLink->Line; }

// How long the line must stay quiet before answers still owed are given up,
// at least: an ECR busy printing answers a select a few hundred milliseconds
// late, and one answer far later than any before it must not pass for the
// answer to a later select. Only a select that went unanswered in time costs
// this wait; a clean exchange never does.
constexpr int kOwedAnswerQuietMs = 500;

// How long the line must stay quiet before answers still owed are given up.
int OwedAnswerQuietMs(int answerDelayMs) {
    return std::max(answerDelayMs, kOwedAnswerQuietMs) + 2 * kInputWaitMs;
}

// Reads an answer owed to an earlier select and drops it. Only a whole,
// valid frame pays off an owed answer: a broken one may be part of an answer
// whose rest is still on its way, and counting it would leave the driver one
// answer behind the ECR.
void DropStaleAnswer() {
    LineState& line = Line();
    Bytes stale;
    if (ReceiveFrame(stale)) {
        if (line.answersOwed > 0) --line.answersOwed;
    } else {
        line.unsettled = true;
    }
    if (TraceOn()) TraceNote("answer to an earlier select dropped");
}

// A status answer may only decide something when it answers a select sent on
// a settled line. A late ECR answers our select after we have selected it
// again; each select sent is an answer it owes, and the protocol carries no
// sequence number to tell the answers apart. So before the next select the
// owed answers are read and dropped as they arrive; when some never come (an
// ECR that ignores selects while busy), the line must stay quiet for longer
// than this ECR's own answer delay. Costs nothing on a clean exchange.
void SettleLine() {
    LineState& line = Line();
    if (line.answersOwed > 0) {
        const int quietNeeded = OwedAnswerQuietMs(line.answerDelayMs);
        const int frameLimit = line.answersOwed + AttemptLimit();
        int quietMs = 0;
        for (int frames = 0; line.answersOwed > 0 && quietMs < quietNeeded && frames < frameLimit &&
                            !LinkAbandoned();) {
            if (!EcrLink->InputReady(kInputWaitMs)) {
                quietMs += kInputWaitMs;
                // Answers owed to a run before this one that went out while
                // the port was closed never arrive: once they all would
                // have, a short quiet settles it.
                if (line.quietFromMs != 0 && quietMs >= 2 * kInputWaitMs && LinkClockMs() >= line.quietFromMs) break;
                continue;
            }
            quietMs = 0;
            ++frames;
            DropStaleAnswer();
        }
        line.answersOwed = 0;
        line.quietFromMs = 0;
    }
    if (!line.unsettled) return;
    // The rest of a broken answer may still be arriving: purge while input
    // keeps coming, at most Retry times.
    line.unsettled = false;
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        EcrLink->Purge();
        if (!EcrLink->InputReady(kInputWaitMs)) return;
    }
}

// One select; its answer is owed until a frame has been read.
void SelectOnce(int address) {
    EcrLink->Purge();
    SendSelect(SelectAddress(address));
    ++Line().answersOwed;
    Line().lastSelectMs = LinkClockMs();
}

// ReceiveFrame for the answer to our select. A broken frame pays off no
// owed answer and leaves the line unsettled: the rest of it may still be on
// its way.
bool ReceiveAnswer(Bytes& answer) {
    LineState& line = Line();
    const bool ok = ReceiveFrame(answer);
    if (ok && line.answersOwed > 0) --line.answersOwed;
    if (!ok) line.unsettled = true;
    return ok;
}

// On a settled line the first answer belongs to the first select: the number
// of selects it took bounds how late this ECR answers.
void NoteAnswerDelay(int selectsSent) {
    LineState& line = Line();
    line.answerDelayMs = std::max(line.answerDelayMs, selectsSent * kInputWaitMs);
}

bool WakeStep() {
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        if (SendWake()) return true;
    }
    return false;
}

// The ECR answers its select with a status frame; a select whose answer has
// not started within 55 ms is sent again.
bool SelectStep(int address) {
    SettleLine();
    for (int attempt = 1; attempt <= AttemptLimit() && !LinkAbandoned(); ++attempt) {
        SelectOnce(address);
        if (EcrLink->InputReady(kInputWaitMs)) {
            NoteAnswerDelay(attempt);
            return true;
        }
    }
    return false;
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
// Answers owed from before the command would show the status before it, so
// the poll begins on a settled line; answers owed to the poll's own selects
// all come after the command and may be taken as they come. Settling again
// before every further select would make a register that stopped answering
// cost half a second more for each of them.
bool PollAnswer(int address, Bytes& answer) {
    int selects = 0;
    int frames = 0;
    SettleLine();
    for (;;) {
        int selectsThisPass = 0;
        bool answered = false;
        while (!answered) {
            SelectOnce(address);
            ++selects;
            ++selectsThisPass;
            answered = EcrLink->InputReady(kInputWaitMs);
            if (selects >= AttemptLimit() || LinkAbandoned()) break;
        }
        if (answered) NoteAnswerDelay(selectsThisPass);
        ++frames;
        if (ReceiveAnswer(answer)) return true;
        if (frames >= AttemptLimit() || LinkAbandoned()) return false;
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
    if (EarlierCommandExecuted(statusValue, attempts)) {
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
    // The command goes out on a quiet line: answers still owed to the selects
    // of the status step would otherwise pass for the answer after it.
    SettleLine();
    EcrLink->Purge();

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
    owed.count = line.answersOwed;
    owed.brokenFrame = line.unsettled;
    owed.answerDelayMs = line.answerDelayMs;
    // The settling wait's own rule: no answer comes later than this after
    // the last select.
    owed.quietFromMs = line.lastSelectMs + OwedAnswerQuietMs(line.answerDelayMs);
    return owed;
}

void ExpectAnswersOwed(const OwedAnswers& owed) {
    if (!EcrLink) return;
    LineState& line = Line();
    line.answerDelayMs = std::max(line.answerDelayMs, owed.answerDelayMs);
    line.answersOwed = std::max(line.answersOwed, owed.count);
    line.unsettled = line.unsettled || owed.brokenFrame;
    if (owed.count > 0) line.quietFromMs = owed.quietFromMs;
}

void ExpectAnswerDelay(int delayMs) {
    if (EcrLink) Line().answerDelayMs = std::max(Line().answerDelayMs, delayMs);
}

void ExpectForeignAnswers(int delayMs) {
    if (!EcrLink) return;
    LineState& line = Line();
    line.answerDelayMs = std::max(line.answerDelayMs, delayMs);
    // How many there are, and until when they come, is unknown: wait for a
    // quiet line.
    line.answersOwed = std::max(line.answersOwed, AttemptLimit());
    line.quietFromMs = 0;
}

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
