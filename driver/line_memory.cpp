/*
 * Turns per-port text records into a map and back, and works out from the map what a port's line
 * may still owe at a given moment. At hands out an adjusted copy and leaves the map alone, while
 * Leave and NoteDelay change it. Those changes outlast the object only if the caller stores what
 * Text returns.
 */
#include "line_memory.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tillwire {

namespace {

// Longer than any answer delay the link can wait for: a value beyond it is
// not ours.
constexpr int64_t kLongestDelayMs = 3600 * 1000;

// Takes an optional leading minus and then digits up to the end; a lone minus, a plus sign or a
// space is refused. The value is set before the range check, so it counts only when the result is
// true.
bool ParseCount(const Bytes& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    int64_t number = 0;
    bool negative = false;
    size_t at = 0;
    if (text[0] == '-') {
        negative = true;
        at = 1;
    }
    if (at == text.size()) return false;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        number = number * 10 + (text[at] - '0');
    }
    value = negative ? -number : number;
    return value >= low && value <= high;
}

}  // namespace

LineMemory LineMemory::Parse(const Bytes& text) {
    LineMemory memory;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == Bytes::npos) end = text.size();
        Bytes line = text.substr(start, end - start);
        start = end + 1;
        std::vector<Bytes> fields;
        // Empty fields are kept, so a trailing tab after five fields makes a sixth and the line is
        // dropped.
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == Bytes::npos ? Bytes::npos : tab - from));
            if (tab == Bytes::npos) break;
            from = tab + 1;
        }
        int64_t delay = 0, count = 0, broken = 0, quietFrom = 0;
        // The halved limits for the last field leave room for the subtraction in At.
        if (fields.size() != 5 || fields[0].empty() || !ParseCount(fields[1], 0, kLongestDelayMs, delay) ||
            !ParseCount(fields[2], 0, 1000000, count) || !ParseCount(fields[3], 0, 1, broken) ||
            !ParseCount(fields[4], INT64_MIN / 2, INT64_MAX / 2, quietFrom)) {
            continue;
        }
        OwedAnswers owed;
        owed.answerDelayMs = static_cast<int>(delay);
        owed.count = static_cast<int>(count);
        owed.brokenFrame = broken != 0;
        owed.quietFromMs = quietFrom;
        // A later line for the same port replaces the earlier one.
        memory.ports_[fields[0]] = owed;
    }
    return memory;
}

Bytes LineMemory::Text() const {
    Bytes text;
    for (const auto& [port, owed] : ports_) {
        text += port + '\t' + std::to_string(owed.answerDelayMs) + '\t' + std::to_string(owed.count) + '\t' +
                (owed.brokenFrame ? "1" : "0") + '\t' + std::to_string(owed.quietFromMs) + '\n';
    }
    return text;
}

OwedAnswers LineMemory::At(const std::string& port, int64_t nowMs) const {
    const auto it = ports_.find(port);
    if (it == ports_.end()) return OwedAnswers{};
    OwedAnswers owed = it->second;
    // The clock counts from the system's start: a time far ahead of it was
    // taken before a restart, whose answers have all come long since.
    const bool stillComing = nowMs < owed.quietFromMs && owed.quietFromMs - nowMs <= kLongestDelayMs;
    // With quietFromMs 90000, answers still count at 60000 but no longer at 90000. The delay is
    // kept either way.
    if (!stillComing) {
        owed.count = 0;
        owed.brokenFrame = false;
    }
    return owed;
}

void LineMemory::Leave(const std::string& port, const OwedAnswers& owed) {
    OwedAnswers& kept = ports_[port];
    // Taken before the assignment below overwrites it: 400 kept and 250 passed in leaves 400.
    const int delay = std::max(kept.answerDelayMs, owed.answerDelayMs);
    kept = owed;
    kept.answerDelayMs = delay;
    if (!owed.Any()) kept.quietFromMs = 0;
}

bool LineMemory::NoteDelay(const std::string& port, int delayMs) {
    // Looked up with find, so a delay that is not longer creates no entry and Knows stays false
    // for an unknown port.
    const auto it = ports_.find(port);
    if (delayMs <= (it == ports_.end() ? 0 : it->second.answerDelayMs)) return false;
    ports_[port].answerDelayMs = delayMs;
    return true;
}

}  // namespace tillwire
