#pragma once
// The keys of Tillwire.ini that the Tillwire programs read, section by
// section, with what each program makes of a value and which values are
// likely mistaken. The review (config_review.h) walks a file with these.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillwire::config_keys {

constexpr const char* kCommunication = "Communication";
constexpr const char* kAnswer = "Answer";
constexpr const char* kPorts = "Ports";
constexpr const char* kWatch = "Watch";
constexpr const char* kHttp = "Http";

constexpr int32_t kBuiltInRetry = 100;

std::string Number(int64_t n);

// The loader's product of the speed code and 2400, wrapped as a 32-bit
// number the way it always has been.
int32_t SpeedOfCode(int32_t code);

// What the review knows about the rest of the file when it judges one value.
struct Facts {
    int32_t speed = SpeedOfCode(2);
    std::map<std::string, std::string> portDevices;  // [Ports], keys upper-cased
};

// The device a port name opens: its [Ports] entry, else /dev/ttyS(n-1).
std::string DeviceOf(const std::string& port, const Facts& facts);

struct Verdict {
    std::string problem;
    std::string fix;
};

struct NumberKey {
    const char* name;
    int32_t builtIn;
    // What the programs make of a whole number the loader took.
    std::string (*meaning)(int32_t n, const Facts&);
    // False with a verdict for a whole number that is likely mistaken.
    bool (*fine)(int32_t n, const Facts&, Verdict&);
    // A whole number the shop most likely meant by text that is none
    // ("COM2", "yes", "9600bps").
    std::optional<int32_t> (*guess)(const std::string& text);
    // The watcher keeps its built-in value for a number outside these.
    int32_t low = INT32_MIN, high = INT32_MAX;
    // What to write for text that is no number and no guess; nullptr: the
    // built-in value.
    const char* fixForText = nullptr;
};

struct TextKey {
    const char* name;
    // What an empty value means, when that is a mistake; nullptr: empty is fine.
    const char* emptyMeaning = nullptr;
    const char* emptyFix = nullptr;
    bool semicolonList = false;
};

// The keys of a section (its name as spelt here); none for [Ports], whose
// keys are the port names, and for a section no program reads.
const std::vector<NumberKey>& NumberKeys(const std::string& section);
const std::vector<TextKey>& TextKeys(const std::string& section);
std::vector<std::string> KeyNames(const std::string& section);

const std::vector<std::string>& KnownSections();

}  // namespace tillwire::config_keys
