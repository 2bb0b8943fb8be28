#pragma once
// The options the Linux programs take before their start parameters:
// tillwire [--config FILE] [--check] [--] [COMMAND-FILE...] and
// tillwire-watch [--config FILE]; both know --help and --version.
#include <string>
#include <vector>

namespace tillwire {

// What a program takes beyond --config, --help and --version.
struct StartGrammar {
    bool check = false;       // --check
    bool parameters = false;  // words after the options (or after --)
};

struct StartOptions {
    std::string config;  // --config FILE or --config=FILE; the last one counts
    bool check = false;
    bool help = false;     // --help came before anything wrong
    bool version = false;  // likewise --version
    std::vector<std::string> parameters;
    std::string wrong;  // the first word the program does not take; empty when none
};

// Reads the words after the program's name. Reading stops at --help,
// --version or a word the program does not take.
StartOptions ReadStartOptions(const std::vector<std::string>& words, const StartGrammar& grammar);

}  // namespace tillwire
