/*
 * Keeps the watcher's batches on disk as pairs, a copy of the text in one folder and a small
 * record of its state in another, with a map in memory that mirrors the records. A batch enters
 * through AddText or AddFile, which write the copy, then the record, then the map; Mark changes
 * its state and Remove takes it out, copy first. Load rebuilds the map at the start and relies on
 * that order to tell what a half-done step left behind. The lock guards only the maps and sets,
 * not the work on disk.
 */
#include "batch_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "file_system.h"
#include "trace.h"

namespace tillwire::watch {

namespace {

// Digits of the stamp that starts a claimed name. A long long has at most 19, so zero padding to
// 20 makes the order of the names the order of the stamps.
constexpr size_t kStampLength = 20;
constexpr char kRecordHeader[] = "tillwire-batch 1";
constexpr uint64_t kLargestRecord = 64 * 1024;

// A value as a record keeps it: printable ASCII as it is, every other byte
// (and '%') as %XX, so a name in any code page comes back byte for byte.
std::string Escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Blanks and line ends are escaped too, as a raw line end in a value would end its field.
        // "a b%" is kept as "a%20b%25".
        if (u <= 0x20 || u >= 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Capitals only, as Escaped writes them; a lower-case digit makes the record unreadable.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reverse of Escaped. False for a '%' without two hexadecimal digits behind it; value then
// holds only the part before it.
bool Unescaped(const std::string& text, std::string& value) {
    value.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            value += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        value += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// Plain digits only, no sign or blank. Nineteen nines still fit a uint64_t, so the limit on the
// length rules out overflow.
bool Number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string RecordText(const BatchRecord& batch) {
    std::string text = std::string(kRecordHeader) + "\n";
    const auto field = [&text](const char* name, const std::string& value) {
        text += std::string(name) + " " + Escaped(value) + "\n";
    };
    field("id", batch.id);
    field("source", SourceName(batch.source));
    field("name", batch.name);
    field("key", batch.key);
    field("state", batch.state);
    field("why", batch.why);
    field("size", std::to_string(batch.size));
    field("modified", std::to_string(batch.modifiedNs));
    field("cut-line", std::to_string(batch.cutLine));
    field("cut-bytes", std::to_string(batch.cutBytes));
    field("lines", std::to_string(batch.lines));
    // Last, so that a record cut short lacks it. It comes out as "end" and a blank, and
    // ParseRecord needs that blank to split the line.
    field("end", "");
    return text;
}

// False when the text is no whole record.
bool ParseRecord(const std::string& text, BatchRecord& batch) {
    // Fields are gathered by name first, so their order is free, a name not asked for below does
    // no harm, and of a repeated one the last counts.
    std::map<std::string, std::string> fields;
    size_t at = 0;
    bool first = true, ended = false;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A last line without its line end was cut off, so the record is not whole.
        if (end == std::string::npos) return false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != kRecordHeader) return false;
            first = false;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        std::string value;
        if (!Unescaped(line.substr(space + 1), value)) return false;
        fields[line.substr(0, space)] = value;
        if (line.compare(0, space, "end") == 0) ended = true;
    }
    if (!ended) return false;  // cut short: never taken for a whole one
    for (const char* name : {"id", "source", "name", "key", "state", "why", "size", "modified", "cut-line",
                             "cut-bytes", "lines"}) {
        if (!fields.count(name)) return false;
    }
    uint64_t modified = 0;
    if (!Number(fields["size"], batch.size) || !Number(fields["modified"], modified) ||
        !Number(fields["cut-line"], batch.cutLine) || !Number(fields["cut-bytes"], batch.cutBytes) ||
        !Number(fields["lines"], batch.lines)) {
        return false;
    }
    batch.modifiedNs = static_cast<int64_t>(modified);
    batch.id = fields["id"];
    const std::string& source = fields["source"];
    if (source != "folder" && source != "http") return false;
    batch.source = source == "http" ? BatchSource::Http : BatchSource::Folder;
    batch.name = fields["name"];
    batch.key = fields["key"];
    batch.state = fields["state"];
    batch.why = fields["why"];
    // An unknown state makes the record unreadable too. The batch is already filled in by then, so
    // a caller must not use it after false.
    return batch.state == "queued" || batch.state == "printed" || batch.state == "failed";
}

}  // namespace

// These words are stored in the records and ParseRecord compares against them, so a change here
// needs one there and leaves older records unreadable.
const char* SourceName(BatchSource source) { return source == BatchSource::Http ? "http" : "folder"; }

// Puts a stamp in nanoseconds before the name. Within a process the stamps always rise, even when
// the clock stands still or is set back: with 500 given out last and the clock at 480, the next is
// 501.
std::string NewClaimName(const std::string& name) {
    static std::atomic<long long> last{0};
    const long long now = static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    long long seen = last.load();
    long long stamp;
    // When another thread was quicker, the failed exchange loads its stamp into seen, and the next
    // round goes one above that.
    do {
        stamp = std::max(now, seen + 1);
    } while (!last.compare_exchange_weak(seen, stamp));
    // Twenty digits, the dash and the closing zero.
    char text[kStampLength + 2];
    std::snprintf(text, sizeof text, "%020lld-", stamp);
    return text + name;
}

bool IsClaimedName(const std::string& name) {
    // At least one character must follow the dash, so a bare stamp is not a claimed name.
    if (name.size() <= kStampLength + 1 || name[kStampLength] != '-') return false;
    return std::all_of(name.begin(), name.begin() + kStampLength, [](char c) { return c >= '0' && c <= '9'; });
}

std::string NameInClaim(const std::string& claimed) {
    return IsClaimedName(claimed) ? claimed.substr(kStampLength + 1) : claimed;
}

// Takes the text in blocks of any size and finds the first 0 byte, the line it stands in and what
// follows it. For "A", CR LF, "B", 0, "C" the line is 2 and one byte follows. Line ends are
// counted only up to that 0 byte.
void CutFinder::Add(const char* data, size_t size) {
    size_t i = 0;
    if (cutLine_ == 0) {
        // Line ends as the driver reads them: CR LF, a lone CR, a lone LF.
        for (; i < size; ++i) {
            const char c = data[i];
            if (c == '\0') {
                cutLine_ = lineEnds_ + 1;
                ++i;
                break;
            }
            if (c == '\n') {
                // The LF of a CR LF was counted with its CR. lastWasCr_ is a member because the
                // two may fall into different blocks.
                if (!lastWasCr_) ++lineEnds_;
                lastWasCr_ = false;
            } else {
                if (c == '\r') ++lineEnds_;
                lastWasCr_ = c == '\r';
            }
        }
        if (cutLine_ == 0) return;
    }
    // After the cut all bytes count, zeros too, but the 0 byte that made the cut does not, as i is
    // already past it.
    after_ += size - i;
    if (!more_) more_ = std::any_of(data + i, data + size, [](char c) { return c != '\0'; });
}

uint64_t CutFinder::BytesAfter() const { return more_ ? after_ : 0; }

BatchQueue::BatchQueue(std::unique_ptr<OwnFolder> texts, std::unique_ptr<OwnFolder> records)
    : texts_(std::move(texts)), records_(std::move(records)) {}

// Matches records with copies. A record with its copy is taken as it is, a record alone is
// removed, a copy alone gets a new record as queued, and a record that cannot be read holds its
// batch back. What the user should know goes into notes.
void BatchQueue::Load(const std::function<bool(const std::string& id)>& overHttp, std::vector<std::string>& notes) {
    std::map<std::string, BatchRecord> found;
    std::vector<std::string> damaged;
    for (const FolderEntry& entry : records_->List()) {
        if (!IsClaimedName(entry.name)) continue;
        std::string text, why;
        FolderEntry seen;
        const ReadOutcome outcome = records_->Read(
            entry.name, kLargestRecord, [&](const char* d, size_t n) { return text.append(d, n), true; }, seen, why);
        BatchRecord batch;
        // The id inside must be the file's own name, as Mark and Remove reach the files through
        // the id.
        if (outcome != ReadOutcome::Read || !ParseRecord(text, batch) || batch.id != entry.name) {
            // Its state is unknown (it may have printed): neither it nor its
            // copy is touched.
            notes.push_back("the batch record " + records_->Path() + entry.name + " cannot be read" +
                            (why.empty() ? std::string() : " (" + why + ")") +
                            "; the batch is left as it is, not printed");
            damaged.push_back(entry.name);
            continue;
        }
        found[batch.id] = batch;
    }
    std::map<std::string, FolderEntry> copies;
    for (const FolderEntry& entry : texts_->List()) {
        if (IsClaimedName(entry.name) && entry.kind == EntryKind::Regular) copies[entry.name] = entry;
    }
    for (auto it = found.begin(); it != found.end();) {
        if (copies.count(it->first)) {
            ++it;
            continue;
        }
        // Its copy went when it left the queue; the record was to go next.
        TraceNote("watcher: the batch " + it->first + " had finished; its record goes");
        records_->Remove(it->first);
        it = found.erase(it);
    }
    for (const auto& [id, entry] : copies) {
        // Without the check against damaged, a copy whose record is unreadable would count as new
        // and be queued, though it may have printed already.
        if (found.count(id) || std::find(damaged.begin(), damaged.end(), id) != damaged.end()) continue;
        // A whole copy (copies are written under another name and renamed
        // when flushed) whose record was cut off: taken in as it is.
        BatchRecord batch;
        batch.id = id;
        batch.source = overHttp(id) ? BatchSource::Http : BatchSource::Folder;
        batch.name = NameInClaim(id);
        batch.state = "queued";
        batch.modifiedNs = entry.modifiedNs;
        CutFinder cut;
        FolderEntry seen;
        std::string why;
        // The record's figures were lost with it, so the whole copy is read again to work them
        // out, with no limit on its size.
        const ReadOutcome read = texts_->Read(
            id, UINT64_MAX, [&](const char* d, size_t n) { return cut.Add(d, n), true; }, seen, why);
        batch.size = seen.size;
        batch.cutBytes = cut.BytesAfter();
        batch.cutLine = batch.cutBytes > 0 ? cut.Line() : 0;
        batch.lines = cut.Lines();
        if (read != ReadOutcome::Read || !Keep(batch, why)) {
            notes.push_back("the batch " + texts_->Path() + id + " has no record and none can be written (" + why +
                            "); it is left as it is, not printed");
            continue;
        }
        found[id] = batch;
    }
    // Everything above worked on local maps, so the lock is needed only for the exchange and
    // others never see a half-loaded queue.
    DeskGuard guard(lock_);
    batches_ = std::move(found);
    heldBack_.insert(damaged.begin(), damaged.end());
}

// Writes the whole record under the batch's id, for a new batch and for a changed state alike. It
// leaves the map alone: callers update that only after true, so memory never runs ahead of the
// disk.
bool BatchQueue::Keep(const BatchRecord& batch, std::string& why) {
    std::unique_ptr<NewFile> file = records_->Create(batch.id, why);
    if (!file) return false;
    const std::string text = RecordText(batch);
    if (!file->Write(text.data(), text.size())) {
        why = file->ErrorText();
        return false;
    }
    return file->Commit(why);
}

// Queues a text that is already in memory. If the program stops between copy and record, Load
// finds the copy alone and queues it.
bool BatchQueue::AddText(BatchRecord batch, std::string_view text, std::string& why) {
    std::unique_ptr<NewFile> copy = texts_->Create(batch.id, why);
    if (!copy) return false;
    if (!copy->Write(text.data(), text.size())) {
        why = copy->ErrorText();
        return false;
    }
    if (!copy->Commit(why)) return false;
    CutFinder cut;
    cut.Add(text.data(), text.size());
    batch.state = "queued";
    batch.size = text.size();
    batch.cutBytes = cut.BytesAfter();
    batch.cutLine = batch.cutBytes > 0 ? cut.Line() : 0;
    batch.lines = cut.Lines();
    if (!Keep(batch, why)) {
        // The caller is told that the batch was not taken, so its copy must go, or the next Load
        // would queue it after all.
        texts_->Remove(batch.id);
        return false;
    }
    DeskGuard guard(lock_);
    batches_[batch.id] = batch;
    return true;
}

// Announces an id before AddFile has read its file, so that ToPrint lists it in the meantime.
void BatchQueue::Claiming(const std::string& id) {
    DeskGuard guard(lock_);
    claiming_.insert(id);
}

BatchQueue::Intake BatchQueue::AddFile(BatchRecord batch, OwnFolder& from, const std::string& name,
                                       uint64_t maxBytes, std::string& why) {
    const Intake intake = ReadFile(batch, from, name, maxBytes, why);
    // After NotKept the id stays announced and ToPrint goes on listing it. On success ReadFile has
    // already put the batch into the map, so the id is in one place or the other without a gap.
    if (intake != Intake::NotKept) {
        DeskGuard guard(lock_);
        claiming_.erase(batch.id);
    }
    return intake;
}

BatchQueue::Intake BatchQueue::ReadFile(BatchRecord& batch, OwnFolder& from, const std::string& name,
                                        uint64_t maxBytes, std::string& why) {
    std::unique_ptr<NewFile> copy = texts_->Create(batch.id, why);
    if (!copy) {
        why = "cannot write its copy into " + texts_->Path() + ": " + why;
        return Intake::NotKept;
    }
    bool kept = true;
    CutFinder cut;
    FolderEntry seen;
    const ReadOutcome outcome = from.Read(
        name, maxBytes,
        [&](const char* data, size_t size) {
            cut.Add(data, size);
            // A failed write stops the reading, which then ends as Failed just like a fault in the
            // source. kept tells the two apart below: NotKept for the watcher's own folder,
            // Unreadable for the file.
            return kept = copy->Write(data, size);
        },
        seen, why);
    switch (outcome) {
    case ReadOutcome::Read:
        break;
    case ReadOutcome::Missing:
        return Intake::Missing;
    case ReadOutcome::Refused:
        return Intake::Refused;
    case ReadOutcome::Failed:
        if (!kept) {
            why = "cannot write its copy into " + texts_->Path() + ": " + copy->ErrorText();
            return Intake::NotKept;
        }
        return Intake::Unreadable;
    }
    // A limit on lines besides the one on bytes, since many short lines fit into few bytes. It
    // comes before the Commit, so a refused file leaves no record and no finished copy.
    if (cut.Lines() > maxBytes / kBytesPerLine) {
        why = "a file of " + std::to_string(cut.Lines()) + " lines, more than the " +
              std::to_string(maxBytes / kBytesPerLine) + " the watcher takes (" +
              std::to_string(kBytesPerLine) + " bytes a line of LargestFileMB)";
        return Intake::Refused;
    }
    // The copy carries the time the file had when it was read.
    copy->SetModified(seen.modifiedNs);
    if (!copy->Commit(why)) {
        why = "cannot keep its copy in " + texts_->Path() + ": " + why;
        return Intake::NotKept;
    }
    batch.state = "queued";
    batch.size = seen.size;
    batch.modifiedNs = seen.modifiedNs;
    batch.cutBytes = cut.BytesAfter();
    batch.cutLine = batch.cutBytes > 0 ? cut.Line() : 0;
    batch.lines = cut.Lines();
    if (!Keep(batch, why)) {
        texts_->Remove(batch.id);
        why = "cannot keep its record in " + records_->Path() + ": " + why;
        return Intake::NotKept;
    }
    DeskGuard guard(lock_);
    batches_[batch.id] = batch;
    return Intake::Added;
}

bool BatchQueue::Has(const std::string& id) const {
    DeskGuard guard(lock_);
    return batches_.count(id) != 0;
}

// Also true for batches held back by Load because of a damaged record; Has, Find and Next do not
// see those.
bool BatchQueue::Knows(const std::string& id) const {
    DeskGuard guard(lock_);
    return batches_.count(id) != 0 || heldBack_.count(id) != 0;
}

bool BatchQueue::Find(const std::string& id, BatchRecord& batch) const {
    DeskGuard guard(lock_);
    const auto found = batches_.find(id);
    if (found == batches_.end()) return false;
    batch = found->second;
    return true;
}

// The map is sorted by id, and claimed names begin with their padded stamp, so the first
// unfinished batch is the oldest. The caller gets a copy and can use it without the lock.
bool BatchQueue::Next(BatchRecord& batch) const {
    DeskGuard guard(lock_);
    for (const auto& [id, record] : batches_) {
        if (!record.Finished()) {
            batch = record;
            return true;
        }
    }
    return false;
}

std::vector<BatchRecord> BatchQueue::Finished() const {
    DeskGuard guard(lock_);
    std::vector<BatchRecord> finished;
    for (const auto& [id, record] : batches_) {
        if (record.Finished()) finished.push_back(record);
    }
    return finished;
}

// Ids still being claimed together with the unfinished ones in the queue. For a moment AddFile has
// an id in both, so doubles are dropped; unique only sees neighbours, hence the sort before it.
std::vector<std::string> BatchQueue::ToPrint() const {
    DeskGuard guard(lock_);
    std::vector<std::string> ids(claiming_.begin(), claiming_.end());
    for (const auto& [id, record] : batches_) {
        if (!record.Finished()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<BatchRecord> BatchQueue::All() const {
    DeskGuard guard(lock_);
    std::vector<BatchRecord> all;
    for (const auto& [id, record] : batches_) all.push_back(record);
    return all;
}

// The record is written before the map changes, so when the disk refuses, the batch keeps its old
// state in both. Find and the last step each take the lock for themselves; it is not held during
// the writing.
bool BatchQueue::Mark(const std::string& id, const std::string& state, const std::string& why,
                      std::string& reason) {
    BatchRecord batch;
    if (!Find(id, batch)) {
        reason = "the batch " + id + " is not in the queue";
        return false;
    }
    batch.state = state;
    batch.why = why;
    if (!Keep(batch, reason)) {
        reason = "cannot keep its record in " + records_->Path() + ": " + reason;
        return false;
    }
    DeskGuard guard(lock_);
    batches_[id] = batch;
    return true;
}

bool BatchQueue::Remove(const std::string& id, std::string& why) {
    // The copy first: a record left behind is then known as finished.
    if (!texts_->Remove(id) || !texts_->Sync()) {
        why = "cannot remove the copy " + texts_->Path() + id + ": " + LastOsErrorText();
        return false;
    }
    {
        DeskGuard guard(lock_);
        batches_.erase(id);
    }
    // Still a success: the copy is gone and the batch has left the map, so a record that stays
    // cannot bring it back.
    if (!records_->Remove(id) || !records_->Sync()) {
        // Known as finished at the next start, when it goes.
        TraceNote("watcher: the record " + records_->Path() + id + " cannot be removed: " + LastOsErrorText());
    }
    return true;
}

}  // namespace tillwire::watch
