#pragma once
// The emulator's command line.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tillwire {

struct EmulatorOptions {
    int address = 1;
    std::string series = "XY 0042";
    long long status = 417;
    std::string linkPath;
    std::string journalPath;
    std::string receiptPath;
    std::string logPath;
    double idleTimeoutSeconds = 300;
    int burst = 1;  // bytes handed to the terminal at a time
    // Scripted misbehaviour, by command frame number (1, 2, ...).
    std::set<long long> refuse;
    std::set<long long> loseAnswer;
    std::set<long long> corruptAnswer;
    long long vanishOn = 0;  // 0: never; K: close the terminal on frame K
    long long dieAfter = 0;  // 0: never; K: execute frame K, then answer nothing until revived
    bool silent = false;
    int busyMs = 0;
    // The n-th status answer leaves lateAnswersMs[n-1] ms after its select
    // came in (the last value repeats; empty: at once). --late MS is one value.
    std::vector<int> lateAnswersMs;
    // After each executed command the answers owed wait this long (printing).
    int holdAfterCommandMs = 0;
    double noisePercent = 0;
    uint32_t seed = 1;
};

enum class ParseOutcome { Run, Help, Error };

// Fills options from argv; on Error, error says what is wrong.
ParseOutcome ParseOptions(int argc, char** argv, EmulatorOptions& options, std::string& error);

const char* HelpText();

}  // namespace tillwire
