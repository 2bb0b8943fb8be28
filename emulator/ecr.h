#pragma once
// What the ECR does with each request: its status value, the commands it has
// executed, and the misbehaviour a test scripted for it. No I/O here: the
// caller sends the bytes it returns and writes the notes it makes.
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "options.h"
#include "request_parser.h"

namespace tillwire {

struct ExecutedCommand {
    long long frame = 0;  // number of the command frame that carried it
    Bytes body;
    long long statusBefore = 0;
    long long statusAfter = 0;
};

class Ecr {
public:
    explicit Ecr(const EmulatorOptions& options);

    // The bytes to send in answer to request (empty: stay silent).
    Bytes Handle(const Request& request, int64_t nowMs);

    const std::vector<ExecutedCommand>& Executed() const { return executed_; }
    long long Refused() const { return refused_; }
    // True once a frame told the ECR to vanish: the line must close now.
    bool Vanished() const { return vanished_; }
    // True from the end of frame --die-after until Revive(): every request
    // is ignored, as by a till without power.
    bool Dead() const { return dead_; }
    // Switches a dead ECR on again, status value and executed commands kept,
    // unselected as after a power-on. False when it was not dead.
    bool Revive();

    std::function<void(const std::string&)> note;                 // protocol log
    std::function<void(const ExecutedCommand&)> onExecuted;       // journal, receipt

private:
    Bytes Select(const Bytes& digits, int64_t nowMs);
    void Command(const Request& request, int64_t nowMs);
    Bytes StatusAnswer();
    void IgnoreWhileDead(const Request& request);
    void Note(const std::string& text) const {
        if (note) note(text);
    }

    const EmulatorOptions options_;
    long long status_;
    bool selected_ = false;
    bool silentUntilWake_ = false;
    bool corruptNextAnswer_ = false;
    bool vanished_ = false;
    bool dead_ = false;
    int64_t busyUntilMs_ = 0;
    long long frames_ = 0;
    long long refused_ = 0;
    std::set<Bytes> refusedBodies_;
    std::vector<ExecutedCommand> executed_;
    std::mt19937 noise_;
};

// Printable ASCII as it is, every other byte (and the backslash) escaped.
std::string Printable(const Bytes& bytes);

}  // namespace tillwire
