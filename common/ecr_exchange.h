#pragma once
// The exchanges built from the frames: opening the port, the opening exchange
// and one command transaction.
#include <string>

#include "bytes.h"

namespace tillwire {

bool OpenPort();
void ClosePort();
bool OpenExchange(int address, Bytes& series);

// What the attempts of one command line have learnt so far, so that a retry
// never makes the ECR execute a line twice: once a command frame has been
// sent, a later status answer whose status value differs from the one read
// before that command shows that the ECR executed it.
struct LineAttempts {
    bool CommandSent = false;
    Bytes StatusBeforeCommand;
};

// One command transaction. statusValue is read and written by the caller.
// With attempts given, the exactly-once rule above applies.
bool RunCommand(char letter, int address, const Bytes& data, Bytes& statusValue,
                LineAttempts* attempts = nullptr);

}  // namespace tillwire
