#pragma once
// Result codes of a driver run; the entry turns them into messages.
namespace tillwire {

enum ResultCode : int {
    rcOk = 0,
    rcCannotLoad = 1,       // command file cannot be loaded, or no usable first line
    rcCannotSave = 2,       // answer file cannot be written
    rcCannotOpenPort = 3,   // serial port cannot be opened
    rcNoEcr = 4,            // opening exchange with the ECR failed
    rcInDoubt = 6,          // a line was sent and the ECR did not confirm it; the journal keeps it
    rcJournalSetAside = 7,  // the batch's journal is damaged or too old: set aside, nothing sent
    rcStopped = 100,        // a stop was requested; the journal keeps the batch (no message)
    rcAlreadyAnswered = 101,  // the command file is the batch's own answer: nothing to do
};

}  // namespace tillwire
