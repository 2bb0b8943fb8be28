#include "input_resolution.h"

#include "file_system.h"

namespace tillwire {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = commandLine.size();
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

std::optional<std::string> ResolveCommandFile(const std::vector<std::string>& parameters,
                                              const std::string& executableDirectory,
                                              const std::string& defaultFile) {
    for (const auto& candidate : InputCandidates(parameters, executableDirectory, defaultFile))
        if (FileExists(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace tillwire
