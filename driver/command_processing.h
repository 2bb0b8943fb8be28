#pragma once
// The ECR work of one driver run: sends each command line and rewrites it in
// place with the fiscal series, the status value and "Ok"/"Er".
#include <functional>
#include <vector>

#include <string>

#include "batch_journal.h"
#include "journal_store.h"
#include "bytes.h"
#include "command_lines.h"
#include "result_code.h"

namespace tillwire {

// What the run keeps beside the lines: the batch journals (none: the run
// works as without them) and the batch it belongs to.
struct BatchRun {
    JournalStore* journals = nullptr;
    BatchIdentity batch;
    size_t stoppedAfterLine = 0;  // with rcStopped, rcCannotSave: the last line treated (0: none)
    size_t inDoubtLine = 0;       // with rcInDoubt: the line the ECR did not confirm
    std::string detail;           // why the journal ended the run
    // Called once the first line is known to be usable and before the port
    // is opened; a code other than rcOk ends the run with it before any traffic.
    std::function<int()> beforePortOpens;
};

// Returns rcOk (all lines treated), rcCannotLoad (no first line or its
// address is not a whole number), rcCannotOpenPort, rcNoEcr, rcStopped when
// a stop was requested before all lines were treated, rcInDoubt when a line
// went out and the ECR never said whether it executed it, rcCannotSave when
// the journal failed, or what beforePortOpens or the journals ended it with.
int ProcessCommands(CommandLines& lines, BatchRun* run = nullptr);
// The same over a list of lines, answered in place.
int ProcessCommands(std::vector<Bytes>& lines, BatchRun* run = nullptr);

}  // namespace tillwire
