#pragma once
// A request to stop the run gracefully (a signal, Ctrl-C, logoff or
// shutdown): the transaction in flight finishes, no further line is sent,
// the answer file is not written and the batch journal stays for the next run.
namespace tillwire {

// Safe to call from a signal handler or a console control handler.
void RequestStop(int reason);
bool StopRequested();
int StopReason();      // what RequestStop was given, 0 when none
void ClearStopRequest();  // for tests

}  // namespace tillwire
