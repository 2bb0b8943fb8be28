/*
 * Turns the start parameters into an ordered list of file names and picks the first that exists.
 * ResolveCommandFile and NamesTriedText both rest on the list from InputCandidates, so a change of
 * its order changes both the choice and the text shown when nothing is found. The directory is put
 * before a name as it is, so it must already end in a separator.
 */
#include "input_resolution.h"

#include <algorithm>

#include "file_system.h"

namespace tillwire {

// Quotes only switch the grouping on and off, also inside a word: a"b c"d gives the one word ab
// cd. A pair with nothing in it gives an empty word, and a quote left open runs to the end of the
// line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = commandLine.size();
    // Without the cast, bytes above 127 would be negative where char is signed and would split
    // words at accented letters.
    auto separates = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    for (;;) {
        while (i < n && separates(commandLine[i])) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !separates(commandLine[i]))) {
            if (commandLine[i] == '"')
                quoted = !quoted;
            else
                word += commandLine[i];
            ++i;
        }
        words.push_back(word);
    }
    return words;
}

// Duplicates are left in: a single parameter is both first and last and appears twice in each
// form. Without parameters the list has four entries, beginning with an empty name and the bare
// directory.
std::vector<std::string> InputCandidates(const std::vector<std::string>& parameters,
                                         const std::string& executableDirectory,
                                         const std::string& defaultFile) {
    std::vector<std::string> candidates;
    const std::string first = parameters.empty() ? std::string() : parameters.front();
    candidates.push_back(first);
    if (!parameters.empty()) candidates.push_back(parameters.back());
    candidates.push_back(executableDirectory + first);
    if (!parameters.empty()) candidates.push_back(executableDirectory + parameters.back());
    candidates.push_back(defaultFile);
    candidates.push_back(executableDirectory + defaultFile);
    return candidates;
}

std::string NamesTriedText(const std::vector<std::string>& candidates) {
    std::vector<std::string> tried;
    for (const auto& candidate : candidates) {
        // Without parameters the first candidates are an empty name and the
        // program's folder itself: no file is looked for there.
        const bool folder = candidate.empty() || candidate.back() == '/' || candidate.back() == '\\';
        if (folder || std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
        tried.push_back(candidate);
    }
    std::string text = "no command file found; the names tried, in order:";
    for (const auto& name : tried) text += "\n  " + name;
    return text;
}

std::optional<std::string> ResolveCommandFile(const std::vector<std::string>& parameters,
                                              const std::string& executableDirectory,
                                              const std::string& defaultFile) {
    for (const auto& candidate : InputCandidates(parameters, executableDirectory, defaultFile))
        if (FileExists(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace tillwire
