/*
 * Goes through the words once from the left, filling StartOptions, until a word ends the options;
 * the rest become the parameters.
 */
#include "start_options.h"

#include <cstddef>

namespace tillwire {

StartOptions ReadStartOptions(const std::vector<std::string>& words, const StartGrammar& grammar) {
    StartOptions read;
    size_t at = 0;
    for (; at < words.size(); ++at) {
        const std::string& word = words[at];
        // A bare -- is too short to count: it ends the options, or is wrong where no parameters
        // are taken.
        const bool looksLikeOption = word.rfind("--", 0) == 0 && word.size() > 2;
        if (word == "--help") {
            read.help = true;
            return read;
        }
        if (word == "--version") {
            read.version = true;
            return read;
        }
        // As the last word --config has no file, so it falls through to wrong.
        if (word == "--config" && at + 1 < words.size()) {
            read.config = words[++at];
        } else if (word.rfind("--config=", 0) == 0) {
            read.config = word.substr(9);
        } else if (word == "--check" && grammar.check) {
            read.check = true;
        } else if (looksLikeOption || !grammar.parameters) {
            read.wrong = word;
            return read;
        } else {
            if (word == "--") ++at;  // what follows is a parameter, even when it starts with --
            break;
        }
    }
    read.parameters.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
    return read;
}

}  // namespace tillwire
