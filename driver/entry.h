#pragma once
// One run of the driver, from loading the configuration to the message for
// the result. The platform mains (platform/main_*.cpp) supply the start
// parameters and say where messages go.
#include <cstddef>
#include <string>
#include <vector>

#include "run_places.h"

namespace tillwire {

constexpr const char* kWrongParameters = "Wrong parameters or parameter values!";

// The message for a result code 1 to 4; empty for 0.
std::string ResultMessage(int resultCode);
// The message of a run that ended with a line in doubt.
std::string InDoubtMessage(size_t line);

// Shows a message to the user: a modal box on Windows, standard error on Linux.
using ShowMessageFn = void (*)(const std::string& text);

struct DriverOutcome {
    bool wrongParameters = false;
    int resultCode = 0;
    // With rcStopped: the last line treated before the stop (0: none).
    size_t stoppedAfterLine = 0;
    size_t inDoubtLine = 0;  // with rcInDoubt
    // Why: the system's reason for a file failure, the names tried for
    // wrong parameters; lines after the first continue it.
    std::string detail;
};

// One run with its configuration, program folder and journal place (the
// Windows builds: all beside the executable).
DriverOutcome RunDriver(const std::vector<std::string>& parameters, ShowMessageFn showMessage,
                        const RunPlaces& places = PlacesBesideTheExecutable());

}  // namespace tillwire
