#include "batch_journal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file_system.h"
#include "run_notices.h"
#include "trace.h"

namespace tillwire {

namespace {

constexpr char kVersion[] = "1";

uint32_t Crc32(const Bytes& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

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
        if (haveHeader || f.size() != 9 || f[1] != kVersion) return false;
        BatchIdentity& b = contents.batch;
        b.commandFile = f[2];
        if (!ParseUnsigned(f[3], b.size) || !ParseSigned(f[4], b.modifiedNs)) return false;
        if (!ParseUnsigned(f[5], b.contentHash)) return false;
        b.answerFile = f[6];
        if (!ParseSigned(f[7], signedNumber)) return false;
        b.address = static_cast<int>(signedNumber);
        b.series = f[8];
        haveHeader = true;
        return true;
    }
    if (!haveHeader) return false;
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
    return false;
}

}  // namespace

bool BatchIdentity::operator==(const BatchIdentity& o) const {
    return commandFile == o.commandFile && size == o.size && modifiedNs == o.modifiedNs &&
           contentHash == o.contentHash && answerFile == o.answerFile && address == o.address &&
           series == o.series;
}

uint64_t ContentHash(std::string_view text) {
    // FNV-1a over 8-byte words (read little-endian, as every machine we run
    // on stores them), then over the bytes left: a large command file costs
    // a few milliseconds, not one multiplication a byte.
    uint64_t hash = 1469598103934665603ull;
    const size_t words = text.size() / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i * 8, 8);
        hash = (hash ^ word) * 1099511628211ull;
        hash ^= hash >> 29;
    }
    for (size_t i = words * 8; i < text.size(); ++i) {
        hash = (hash ^ static_cast<uint8_t>(text[i])) * 1099511628211ull;
    }
    return hash ^ text.size();
}

std::optional<size_t> JournalContents::InDoubt() const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->second.commandSent && !it->second.resolved) return it->first;
    }
    return std::nullopt;
}

JournalState ParseJournal(const Bytes& text, JournalContents& contents) {
    contents = JournalContents{};
    bool haveHeader = false;
    size_t start = 0;
    std::vector<Bytes> fields;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == Bytes::npos) break;  // the last record never got its line end: torn
        const bool good = ParseRecord(text.substr(start, end - start), fields) &&
                          ApplyRecord(fields, contents, haveHeader);
        if (!good) {
            // A power failure can only spoil the end of the file: a bad
            // record with more records after it is damage.
            const bool last = text.find('\n', end + 1) == Bytes::npos;
            if (!last) return JournalState::Damaged;
            break;
        }
        start = end + 1;
    }
    if (!haveHeader) return contents.lines.empty() ? JournalState::Empty : JournalState::Damaged;
    // Each record goes to disk with the outcome of the line before, so only
    // the last line with a command can be in doubt.
    int inDoubt = 0;
    for (const auto& [number, line] : contents.lines) inDoubt += line.commandSent && !line.resolved;
    return inDoubt > 1 ? JournalState::Damaged : JournalState::Readable;
}

Bytes HeaderRecord(const BatchIdentity& b) {
    return Record({"H", kVersion, b.commandFile, std::to_string(b.size), std::to_string(b.modifiedNs),
                   std::to_string(b.contentHash), b.answerFile, std::to_string(b.address), b.series});
}

Bytes CommandRecord(size_t line, const Bytes& statusBefore, int answerDelayMs) {
    return Record({"C", std::to_string(line), statusBefore, std::to_string(answerDelayMs)});
}

Bytes OutcomeRecord(size_t line, bool ok, const Bytes& statusValue) {
    return Record({"R", std::to_string(line), ok ? "O" : "E", statusValue});
}

BatchJournal::BatchJournal(std::string path, DurableFileOpener open) : path_(std::move(path)), open_(open) {}

BatchJournal::~BatchJournal() = default;

void BatchJournal::Load() {
    Bytes text;
    if (!ReadWholeFile(path_, text)) return;  // none: a fresh start
    switch (ParseJournal(text, earlier_)) {
    case JournalState::Empty:
        RemoveFile(path_);
        return;
    case JournalState::Readable:
        haveEarlier_ = true;
        return;
    case JournalState::Damaged: {
        uint64_t size = 0;
        int64_t modified = 0;
        FileStamp(path_, size, modified);
        const std::string aside = path_ + ".damaged-" + std::to_string(modified);
        const bool moved = RenameFile(path_, aside);
        Notice("the batch journal " + path_ + " cannot be read and is not used" +
               (moved ? "; it was kept as " + aside : std::string()));
        if (!moved) RemoveFile(path_);
        earlier_ = JournalContents{};
        return;
    }
    }
}

void BatchJournal::Begin(const BatchIdentity& batch) {
    batch_ = batch;
    if (!haveEarlier_) return;
    if (earlier_.batch == batch) {
        sameBatch_ = true;
        headerWritten_ = true;
        TraceNote("resuming the batch of " + batch.commandFile + " from the journal");
        return;
    }
    std::string printed;
    for (const auto& [number, line] : earlier_.lines) {
        if (line.resolved && line.ok) printed += " " + std::to_string(number);
    }
    std::string note = "batch journal of another batch discarded: " + earlier_.batch.commandFile +
                       ", lines printed:" + (printed.empty() ? std::string(" none") : printed);
    if (const auto doubt = earlier_.InDoubt()) note += ", line " + std::to_string(*doubt) + " in doubt";
    TraceNote(note);
    RemoveFile(path_);
    haveEarlier_ = false;
    earlier_ = JournalContents{};
}

const JournalLine* BatchJournal::Earlier(size_t line) const {
    if (!sameBatch_) return nullptr;
    const auto it = earlier_.lines.find(line);
    return it == earlier_.lines.end() ? nullptr : &it->second;
}

std::optional<size_t> BatchJournal::InDoubt() const {
    return sameBatch_ ? earlier_.InDoubt() : std::nullopt;
}

bool BatchJournal::Write(const Bytes& records, bool wait) {
    if (disabled_) return false;
    if (!file_) {
        std::string error;
        file_ = open_(path_, error);
        if (!file_) {
            Disable("cannot create " + path_ + ": " + error);
            return false;
        }
    }
    Bytes text;
    if (!headerWritten_) text = HeaderRecord(batch_);
    text += unwritten_;
    text += records;
    if (!file_->Append(text)) {
        Disable("cannot write " + path_ + ": " + file_->ErrorText());
        return false;
    }
    headerWritten_ = true;
    unwritten_.clear();
    file_->StartFlush();
    if (wait && !file_->FinishFlush()) {
        Disable("cannot flush " + path_ + ": " + file_->ErrorText());
        return false;
    }
    return true;
}

void BatchJournal::Disable(const std::string& why) {
    disabled_ = true;
    Notice("batch journal off, the run goes on without it: " + why);
}

void BatchJournal::PrepareCommand(size_t line, const Bytes& expectedBefore, int answerDelayMs) {
    prepared_.reset();
    if (Write(CommandRecord(line, expectedBefore, answerDelayMs), false)) {
        prepared_ = std::make_pair(line, expectedBefore);
    }
}

bool BatchJournal::CommandLeaving(size_t line, const Bytes& statusBefore, int answerDelayMs) {
    if (disabled_) return false;
    if (prepared_ && prepared_->first == line && prepared_->second == statusBefore) {
        prepared_.reset();
        if (file_->FinishFlush()) return true;
        Disable("cannot flush " + path_ + ": " + file_->ErrorText());
        return false;
    }
    prepared_.reset();
    return Write(CommandRecord(line, statusBefore, answerDelayMs), true);
}

void BatchJournal::Outcome(size_t line, bool ok, const Bytes& statusValue) {
    unwritten_ += OutcomeRecord(line, ok, statusValue);
}

void BatchJournal::FlushAll() {
    prepared_.reset();
    if (!file_ && !headerWritten_) return;  // nothing was ever sent
    if (file_ || !unwritten_.empty()) Write(Bytes(), true);
}

void BatchJournal::Finish() {
    file_.reset();
    if (!RemoveFile(path_)) Notice("cannot remove the batch journal " + path_);
}

}  // namespace tillwire
