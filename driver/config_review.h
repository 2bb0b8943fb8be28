#pragma once
// What `tillwire --check` says about the text of Tillwire.ini: values the
// programs read differently from what the shop most likely meant. The
// loader keeps its own rules (a value that is not a whole number keeps the
// built-in one, a comment after a value is part of it); this review only
// reads the same text with the same reader and says, for each value that
// looks mistaken, what the programs will use and what to write instead.
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace tillwire {

struct ConfigFinding {
    std::string where;    // "[Communication] Baud=9600", "section [Comunication]", "line 7: Baud 4"
    std::string problem;  // why it looks mistaken
    std::string used;     // what the programs use instead of what was meant
    std::string fix;      // what to write instead
};

// The findings in file order of their sections; none for a file that reads
// as written (or for no file at all: the built-in settings are meant then).
std::vector<ConfigFinding> ReviewConfiguration(const Bytes& fileText);

// A status answer of a register is read byte by byte, one wait of 55 ms at
// most each, and Retry bounds the reads up to its CR: a register with a long
// fiscal series and status value answers with up to this many bytes.
constexpr int kLongestStatusAnswerBytes = 40;

// The smallest Retry with which such an answer can be read at this line
// speed: one read a byte, more when a byte takes longer than a wait.
int32_t ShortestRetry(int32_t bitsPerSecond);

// For the message of a run the ECR did not answer: "Retry=5 in
// [Communication] is too short ..." when Retry cannot read an answer at this
// speed, else empty.
std::string RetryTooShortNote(int32_t retry, int32_t bitsPerSecond);
// The message with that note after it, when there is one.
std::string WithRetryNote(const std::string& message, int32_t retry, int32_t bitsPerSecond);

}  // namespace tillwire
