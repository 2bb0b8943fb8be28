#include "line_record.h"

#include <cstdio>
#include <vector>

#include "crc32.h"

namespace tillwire {

namespace {

constexpr char kFirstLine[] = "tillwire-line 1";
// Longer than any answer delay the link can wait for: a record that says
// more is not ours.
constexpr int64_t kLongestDelayMs = 3600 * 1000;

Bytes CheckText(const Bytes& body) {
    char check[9];
    std::snprintf(check, sizeof check, "%08X", Crc32(body));
    return check;
}

// A value fits on its line: no line end, nothing before or after it that a
// reader could trim.
std::string OneLine(std::string value) {
    for (char& c : value) {
        if (c == '\n' || c == '\r') c = '?';
    }
    return value;
}

bool ParseCount(const Bytes& text, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    value = number;
    return number <= high;
}

// The record's lines in their order: "key value".
const char* const kKeys[] = {"device", "state", "boot", "written", "unknown", "owed", "broken", "quiet-from", "delay"};

}  // namespace

Bytes LineRecord::Text() const {
    Bytes body = std::string(kFirstLine) + "\n";
    const std::string values[] = {OneLine(device),
                                  state == State::Open ? "open" : "closed",
                                  OneLine(boot),
                                  std::to_string(writtenMs),
                                  owed.unknown ? "1" : "0",
                                  std::to_string(owed.count),
                                  owed.brokenFrame ? "1" : "0",
                                  std::to_string(owed.quietFromMs),
                                  std::to_string(owed.answerDelayMs)};
    for (size_t i = 0; i < std::size(kKeys); ++i) body += std::string(kKeys[i]) + " " + values[i] + "\n";
    return body + "check " + CheckText(body) + "\n";
}

RecordRead ParseLineRecord(const Bytes& text, LineRecord& record) {
    const size_t checkAt = text.rfind("check ");
    if (checkAt == Bytes::npos || (checkAt > 0 && text[checkAt - 1] != '\n')) return RecordRead::Damaged;
    const Bytes body = text.substr(0, checkAt);
    if (text.substr(checkAt) != "check " + CheckText(body) + "\n") return RecordRead::Damaged;

    std::vector<Bytes> lines;
    for (size_t start = 0; start < body.size();) {
        const size_t end = body.find('\n', start);
        lines.push_back(body.substr(start, end - start));
        start = end + 1;  // the body ends in a line end: the check line follows one
    }
    if (lines.size() != std::size(kKeys) + 1 || lines[0] != kFirstLine) return RecordRead::Damaged;
    Bytes values[std::size(kKeys)];
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        const std::string key = std::string(kKeys[i]) + " ";
        if (lines[i + 1].compare(0, key.size(), key) != 0) return RecordRead::Damaged;
        values[i] = lines[i + 1].substr(key.size());
    }
    LineRecord read;
    int64_t written = 0, unknown = 0, count = 0, broken = 0, quietFrom = 0, delay = 0;
    if (values[1] != "open" && values[1] != "closed") return RecordRead::Damaged;
    if (!ParseCount(values[3], INT64_MAX / 4, written) || !ParseCount(values[4], 1, unknown) ||
        !ParseCount(values[5], 1000000, count) || !ParseCount(values[6], 1, broken) ||
        !ParseCount(values[7], INT64_MAX / 4, quietFrom) || !ParseCount(values[8], kLongestDelayMs, delay)) {
        return RecordRead::Damaged;
    }
    read.device = values[0];
    read.state = values[1] == "open" ? LineRecord::State::Open : LineRecord::State::Closed;
    read.boot = values[2];
    read.writtenMs = written;
    read.owed.unknown = unknown != 0;
    read.owed.count = static_cast<int>(count);
    read.owed.brokenFrame = broken != 0;
    read.owed.quietFromMs = quietFrom;
    read.owed.answerDelayMs = static_cast<int>(delay);
    record = read;
    return RecordRead::Intact;
}

LineVerdict JudgeLineRecord(RecordRead read, const LineRecord& record, const std::string& device,
                            const MachineNow& now, int64_t longestAnswerMs) {
    LineVerdict verdict;
    if (read == RecordRead::Missing) {
        verdict.why = "no run has left a record of this device";
        return verdict;
    }
    if (read == RecordRead::Damaged || record.device != OneLine(device)) {
        verdict.why = "the record of this device is damaged";
        return verdict;
    }
    // Whatever else it says, how late this ECR has answered is a fair hint.
    verdict.owed.answerDelayMs = record.owed.answerDelayMs;
    if (record.state == LineRecord::State::Open) {
        verdict.why = "the run before on this device was cut off";
        return verdict;
    }
    const OwedAnswers& left = record.owed;
    // Of an earlier start of the system: every select it tells of went out
    // before this start, so once the system has been up longer than any
    // answer takes, their answers have come. Before that nothing is known:
    // not even whether the record is the last one written (a power cut may
    // have lost the newer "held").
    const bool earlierStart = record.boot != now.boot;
    if (earlierStart && now.uptimeMs < longestAnswerMs) {
        verdict.why = "left before the system started, which was only " + std::to_string(now.uptimeMs) + " ms ago";
        return verdict;
    }
    if (record.writtenMs > now.clockMs) {
        // Written on a clock that has started again since. (A record of an
        // earlier start whose time is not ahead is judged below as one of
        // this start, which is safe: it was written more than now.clockMs
        // ago. So a start taken for another by mistake can do no harm.)
        if (earlierStart) {
            verdict.known = true;
            verdict.why = "left before the system started";
        } else {
            verdict.why = "the record of this device holds times that cannot be";
        }
        return verdict;
    }
    if (left.unknown) {
        verdict.why = "the run before let go of a line it never settled";
        return verdict;
    }
    if (left.quietFromMs - record.writtenMs > kLongestDelayMs) {
        verdict.why = "the record of this device holds times that cannot be";
        return verdict;
    }
    verdict.known = true;
    if (left.Any() && now.clockMs < left.quietFromMs) {
        verdict.owed = left;
        verdict.why = "the run before left " + std::to_string(left.count) + " answers owed" +
                      (left.brokenFrame ? " and a broken frame" : "") + ", all come in " +
                      std::to_string(left.quietFromMs - now.clockMs) + " ms";
    } else {
        verdict.why = left.Any() ? "the answers the run before left have all come" : "the run before left none owed";
    }
    return verdict;
}

}  // namespace tillwire
