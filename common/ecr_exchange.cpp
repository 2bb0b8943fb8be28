// The exchanges with the ECR, built from the frames of the link: opening the
// port, the opening exchange of a run and one command transaction. Every wait
// for the ECR is bounded by Settings.Retry attempts (at least one).
#include "ecr_exchange.h"

#include <string>

#include "ecr_link.h"
#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "trace.h"

namespace tillwire {

namespace {

int16_t SelectAddress(int address) { return static_cast<int16_t>(address); }

// Set when bytes may still be on their way to us: the rest of an answer that
// the read limit cut off or that failed its check, or a second answer to a
// select that was repeated. Read after the next select, they would pass for
// its answer and put the driver one answer behind the ECR, where a status
// answer from before a command can make a retry print the line again.
bool g_lineUnsettled = false;

// Lets the line fall quiet before the next select when it may hold such
// bytes: purge while input keeps arriving, at most Retry times. Costs one
// 55 ms wait after a hiccup and nothing on a clean exchange.
void SettleLine() {
    if (!g_lineUnsettled) return;
    g_lineUnsettled = false;
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        EcrLink->Purge();
        if (!EcrLink->InputReady(kInputWaitMs)) return;
    }
}

// ReceiveFrame, noting when the line may be left unsettled.
bool ReceiveAnswer(Bytes& answer, bool afterRepeatedSelect) {
    const bool ok = ReceiveFrame(answer);
    if (!ok || afterRepeatedSelect) g_lineUnsettled = true;
    return ok;
}

bool WakeStep() {
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        if (SendWake()) return true;
    }
    return false;
}

// The ECR answers its select with a status frame; a select whose answer has
// not started within 55 ms is sent again.
bool SelectStep(int address, int& selectsSent) {
    SettleLine();
    selectsSent = 0;
    for (int attempt = 0; attempt < AttemptLimit(); ++attempt) {
        EcrLink->Purge();
        SendSelect(SelectAddress(address));
        ++selectsSent;
        if (EcrLink->InputReady(kInputWaitMs)) return true;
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
    int selectsSent = 0;
    if (!SelectStep(address, selectsSent)) {
        failedStep = "no answer to the select";
        return false;
    }
    if (!ReceiveAnswer(answer, selectsSent > 1)) {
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
bool PollAnswer(int address, Bytes& answer) {
    int selects = 0;
    int frames = 0;
    for (;;) {
        SettleLine();
        int selectsThisPass = 0;
        for (;;) {
            EcrLink->Purge();
            SendSelect(SelectAddress(address));
            ++selects;
            ++selectsThisPass;
            if (EcrLink->InputReady(kInputWaitMs) || selects >= AttemptLimit()) break;
        }
        ++frames;
        if (ReceiveAnswer(answer, selectsThisPass > 1)) return true;
        if (frames >= AttemptLimit()) return false;
    }
}

bool Fail(const char* what) {
    if (TraceOn()) TraceNote(std::string("command failed: ") + what);
    return false;
}

bool RunCommandSteps(char letter, int address, const Bytes& data, Bytes& statusValue,
                     LineAttempts* attempts) {
    Bytes status;
    const char* failedStep = "";
    if (!StatusAnswer(address, status, failedStep)) return Fail(failedStep);
    statusValue = StatusValueOf(status);

    // An earlier attempt of this line sent the command and the status has moved
    // since: the ECR executed it and only its answer was lost. Sending it again
    // would print the line twice.
    if (attempts && attempts->CommandSent && statusValue != attempts->StatusBeforeCommand) {
        if (TraceOn()) {
            TraceNote("status value moved from " + attempts->StatusBeforeCommand + " to " +
                      statusValue + " since the command was sent: executed, not sent again");
        }
        statusValue = attempts->StatusBeforeCommand;
        // The line is done whether or not the acknowledge goes out; the next
        // transaction starts with its own wake-up.
        if (!AckStep() && TraceOn()) TraceNote("acknowledge not sent");
        if (TraceOn()) TraceNote("command ok");
        return true;
    }

    if (!AckStep()) return Fail("acknowledge not sent");
    EcrLink->Purge();

    const Bytes body = Bytes(1, letter) + ';' + (data.empty() ? Bytes(";;;;;") : data);
    if (attempts) {
        // Noted before the send: a write that broke off part-way may still
        // have reached the ECR, and only a changed status later decides.
        attempts->CommandSent = true;
        attempts->StatusBeforeCommand = statusValue;
    }
    if (!SendCommandFrame(body)) return Fail("command frame not sent");

    Bytes answer;
    if (!PollAnswer(address, answer)) return Fail("no valid answer after the command");
    Bytes fields = answer;
    if (TrimControls(TakeToken(fields, ';')).empty()) return Fail("answer without its first field");
    const Bytes after = StatusValueOf(answer);
    if (after == statusValue) {
        if (TraceOn()) TraceNote("command failed: status value still " + statusValue);
        return false;
    }
    if (TraceOn()) TraceNote("command ok: status value " + statusValue + " -> " + after);
    return true;
}

}  // namespace

bool OpenPort() {
    g_lineUnsettled = false;
    try {
        EcrLink = MakeSerialPort();
        EcrLink->Open(Settings.Port);
        if (EcrLink->LastError() != 0) {
            if (TraceOn()) TraceNote("open " + Settings.Port + " failed: " + EcrLink->LastErrorText());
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

bool OpenExchange(int address, Bytes& series) {
    if (!EcrLink) return false;
    if (TraceOn()) TraceNote("opening exchange with ECR " + std::to_string(address));
    try {
        Bytes status;
        const char* failedStep = "";
        if (!StatusAnswer(address, status, failedStep)) {
            if (TraceOn()) TraceNote(std::string("opening exchange failed: ") + failedStep);
            return false;
        }
        Bytes found = TakeToken(status, ';');
        // Only the first blank goes; the series is not trimmed otherwise.
        ReplaceText(found, " ", "", 0);
        if (!AckStep()) {
            if (TraceOn()) TraceNote("opening exchange failed: acknowledge not sent");
            return false;
        }
        series = found;
        if (TraceOn()) TraceNote("fiscal series " + series);
        return true;
    } catch (...) {
        if (TraceOn()) TraceNote("opening exchange failed: port error");
        return false;
    }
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
