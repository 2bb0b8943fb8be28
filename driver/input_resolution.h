#pragma once
// Which command file a run processes: the first and the last start
// parameter, then the default command file, each as given and then in the
// executable's directory.
#include <optional>
#include <string>
#include <vector>

namespace tillwire {

// Splits a raw Windows command line into words: blanks and control
// characters separate, a pair of double quotes groups blanks into one word
// and the quotes are dropped. No backslash rules. The first word is the
// program name.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The six candidates in order of precedence.
std::vector<std::string> InputCandidates(const std::vector<std::string>& parameters,
                                         const std::string& executableDirectory,
                                         const std::string& defaultFile);

// For the message of a run that found none: the candidates tried, each once
// and in order, one per line below a heading line.
std::string NamesTriedText(const std::vector<std::string>& candidates);

// The first candidate that exists, or nothing (the parameters are wrong).
std::optional<std::string> ResolveCommandFile(const std::vector<std::string>& parameters,
                                              const std::string& executableDirectory,
                                              const std::string& defaultFile);

}  // namespace tillwire
