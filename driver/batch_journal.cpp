#include "batch_journal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc32.h"

namespace tillwire {

namespace {

constexpr char kVersion[] = "2";

// Fields are separated by blanks; a byte that could be taken for a separator
// or a line end, and "%" itself, is written as %XX.
Bytes Escape(const Bytes& field) {
    static const char kHex[] = "0123456789ABCDEF";
    Bytes out;
    for (char c : field) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return field.empty() ? Bytes("%") : out;  // a lone % is the empty field
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(const Bytes& field, Bytes& out) {
    out.clear();
    if (field == "%") return true;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size()) return false;
        const int high = HexValue(field[i + 1]);
        const int low = HexValue(field[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

Bytes Record(const std::vector<Bytes>& fields) {
    Bytes payload;
    for (const Bytes& field : fields) {
        if (!payload.empty()) payload += ' ';
        payload += Escape(field);
    }
    char check[9];
    std::snprintf(check, sizeof check, "%08X", Crc32(payload));
    return Bytes(check) + ' ' + payload + '\n';
}

bool ParseUnsigned(const Bytes& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

bool ParseSigned(const Bytes& text, int64_t& value) {
    uint64_t magnitude = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!ParseUnsigned(negative ? text.substr(1) : text, magnitude) || magnitude > INT64_MAX) return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// One record line without its line end: its fields, when the check code holds.
bool ParseRecord(const Bytes& line, std::vector<Bytes>& fields) {
    if (line.size() < 10 || line[8] != ' ') return false;
    const Bytes payload = line.substr(9);
    char check[9];
    std::snprintf(check, sizeof check, "%08X", Crc32(payload));
    if (line.compare(0, 8, check) != 0) return false;
    fields.clear();
    size_t start = 0;
    while (start <= payload.size()) {
        const size_t blank = std::min(payload.find(' ', start), payload.size());
        Bytes field;
        if (!Unescape(payload.substr(start, blank - start), field)) return false;
        fields.push_back(field);
        start = blank + 1;
    }
    return true;
}

bool ApplyRecord(const std::vector<Bytes>& f, JournalContents& contents, bool& haveHeader) {
    uint64_t number = 0;
    int64_t signedNumber = 0;
    if (f[0] == "H") {
        if (haveHeader || f.size() != 8 || f[1] != kVersion) return false;
        BatchIdentity& b = contents.batch;
        b.commandFile = f[2];
        if (!ParseUnsigned(f[3], b.size) || !ParseUnsigned(f[4], b.contentHash)) return false;
        if (!ParseSigned(f[5], signedNumber) || signedNumber < INT32_MIN || signedNumber > INT32_MAX) return false;
        contents.address = static_cast<int>(signedNumber);
        contents.series = f[6];
        if (!ParseSigned(f[7], contents.begunSeconds)) return false;
        haveHeader = true;
        return true;
    }
    if (!haveHeader || contents.finished) return false;
    if (f[0] == "C" && f.size() == 4) {
        if (!ParseUnsigned(f[1], number) || number == 0 || !ParseSigned(f[3], signedNumber)) return false;
        JournalLine& line = contents.lines[number];
        line.commandSent = true;
        line.statusBefore = f[2];
        line.resolved = false;
        if (signedNumber > contents.answerDelayMs && signedNumber < 3600000) {
            contents.answerDelayMs = static_cast<int>(signedNumber);
        }
        return true;
    }
    if (f[0] == "R" && f.size() == 4 && (f[2] == "O" || f[2] == "E")) {
        if (!ParseUnsigned(f[1], number) || number == 0) return false;
        JournalLine& line = contents.lines[number];
        line.resolved = true;
        line.ok = f[2] == "O";
        line.statusValue = f[3];
        return true;
    }
    if (f[0] == "N" && f.size() == 2) {
        if (!ParseUnsigned(f[1], number) || number == 0) return false;
        const auto it = contents.lines.find(number);
        if (it == contents.lines.end() || !it->second.commandSent || it->second.resolved) return false;
        contents.lines.erase(it);
        return true;
    }
    if (f[0] == "A" && f.size() == 3) {
        uint64_t size = 0;
        uint64_t hash = 0;
        if (!ParseUnsigned(f[1], size) || !ParseUnsigned(f[2], hash)) return false;
        contents.answer = std::make_pair(size, hash);
        return true;
    }
    if (f[0] == "F" && f.size() == 1) {
        contents.finished = true;
        return true;
    }
    return false;
}

}  // namespace

std::string BatchIdentity::Key() const {
    ContentHasher key;
    key.Add(commandFile);
    key.Add(std::string_view("\0", 1));
    key.Add(std::to_string(size) + " " + std::to_string(contentHash));
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(key.Value()));
    return text;
}

namespace {
constexpr uint64_t kFnvPrime = 1099511628211ull;
}  // namespace

// FNV-1a over 8-byte words (read little-endian, as every machine we run on
// stores them), then over the bytes left: a large command file costs a few
// milliseconds, not one multiplication a byte.
void ContentHasher::Add(std::string_view piece) {
    size_ += piece.size();
    size_t at = 0;
    if (partialSize_ > 0) {
        const size_t take = std::min(piece.size(), sizeof partial_ - partialSize_);
        std::memcpy(partial_ + partialSize_, piece.data(), take);
        partialSize_ += take;
        at = take;
        if (partialSize_ < sizeof partial_) return;
        uint64_t word = 0;
        std::memcpy(&word, partial_, 8);
        hash_ = (hash_ ^ word) * kFnvPrime;
        hash_ ^= hash_ >> 29;
        partialSize_ = 0;
    }
    for (; at + 8 <= piece.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, piece.data() + at, 8);
        hash_ = (hash_ ^ word) * kFnvPrime;
        hash_ ^= hash_ >> 29;
    }
    std::memcpy(partial_, piece.data() + at, piece.size() - at);
    partialSize_ = piece.size() - at;
}

uint64_t ContentHasher::Value() const {
    uint64_t hash = hash_;
    for (size_t i = 0; i < partialSize_; ++i) hash = (hash ^ static_cast<uint8_t>(partial_[i])) * kFnvPrime;
    return hash ^ size_;
}

uint64_t ContentHash(std::string_view text) {
    ContentHasher hasher;
    hasher.Add(text);
    return hasher.Value();
}

std::optional<size_t> JournalContents::InDoubt() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->second.commandSent && !it->second.resolved) return it->first;
    }
    return std::nullopt;
}

std::string JournalContents::PrintedLines() const {
    std::string printed;
    for (const auto& [number, line] : lines) {
        if (line.resolved && line.ok) printed += " " + std::to_string(number);
    }
    return printed.empty() ? std::string(" none") : printed;
}

JournalState ParseJournal(const Bytes& text, JournalContents& contents) {
    contents = JournalContents{};
    bool haveHeader = false;
    bool badSeen = false;
    bool damaged = false;
    size_t start = 0;
    std::vector<Bytes> fields;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool complete = end != Bytes::npos;
        if (!complete) end = text.size();
        // A record is whole only with its line end: a torn one may still
        // pass its check code by chance.
        if (complete && ParseRecord(text.substr(start, end - start), fields)) {
            // A power failure can only spoil the end of the file: a good
            // record after a bad one is damage, and so is a whole record
            // that does not fit where it stands. The records that still read
            // are gathered all the same: they tell what may have been printed.
            const bool applied = ApplyRecord(fields, contents, haveHeader);
            if (badSeen || !applied) damaged = true;
            if (!damaged) contents.validBytes = end + 1;
        } else {
            badSeen = true;
        }
        start = end + 1;
    }
    if (damaged) return JournalState::Damaged;
    if (!haveHeader) {
        // The header goes out with the first command record, so a first
        // write torn before its first line end left nothing behind that was
        // sent. Anything else without a readable header is damage.
        return text.find('\n') == Bytes::npos ? JournalState::Empty : JournalState::Damaged;
    }
    // Each record goes to disk with the outcome of the line before, so only
    // the last line with a command can be in doubt.
    int inDoubt = 0;
    for (const auto& [number, line] : contents.lines) inDoubt += line.commandSent && !line.resolved;
    return inDoubt > 1 ? JournalState::Damaged : JournalState::Readable;
}

Bytes HeaderRecord(const JournalContents& b) {
    return Record({"H", kVersion, b.batch.commandFile, std::to_string(b.batch.size),
                   std::to_string(b.batch.contentHash), std::to_string(b.address), b.series,
                   std::to_string(b.begunSeconds)});
}

Bytes CommandRecord(size_t line, const Bytes& statusBefore, int answerDelayMs) {
    return Record({"C", std::to_string(line), statusBefore, std::to_string(answerDelayMs)});
}

Bytes OutcomeRecord(size_t line, bool ok, const Bytes& statusValue) {
    return Record({"R", std::to_string(line), ok ? "O" : "E", statusValue});
}

Bytes NotExecutedRecord(size_t line) { return Record({"N", std::to_string(line)}); }

Bytes AnswerRecord(uint64_t size, uint64_t hash) {
    return Record({"A", std::to_string(size), std::to_string(hash)});
}

Bytes FinishedRecord() { return Record({"F"}); }

}  // namespace tillwire
