#pragma once
// The exchanges built from the frames: opening the port, the opening exchange
// and one command transaction.
#include <cstdint>
#include <functional>
#include <string>

#include "bytes.h"

namespace tillwire {

bool OpenPort();
void ClosePort();
// The opening exchange. statusValue, when given, receives field 2 of the
// ECR's status answer (trimmed, "0" when empty), read on a settled line.
bool OpenExchange(int address, Bytes& series, Bytes* statusValue = nullptr);

// A status query alone: wake-up, select, status answer, acknowledge; no
// command. It waits until the ECR owes no earlier answers, so the value is
// the ECR's status now. Used to learn whether a command whose answer was
// never seen has executed.
bool ReadStatusValue(int address, Bytes& statusValue);

// A steady clock in milliseconds that every process of this machine shares
// (it counts from the system's start), so one run can hand another the time
// its last select went out.
int64_t LinkClockMs();

// The longest an answer can take under the link's own limits (Settings.Retry
// waits of 55 ms): a line quiet this long after the last select holds no
// more answers.
int LongestAnswerDelayMs();

// What the line still holds when a run lets go of the port: answers the ECR
// owes to selects already sent (they keep coming after the port is closed)
// and from when on the line is sure to be quiet. The next run must read them
// away before it believes a status answer: they show the status of before
// its own commands.
struct OwedAnswers {
    bool unknown = false;   // the line was never settled: anything may be on it
    int count = 0;          // selects whose answers were never read
    bool brokenFrame = false;
    int answerDelayMs = 0;  // how late this ECR has answered (a hint only)
    int64_t quietFromMs = 0;  // LinkClockMs when every one of them has come
    bool Any() const { return unknown || count > 0 || brokenFrame; }
};
// Before ClosePort.
OwedAnswers AnswersStillOwed();
// After OpenPort: the line is known to have been left holding these.
void ExpectAnswersOwed(const OwedAnswers& owed);
// After OpenPort, when nothing trustworthy is known of what the line holds
// (no record of it, a damaged one, a run that was cut off, a device first
// seen): answers of any number may come, to selects sent up to now. No status
// answer is believed until the line has been quiet for LongestAnswerDelayMs.
void ExpectUnknownLine();
// The same, for a line someone else may have selected on (a stopped run, a
// batch in doubt); delayMs is a hint of how late this ECR answers.
void ExpectForeignAnswers(int delayMs);
// How late this ECR answers at least, learnt by earlier runs (a hint).
void ExpectAnswerDelay(int delayMs);

// What the attempts of one command line have learnt so far, so that a retry
// never makes the ECR execute a line twice: once a command frame has been
// sent, a later status answer whose status value differs from the one read
// before that command shows that the ECR executed it.
struct LineAttempts {
    bool CommandSent = false;
    Bytes StatusBeforeCommand;
    // A command frame went out and neither its answer nor a later status
    // answer has told whether the ECR executed it.
    bool Unconfirmed = false;
    // Called once this attempt has read the status value it will send its
    // command frame after (before the acknowledge), and just before the
    // frame leaves: the frame is not sent while either has not returned, and
    // not at all when either returns false (the batch journal failed).
    std::function<bool(const Bytes& statusBefore)> CommandComing;
    std::function<bool(const Bytes& statusBefore)> BeforeCommand;
    // A hook returned false: the frame was held back.
    bool HeldBack = false;
    // Field 2 of the answer read after the last command frame (empty when
    // none was read): the ECR's status as the next line will find it.
    Bytes StatusAfterCommand;
    // Field 2 of the last status answer any attempt read, before or after a
    // command (empty when none was read): what the ECR showed last.
    Bytes StatusLastRead;
};

// One command transaction. statusValue is read and written by the caller.
// With attempts given, the exactly-once rule above applies.
bool RunCommand(char letter, int address, const Bytes& data, Bytes& statusValue,
                LineAttempts* attempts = nullptr);

}  // namespace tillwire
