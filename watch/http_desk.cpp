/*
 * Keeps a record for each batch submitted over HTTP, in memory and as a JSON file, and joins it
 * with the live state of printing to answer questions about it. Load must come before requests, or
 * kept keys look new. Submit writes the record and then queues the text; the printing side reports
 * through Printing, Waiting, Silent, AnswersAgain, Done and Failed, and Find, AwaitFinished and
 * Status read the result. Public methods take lock_ around the shared state, while the helpers
 * Fill, Keep, ToPrint and ByClaimed take none and rely on the caller holding it. Folder batches
 * live in memory only.
 */
#include "http_desk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "command_lines.h"
#include "folder_watch.h"
#include "result_code.h"
#include "sha256.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire::watch {

namespace {

using nlohmann::json;

constexpr char kRecordSuffix[] = ".json";
// Status orders batches by this many leading characters of their claims.
constexpr size_t kStampLength = 20;
constexpr int64_t kPruneEveryS = 3600;
constexpr int kAwaitSliceMs = 5;  // a waiting request looks at its record this often

// Wall-clock time, because it is written into records and compared again after a restart.
int64_t NowS() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2026-12-17T21:40:00Z" from seconds since 1970 (days to civil date:
// the proleptic Gregorian calendar, no time zone, no platform call).
std::string UtcText(int64_t seconds) {
    // A record not yet finished holds 0 here, which becomes an empty text instead of 1970.
    if (seconds <= 0) return std::string();
    const int64_t days = seconds / 86400;
    const int64_t secondOfDay = seconds % 86400;
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its year; an era
    // is 400 years or 146097 days. Day 0 of 1970 gives z 719468, era 4, dayOfEra 135080, yearOfEra
    // 369 and dayOfYear 306; then mp is 10, day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months counted from March: 0 is March, 10 January and 11 February.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began the March before, hence the 1 added.
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];  // room for any value the compiler can think of
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    return text;
}

// The lines of a text as the batch pass reads them.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    LineCursor cursor(text);
    for (std::string_view line; cursor.Next(line);) lines.emplace_back(line);
    return lines;
}

const char* WaitingReason(int code) {
    switch (code) {
    case rcCannotOpenPort:
        return "port";
    case rcNoEcr:
        return "no-answer";
    case rcInDoubt:
        return "in-doubt";
    default:
        return "other";
    }
}

// Everything of a record the disk keeps.
json RecordJson(const std::string& scope, const std::string& key, const std::string& bodyHash,
                const std::string& claimed, int64_t acceptedS, int64_t finishedS, const http::BatchView& view) {
    json object = {{"format", 1},        {"scope", scope},         {"key", key},
                   {"body", bodyHash},   {"claimed", claimed},     {"accepted", acceptedS},
                   {"finished", finishedS}, {"state", view.state}, {"why", view.why},
                   {"answer", view.answer}};
    // Each line is an array of five texts that Load reads back by position, so a change of order
    // here must be made there too, and would misread records already on disk.
    json lines = json::array();
    for (const http::LineView& line : view.lines) {
        lines.push_back({line.text, line.answer, line.outcome, line.series, line.status});
    }
    object["lines"] = lines;
    return object;
}

// With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
// throw on them.
std::string Dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

HttpDesk::HttpDesk(std::unique_ptr<OwnFolder> keys, BatchQueue& queue) : keys_(std::move(keys)), queue_(queue) {
    register_.text = "ready";
}

bool HttpDesk::Claims(const std::string& claimed) {
    DeskGuard guard(lock_);
    return ByClaimed(claimed) != nullptr;
}

// The newline keeps scope "ab" with key "c" apart from scope "a" with key "bc". The id is the key
// in records_ and the file's name, and Load computes it again, so another formula would make it
// turn away the records already kept.
std::string HttpDesk::IdOf(const std::string& scope, const std::string& key) {
    // The key never becomes a file name: a hash of it and its token's scope.
    return http::Sha256Hex(scope + "\n" + key).substr(0, 40);
}

void HttpDesk::Load(std::vector<std::string>& notes) {
    DeskGuard guard(lock_);
    for (const FolderEntry& entry : keys_->List()) {
        // Where the suffix would start: 40 for an id of 40 digits. A name of five characters or
        // fewer gives 0, which keeps compare and substr within the name.
        const size_t suffix = entry.name.size() > 5 ? entry.name.size() - 5 : 0;
        if (entry.kind != EntryKind::Regular || entry.name.compare(suffix, 5, kRecordSuffix) != 0) continue;
        std::string text, why;
        FolderEntry seen;
        const ReadOutcome outcome = keys_->Read(
            entry.name, 64ull * 1024 * 1024, [&](const char* d, size_t n) { return text.append(d, n), true; }, seen,
            why);
        Record record;
        record.id = entry.name.substr(0, suffix);
        try {
            // Thrown so that a failed read ends in the same note as broken JSON, a missing field
            // or a wrong type; one bad file does not stop the others from loading.
            if (outcome != ReadOutcome::Read) throw std::runtime_error(why);
            const json object = json::parse(text);
            record.scope = object.at("scope").get<std::string>();
            record.key = object.at("key").get<std::string>();
            record.bodyHash = object.at("body").get<std::string>();
            record.claimed = object.at("claimed").get<std::string>();
            record.acceptedS = object.at("accepted").get<int64_t>();
            record.finishedS = object.at("finished").get<int64_t>();
            record.view.state = object.at("state").get<std::string>();
            record.view.why = object.at("why").get<std::string>();
            record.view.answer = object.at("answer").get<std::string>();
            for (const json& line : object.at("lines")) {
                record.view.lines.push_back({line.at(0).get<std::string>(), line.at(1).get<std::string>(),
                                             line.at(2).get<std::string>(), line.at(3).get<std::string>(),
                                             line.at(4).get<std::string>()});
            }
        } catch (const std::exception& e) {
            notes.push_back("the batch key record " + keys_->Path() + entry.name + " cannot be read (" + e.what() +
                            "); it is left as it is");
            continue;
        }
        // A file that was renamed, or whose scope or key was altered, would sit under an id that
        // no lookup of its key computes.
        if (record.id != IdOf(record.scope, record.key)) {
            notes.push_back("the batch key record " + keys_->Path() + entry.name +
                            " does not belong to its name; it is left as it is");
            continue;
        }
        // These fields are not in the file; they are rebuilt from those that are.
        record.view.source = "http";
        record.view.key = record.key;
        record.view.accepted = UtcText(record.acceptedS);
        record.view.finished = UtcText(record.finishedS);
        records_[record.id] = std::move(record);
    }
    // Lets the next Prune run at once instead of waiting out its hour.
    lastPruneS_ = 0;
}

// Writes the whole record as a new file under its id and commits it last; on failure why holds the
// reason. Done and Failed change the record in memory only after this has succeeded, so memory
// does not run ahead of the disk there.
bool HttpDesk::Keep(const Record& record, std::string& why) {
    std::unique_ptr<NewFile> file = keys_->Create(record.id + kRecordSuffix, why);
    if (!file) return false;
    const std::string text = Dumped(RecordJson(record.scope, record.key, record.bodyHash, record.claimed,
                                               record.acceptedS, record.finishedS, record.view));
    if (!file->Write(text.data(), text.size())) {
        why = file->ErrorText();
        return false;
    }
    return file->Commit(why);
}

// Builds what a client sees: the kept view, overlaid with the live state unless the batch is
// finished. Waiting wins over printing when both name the claim. The caller passes the queue so
// that Status can list it once for many batches.
void HttpDesk::Fill(const std::string& claimed, const http::BatchView& kept, http::BatchView& view,
                    const std::vector<std::string>& queue) const {
    view = kept;
    if (view.Finished()) return;
    view.state = claimed == printing_ ? "printing" : "queued";
    if (claimed == waitingFor_) {
        view.state = "waiting";
        view.waitingReason = waitingReason_;
        view.waitingText = waitingText_;
        view.waitingLine = waitingLine_;
        view.waitingSince = UtcText(waitingSinceS_);
    }
    // The number of batches ahead: with claims a, b and c queued, b gets 1. The binary search
    // needs queue in ascending order; a claim not in it gets the place where it would stand.
    view.position = static_cast<size_t>(std::lower_bound(queue.begin(), queue.end(), claimed) - queue.begin());
}

// Makes a repeated request harmless: the same key with the same text reports the batch already
// there, and with another text gives OtherBody. Only a new key, or one whose batch is neither
// finished nor in the queue, goes on to be queued.
http::Submitted HttpDesk::Submit(const std::string& scope, const std::string& key, const std::string& commandText,
                                 http::BatchView& view, std::string& why) {
    DeskGuard guard(lock_);
    const std::string id = IdOf(scope, key);
    const std::string bodyHash = http::Sha256Hex(commandText);
    auto known = records_.find(id);
    if (known != records_.end()) {
        Record& record = known->second;
        if (record.bodyHash != bodyHash) return http::Submitted::OtherBody;
        // Finished is asked first, so a batch with a result is not printed again even if the queue
        // no longer has its claim.
        if (record.view.Finished() || queue_.Has(record.claimed)) {
            Fill(record.claimed, record.view, view, ToPrint());
            return http::Submitted::Known;
        }
        // Kept, but its file never reached the queue (cut off in between):
        // nothing of it was printed, so it is queued now.
        TraceNote("http: batch " + record.id + " was kept but never queued; queued now");
    }
    // Refers to the record already in the map or to the local one; a new record enters records_
    // only once the queue has taken its text.
    Record fresh;
    Record& record = known != records_.end() ? known->second : fresh;
    if (known == records_.end()) {
        record.id = id;
        record.scope = scope;
        record.key = key;
        record.bodyHash = bodyHash;
        record.acceptedS = NowS();
        record.view.source = "http";
        record.view.key = key;
        record.view.accepted = UtcText(record.acceptedS);
    }
    record.view.state = "queued";
    // A batch queued again gets a new claim too, while its id and time of acceptance stay.
    record.claimed = NewClaimName(std::string("http-") + id.substr(0, 16) + ".txt");
    // The record first: a batch in the queue always has its key kept.
    if (!Keep(record, why)) {
        why = "cannot keep its key in " + keys_->Path() + ": " + why;
        return http::Submitted::Failed;
    }
    BatchRecord batch;
    batch.id = record.claimed;
    batch.source = BatchSource::Http;
    batch.name = NameInClaim(record.claimed);
    batch.key = key;
    if (!queue_.AddText(batch, commandText, why)) {
        why = "cannot put it into the queue: " + why;
        // A new key is forgotten again, so a retry starts afresh. A known one keeps its record,
        // and a retry finds it missing from the queue and queues it.
        if (known == records_.end()) keys_->Remove(record.id + kRecordSuffix);
        return http::Submitted::Failed;
    }
    if (known == records_.end()) records_[id] = record;
    Fill(records_[id].claimed, records_[id].view, view, ToPrint());
    TraceNote("http: batch " + id + " queued as " + records_[id].claimed);
    WakeUp();
    return http::Submitted::Accepted;
}

bool HttpDesk::Find(const std::string& scope, const std::string& key, http::BatchView& view) {
    DeskGuard guard(lock_);
    const auto known = records_.find(IdOf(scope, key));
    if (known == records_.end()) return false;
    Fill(known->second.claimed, known->second.view, view, ToPrint());
    return true;
}

// False means the key is unknown. True does not mean finished: it also comes when the time is up
// or a stop is requested, so the caller has to look at the view. A waitMs of 0 looks once and does
// not pause.
bool HttpDesk::AwaitFinished(const std::string& scope, const std::string& key, int waitMs, http::BatchView& view) {
    // Looks at the record alone while it waits (no folder listed), then
    // fills the whole view once.
    const std::string id = IdOf(scope, key);
    const int64_t end = NowMs() + waitMs;
    for (;;) {
        bool finished = false;
        {
            // The guard ends with this block, before the pause; held through it, the lock would
            // keep Done from recording the very result awaited. Find then takes the lock itself.
            DeskGuard guard(lock_);
            const auto known = records_.find(id);
            if (known == records_.end()) return false;
            finished = known->second.view.Finished();
        }
        if (finished || NowMs() >= end || StopRequested()) return Find(scope, key, view);
        Pause(kAwaitSliceMs);
    }
}

http::DeskStatus HttpDesk::Status() {
    DeskGuard guard(lock_);
    http::DeskStatus status;
    status.reg = register_;
    const std::vector<std::string> queue = ToPrint();
    status.queued = queue.size();
    // The newest HTTP batches and folder batches together, by their claims'
    // stamps; only those shown are filled in.
    struct Shown {
        // Pointers into records_ and folderBatches_, good only while the lock is held and neither
        // container changes, which is so until the return.
        const std::string* claimed;
        const http::BatchView* kept;
    };
    std::vector<Shown> all;
    for (const auto& [id, record] : records_) all.push_back({&record.claimed, &record.view});
    for (const auto& [claimed, view] : folderBatches_) all.push_back({&claimed, &view});
    const size_t shown = std::min(all.size(), kLastBatches);
    // Puts just the shown batches in order at the front, newest first; the rest stay unsorted.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(),
                      [](const Shown& a, const Shown& b) {
                          return a.claimed->compare(0, kStampLength, *b.claimed, 0, kStampLength) > 0;
                      });
    for (size_t i = 0; i < shown; ++i) {
        status.batches.emplace_back();
        Fill(*all[i].claimed, *all[i].kept, status.batches.back(), queue);
    }
    return status;
}

std::vector<std::string> HttpDesk::ToPrint() {
    // An HTTP batch counts as printed from the moment its result is kept
    // under its key, a moment before the queue's record says so.
    std::vector<std::string> ids = queue_.ToPrint();
    // remove_if keeps the order of those left, which the binary search in Fill relies on.
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [this](const std::string& id) {
                                 const Record* record = ByClaimed(id);
                                 return record && record->view.Finished();
                             }),
              ids.end());
    return ids;
}

// Searches record by record, since the map is ordered by id and not by claim. Null means that no
// HTTP record has the claim, as for a folder batch; the pointer is to be used only under the lock.
HttpDesk::Record* HttpDesk::ByClaimed(const std::string& claimed) {
    for (auto& [id, record] : records_) {
        if (record.claimed == claimed) return &record;
    }
    return nullptr;
}

// Returns a copy, which stays good after the lock is released; empty when no record has the claim.
std::string HttpDesk::KeyOf(const std::string& claimed) {
    DeskGuard guard(lock_);
    const Record* record = ByClaimed(claimed);
    return record ? record->key : std::string();
}

void HttpDesk::Printing(const std::string& claimed) {
    DeskGuard guard(lock_);
    printing_ = claimed;
    // Ends the wait of another batch only. If this one was waiting it still shows as waiting, and
    // its waitingSinceS_ survives, until AnswersAgain, Register or its end clears it.
    if (waitingFor_ != claimed) waitingFor_.clear();
}

void HttpDesk::Waiting(const std::string& claimed, int resultCode, const std::string& text, size_t line) {
    DeskGuard guard(lock_);
    printing_.clear();
    // The clock starts only when the waiting batch changes, so repeated reports of one wait keep
    // its first time.
    if (waitingFor_ != claimed) waitingSinceS_ = NowS();
    waitingFor_ = claimed;
    waitingReason_ = WaitingReason(resultCode);
    waitingText_ = text;
    // Only a batch in doubt names a line; 0 stands for none.
    waitingLine_ = resultCode == rcInDoubt ? line : 0;
}

void HttpDesk::Silent(const std::string& claimed, const std::string& text, size_t line, int64_t silentForMs) {
    DeskGuard guard(lock_);
    printing_.clear();
    // Dated back to when the silence began: 12500 ms puts the start 12 seconds before now, and a
    // negative value counts as 0.
    if (waitingFor_ != claimed) waitingSinceS_ = NowS() - std::max<int64_t>(0, silentForMs) / 1000;
    waitingFor_ = claimed;
    waitingReason_ = WaitingReason(rcNoEcr);
    waitingText_ = text;
    waitingLine_ = line;
}

// The counterpart of Silent: the batch shows as printing again, and a later silence gets a new
// start time.
void HttpDesk::AnswersAgain(const std::string& claimed) {
    DeskGuard guard(lock_);
    printing_ = claimed;
    if (waitingFor_ == claimed) waitingFor_.clear();
}

// Joins the text sent, the answer and the report line by line into the kept result. On false the
// record in memory is still unfinished and printing_ and waitingFor_ are untouched, so the call
// can be made again.
bool HttpDesk::Done(const std::string& claimed, const std::string& commandText, const std::string& answer,
                    const RunReport& report, std::string& why) {
    DeskGuard guard(lock_);
    // The register's values as this batch last read them.
    if (!report.lines.empty()) {
        register_.series = report.lines.back().series;
        register_.status = report.lines.back().statusValue;
    }
    Record* record = ByClaimed(claimed);
    if (!record) return true;  // a folder batch: FolderBatch tells its fate
    // Worked on as a copy, so that a failed Keep leaves the real record as it was.
    Record done = *record;
    done.view.state = "done";
    done.view.why.clear();
    done.view.answer = answer;
    done.view.lines.clear();
    const std::vector<std::string> sent = LinesOf(commandText);
    const std::vector<std::string> answered = LinesOf(answer);
    auto outcome = report.lines.begin();
    for (size_t i = 0; i < sent.size(); ++i) {
        http::LineView line;
        line.text = sent[i];
        // An answer with fewer lines than the text shows the sent line in place of the missing
        // one.
        line.answer = i < answered.size() ? answered[i] : sent[i];
        while (outcome != report.lines.end() && outcome->index < i) ++outcome;
        if (outcome != report.lines.end() && outcome->index == i) {
            line.outcome = outcome->ok ? "Ok" : "Er";
            line.series = outcome->series;
            line.status = outcome->statusValue;
        }
        done.view.lines.push_back(std::move(line));
    }
    done.finishedS = NowS();
    done.view.finished = UtcText(done.finishedS);
    if (!Keep(done, why)) {
        why = "cannot keep the result of its key in " + keys_->Path() + ": " + why;
        return false;
    }
    *record = std::move(done);
    if (printing_ == claimed) printing_.clear();
    if (waitingFor_ == claimed) waitingFor_.clear();
    return true;
}

// Unlike Done, this clears the live state before the record is written, so the batch stops showing
// as printing or waiting even when Keep fails. A claim without a record has nothing to keep and
// gives true.
bool HttpDesk::Failed(const std::string& claimed, const std::string& reason, std::string& why) {
    DeskGuard guard(lock_);
    if (printing_ == claimed) printing_.clear();
    if (waitingFor_ == claimed) waitingFor_.clear();
    Record* record = ByClaimed(claimed);
    if (!record) return true;
    Record failed = *record;
    failed.view.state = "failed";
    failed.view.why = reason;
    failed.finishedS = NowS();
    failed.view.finished = UtcText(failed.finishedS);
    if (!Keep(failed, why)) {
        why = "cannot keep the result of its key in " + keys_->Path() + ": " + why;
        return false;
    }
    *record = std::move(failed);
    return true;
}

// The first report of a claim adds it with the present time as accepted; later ones change only
// its state and reason, and a finished state sets the finish time and ends its live state.
void HttpDesk::FolderBatch(const std::string& claimed, const std::string& name, const std::string& state,
                           const std::string& why) {
    DeskGuard guard(lock_);
    auto known = std::find_if(folderBatches_.begin(), folderBatches_.end(),
                              [&](const auto& entry) { return entry.first == claimed; });
    if (known == folderBatches_.end()) {
        http::BatchView view;
        view.source = "folder";
        view.name = name;
        view.accepted = UtcText(NowS());
        folderBatches_.emplace_back(claimed, view);
        // Drops the entry added longest ago. Adding and erasing can invalidate iterators, so known
        // is set only afterwards.
        if (folderBatches_.size() > kLastBatches) folderBatches_.erase(folderBatches_.begin());
        known = folderBatches_.end() - 1;
    }
    known->second.state = state;
    known->second.why = why;
    if (known->second.Finished()) {
        known->second.finished = UtcText(NowS());
        if (printing_ == claimed) printing_.clear();
        if (waitingFor_ == claimed) waitingFor_.clear();
    }
}

void HttpDesk::Register(bool ready, const std::string& text) {
    DeskGuard guard(lock_);
    register_.ready = ready;
    register_.text = text;
    // A ready register ends the wait of whichever batch was waiting.
    if (ready) waitingFor_.clear();
}

// Forgets old results, at most once an hour after the first run. A key removed here is unknown
// again, so submitting it once more queues a new batch.
void HttpDesk::Prune() {
    DeskGuard guard(lock_);
    const int64_t now = NowS();
    if (lastPruneS_ != 0 && now - lastPruneS_ < kPruneEveryS) return;
    lastPruneS_ = now;
    // The 64-bit factor keeps the product from being computed in int.
    const int64_t keepFrom = now - int64_t{kKeepDays} * 86400;
    for (auto it = records_.begin(); it != records_.end();) {
        const Record& record = it->second;
        // An unfinished batch stays however old it is. The file is removed last in this chain,
        // only when the other tests hold; if that fails, the record stays in memory and a later
        // run tries again.
        if (record.view.Finished() && record.finishedS > 0 && record.finishedS < keepFrom &&
            keys_->Remove(record.id + kRecordSuffix)) {
            // Traced before the erase, because record refers into the map entry.
            TraceNote("http: the key record " + record.id + " of " + UtcText(record.finishedS) + " is old; removed");
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tillwire::watch
