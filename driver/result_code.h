#pragma once
// Result codes of a driver run; the entry turns them into messages.
namespace tillwire {

enum ResultCode : int {
    rcOk = 0,
    rcCannotLoad = 1,       // command file cannot be loaded, or no usable first line
    rcCannotSave = 2,       // answer file cannot be written
    rcCannotOpenPort = 3,   // serial port cannot be opened
    rcNoEcr = 4,            // opening exchange with the ECR failed
    rcStopped = 100,        // a stop was requested; the journal keeps the batch (no message)
};

}  // namespace tillwire
