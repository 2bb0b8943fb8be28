#pragma once
// The ECR work of one driver run: sends each command line and rewrites it in
// place with the fiscal series, the status value and "Ok"/"Er".
#include <functional>
#include <vector>

#include "batch_journal.h"
#include "bytes.h"
#include "command_lines.h"
#include "result_code.h"

namespace tillwire {

// What the run keeps beside the lines: the batch journal (none: the run
// works as without one) and the batch it belongs to.
struct BatchRun {
    BatchJournal* journal = nullptr;
    BatchIdentity batch;         // the files; ProcessCommands adds the ECR
    size_t stoppedAfterLine = 0; // with rcStopped: the last line treated (0: none)
    // Called once the first line is known to be usable and before the port
    // is opened; false ends the run with rcCannotSave before any traffic.
    std::function<bool()> beforePortOpens;
};

// Returns rcOk (all lines treated), rcCannotLoad (no first line or its
// address is not a whole number), rcCannotOpenPort, rcNoEcr, or rcStopped
// when a stop was requested before all lines were treated.
int ProcessCommands(CommandLines& lines, BatchRun* run = nullptr);
// The same over a list of lines, answered in place.
int ProcessCommands(std::vector<Bytes>& lines, BatchRun* run = nullptr);

}  // namespace tillwire
