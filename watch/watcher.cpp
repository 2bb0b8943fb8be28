#include "watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "entry.h"
#include "file_system.h"
#include "folder_watch.h"
#include "link_abandon.h"
#include "reload_request.h"
#include "result_code.h"
#include "settings.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire::watch {

namespace {

constexpr char kTemporaryPrefix[] = ".tillwire-watch-";
constexpr char kQueueFolder[] = "Queue";
constexpr char kWhySuffix[] = ".why.txt";
constexpr uint64_t kAnyLength = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kReportedLines = 65536;

// "x.inp", then "x-2.inp", "x-3.inp", ...
std::string Numbered(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
    return stem + "-" + std::to_string(n) + extension;
}

// The one form of the watcher's temporary files in the shared folders, as
// the platform's NewFile names them: ".tillwire-watch-<process>-<n>.tmp".
// No dropped file is ever given such a name (one dropped so is refused at
// the claim and goes to Failed under another name), so at a start every
// entry of that form in Answers or Failed is one the watcher made.
bool IsTemporaryName(const std::string& name) {
    constexpr size_t prefix = sizeof kTemporaryPrefix - 1;
    constexpr size_t suffix = sizeof ".tmp" - 1;
    if (name.size() < prefix + 3 + suffix || name.compare(0, prefix, kTemporaryPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, ".tmp") != 0) {
        return false;
    }
    const std::string middle = name.substr(prefix, name.size() - prefix - suffix);
    const size_t dash = middle.find('-');
    const auto digits = [](const std::string& part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

bool HasControlCharacters(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

const char* KindText(EntryKind kind) {
    switch (kind) {
    case EntryKind::Link:
        return "a symbolic link";
    case EntryKind::Folder:
        return "a folder";
    default:
        return "no regular file (a FIFO, socket or device)";
    }
}

// Why a dropped entry cannot be claimed; empty when it can.
std::string Unclaimable(const FolderEntry& entry) {
    if (HasControlCharacters(entry.name)) return "its name holds control characters";
    if (IsTemporaryName(entry.name)) return "its name has the form of the watcher's temporary files";
    if (entry.name.size() > Watcher::kLongestName) {
        return "its name is longer than the " + std::to_string(Watcher::kLongestName) + " bytes a claim can carry";
    }
    if (entry.kind != EntryKind::Regular) return std::string("it is ") + KindText(entry.kind);
    if (entry.links != 1) {
        return "it has " + std::to_string(entry.links) +
               " names (hard links): through another name it could change while it is printed";
    }
    return std::string();
}

// The stop's clock for the link: once a stop has been requested, the
// transaction in flight has kStopGraceMs before the exchange gives it up.
std::atomic<int64_t> g_stopSeenMs{0};

bool StopGraceOver() {
    if (!StopRequested()) return false;
    const int64_t now = NowMs();
    int64_t seen = g_stopSeenMs.load();
    if (seen == 0 && g_stopSeenMs.compare_exchange_strong(seen, now)) seen = now;
    return now - seen >= Watcher::kStopGraceMs;
}

}  // namespace

std::string Shown(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

Watcher::Watcher(WatchConfig config, std::string journalFolder, WatchUi& ui)
    : config_(std::move(config)), journalFolder_(std::move(journalFolder)), ui_(ui) {}

Watcher::~Watcher() {
    SetLinkAbandonTest(nullptr);
    SetSilenceSink(nullptr);
}

bool Watcher::Start(std::string& why, bool& busy) {
    if (!OpenFolders(why, busy)) return false;
    std::string reason;
    // What a killed watcher was writing is of no use: the copy it was making
    // is made again, and answers and notes are written whole again. In the
    // shared folders only the exact form of its temporary names is its own
    // (a shop's file may start like them); its private folders hold nothing
    // else.
    for (OwnFolder* folder : {answers_.get(), failed_.get(), copies_.get(), ownAnswers_.get(), keys_.get()}) {
        if (!folder) continue;
        const bool shared = folder == answers_.get() || folder == failed_.get();
        for (const FolderEntry& entry : folder->List()) {
            const bool temporary = shared ? IsTemporaryName(entry.name) : entry.name.rfind(kTemporaryPrefix, 0) == 0;
            if (temporary && entry.kind == EntryKind::Regular) folder->Remove(entry.name);
        }
    }
    if (!OpenQueue(why)) return false;
    SetLinkAbandonTest(StopGraceOver);
    SetSilenceSink([this](const RegisterSilence& news) { RegisterSilent(news); });
    return true;
}

bool Watcher::OpenQueue(std::string& why) {
    std::string reason;
    // The queue writes through handles of its own: the HTTP service's
    // threads never share the loop's.
    std::unique_ptr<OwnFolder> texts = OpenOwnFolder(copies_->Path(), FolderUse::Private, true, reason);
    std::unique_ptr<OwnFolder> records =
        texts ? OpenOwnFolder(own_->Path() + kQueueFolder, FolderUse::Private, true, reason) : nullptr;
    if (!records) {
        why = "cannot open the watcher's queue in " + own_->Path() + ": " + reason;
        return false;
    }
    for (const FolderEntry& entry : records->List()) {
        if (entry.name.rfind(kTemporaryPrefix, 0) == 0 && entry.kind == EntryKind::Regular) records->Remove(entry.name);
    }
    queue_ = std::make_unique<BatchQueue>(std::move(texts), std::move(records));
    desk_ = std::make_unique<HttpDesk>(std::move(keys_), *queue_);
    std::vector<std::string> notes;
    desk_->Load(notes);
    // The key records tell which copies without a record came over HTTP.
    queue_->Load([this](const std::string& id) { return desk_->Claims(id); }, notes);
    for (const std::string& note : notes) ui_.Note(Level::Warning, note);
    desk_->Prune();
    for (const BatchRecord& batch : queue_->All()) {
        Track(batch, batch.Printed() ? "done" : batch.state == "failed" ? "failed" : "queued", batch.why);
    }
    // Files claimed before a stop, a crash or a power cut and not yet in the
    // queue join it now, in the order of their claims, before the inbox is
    // looked at (the inbox name of a claim cut short would otherwise be taken
    // for a file with two names) and before the watcher says it is watching.
    TakeClaimedFiles();
    return true;
}

bool Watcher::FoldersInPlace(std::string& why) const {
    for (const OwnFolder* folder : {inbox_.get(), printing_.get(), done_.get(), answers_.get(), failed_.get(),
                                    own_.get(), copies_.get(), ownAnswers_.get()}) {
        if (!folder->InPlace(why)) return false;
    }
    return true;
}

void Watcher::SetReady(Trouble trouble, const std::string& key, const std::string& text, const std::string& words) {
    const bool ready = trouble == Trouble::None;
    if (ready == ready_ && key == stateKey_) return;
    desk_->Register(ready, ready ? std::string("ready") : text);
    // Printing goes on again: said in the terms of the problem that ended.
    // Only the register's own coming back is "register ready".
    std::string said = text;
    if (ready) {
        said = stateKey_.rfind("silent:", 0) == 0 ? "the register answers again; printing goes on"
               : trouble_ == Trouble::Register  ? "register ready"
               : trouble_ == Trouble::Folders ? "the folders are back; printing goes on"
                                              : "the files can be written again; printing goes on";
        // Problems met while it could not print may be met again: said anew.
        said_.ForgetAll("notice:");
    }
    ready_ = ready;
    stateKey_ = key;
    trouble_ = trouble;
    troubleWords_ = words.empty() ? text : words;
    TraceNote("watcher: " + said);
    ui_.State(ready, ready ? Level::Notice : trouble == Trouble::Register ? Level::Warning : Level::Error, said);
    UpdateStatus();
}

void Watcher::SayOnce(Level level, const std::string& key, const std::string& text) {
    if (!said_.Let(key, text)) return;
    TraceNote("watcher: " + text);
    ui_.Note(level, text);
}

void Watcher::Notice(const std::string& text) {
    // The batch pass meets the same problem at every retry (a journal place
    // that cannot be written), or at every batch: one message until
    // printing goes on again, or a batch passes without it.
    ++noticesInBatch_;
    if (said_.Let("notice:" + text, text)) ui_.Note(Level::Warning, text);
}

bool Watcher::QueueEmpty() const { return !queue_ || queue_->All().empty(); }

std::string Watcher::StatusLine() const {
    const size_t waiting = queue_ ? queue_->ToPrint().size() : 0;
    const std::string queue = waiting == 0   ? "no batch waiting"
                              : waiting == 1 ? "1 batch waiting"
                                             : std::to_string(waiting) + " batches waiting";
    if (ready_) return "register ready; " + queue;
    // One line: the first of the words, cut to a length a status shows.
    std::string words = troubleWords_.substr(0, troubleWords_.find_first_of("\r\n"));
    if (words.size() > 160) words = words.substr(0, 157) + "...";
    return (trouble_ == Trouble::Register ? "" : "cannot print: ") + Shown(words) + "; " + queue;
}

void Watcher::UpdateStatus() {
    if (!queue_) return;
    const std::string line = StatusLine();
    if (line == statusSaid_) return;
    statusSaid_ = line;
    ui_.Status(line);
}

bool Watcher::MoveAway(OwnFolder& from, const std::string& fromName, OwnFolder& to, const std::string& name,
                       std::string& as, std::string& why) {
    for (int n = 1; n < 10000; ++n) {
        as = Numbered(name, n);
        bool exists = false;
        if (from.MoveInto(fromName, to, as, exists, why)) {
            // Durable before the batch is closed: a move lost in a power cut
            // after the journal has gone would bring the file back.
            if (to.Sync() && from.Sync()) return true;
            why = "cannot flush the folder " + to.Path() + ": " + LastOsErrorText();
            return false;
        }
        if (!exists) return false;  // not a name clash
    }
    return false;
}

bool Watcher::ToFailed(OwnFolder& from, const std::string& fromName, const std::string& name,
                       const std::string& why) {
    return MoveToFailed(from, fromName, name, "not printed (" + why + ")",
                        "Tillwire did not print " + name + ": " + why + "\r\n", std::string());
}

bool Watcher::MoveToFailed(OwnFolder& from, const std::string& fromName, const std::string& name,
                           const std::string& fate, const std::string& noteText, const std::string& answerOf) {
    // The note's whole text: noteText, then the answer of batch answerOf,
    // where Answers could not take it.
    std::string text = noteText, reason;
    FolderEntry seen;
    if (!answerOf.empty() &&
        ownAnswers_->Read(answerOf, kAnyLength, [&](const char* d, size_t n) { return text.append(d, n), true; }, seen,
                          reason) != ReadOutcome::Read) {
        text = noteText + "(its answer cannot be read: " + reason + ")\r\n";
    }
    // The note is written before the file moves: killed between the two, the
    // file is still where it was, is moved again at the next start, and
    // finds its note. So a name is taken only where neither the file nor a
    // note is, or where the note is this very text (written before such a
    // kill); a note never replaces a file that went to Failed, whatever it
    // is called.
    // A file named like the watcher's temporary files goes under another
    // name: the next start removes that form from Failed.
    const std::string base = IsTemporaryName(name) ? "_" + name.substr(1) : name;
    std::string failedAs, noteProblem;
    for (int n = 1; n < 10000; ++n) {
        failedAs = Numbered(base, n);
        FolderEntry there;
        if (failed_->Look(failedAs, there)) continue;
        const std::string noteName = failedAs + kWhySuffix;
        const bool noteFits = noteName.size() <= 255;
        bool ourNoteThere = false;
        if (noteFits && failed_->Look(noteName, there)) {
            if (!Holds(*failed_, noteName, text)) continue;
            ourNoteThere = true;
        }
        bool noteWritten = ourNoteThere;
        if (!noteFits) {
            noteProblem = "name too long";
        } else if (!ourNoteThere) {
            std::unique_ptr<NewFile> whyFile = failed_->Create(noteName, reason);
            noteWritten = whyFile && whyFile->Write(text.data(), text.size()) && whyFile->Commit(reason);
            if (!noteWritten) noteProblem = reason.empty() && whyFile ? whyFile->ErrorText() : reason;
        }
        bool exists = false;
        if (from.MoveInto(fromName, *failed_, failedAs, exists, reason)) {
            // Durable before the batch is closed: a move lost in a power cut
            // after the journal has gone would bring the file back.
            if (!failed_->Sync() || !from.Sync()) {
                reason = "cannot flush the folder " + failed_->Path() + ": " + LastOsErrorText();
                break;
            }
            Forget("failed:" + name);
            std::string said = Shown(name) + " " + fate + "; moved to " + failed_->Path() + Shown(failedAs);
            if (!noteWritten) said += " (no note beside it: " + noteProblem + ")";
            ui_.Note(fate.rfind("printed, but", 0) == 0 ? Level::Error : Level::Warning, said);
            return true;
        }
        // The note just written is ours and belongs to no file: it goes.
        if (noteWritten && !ourNoteThere) failed_->Remove(noteName);
        if (!exists) break;  // not a name clash
    }
    SayOnce(Level::Error, "failed:" + name, Shown(name) + " " + fate + " but cannot be moved to " + failed_->Path() + ": " + reason +
                                  "; it stays in " + from.Path());
    return false;
}

bool Watcher::IsAnswersNote(const std::string& noteName, const std::string& name) {
    // The note on a cut answer is one short line that names its file; an
    // answer is what the register answered to a command file, which starts
    // with the ECR's address.
    const std::string start = "Tillwire printed " + name + " up to line ";
    std::string found, why;
    FolderEntry seen;
    return answers_->Read(noteName, start.size() + 1024,
                          [&](const char* d, size_t n) { return found.append(d, n), true; }, seen,
                          why) == ReadOutcome::Read &&
           found.compare(0, start.size(), start) == 0 && found.size() >= 2 &&
           found.compare(found.size() - 2, 2, "\r\n") == 0 && found.find('\n') == found.size() - 1;
}

bool Watcher::Holds(OwnFolder& folder, const std::string& name, const std::string& text) {
    std::string found, why;
    FolderEntry seen;
    return folder.Read(name, text.size(), [&](const char* d, size_t n) { return found.append(d, n), true; }, seen,
                       why) == ReadOutcome::Read &&
           found == text;
}

bool Watcher::ClaimSettledFiles() {
    const int64_t now = NowMs();
    std::vector<FolderEntry> ready;
    std::map<std::string, Seen> still;
    for (const FolderEntry& entry : inbox_->List()) {
        if (!IsCommandFileName(entry.name, config_.extensions)) continue;
        auto seen = settling_.find(entry.name);
        if (seen == settling_.end() || seen->second.size != entry.size || seen->second.modifiedNs != entry.modifiedNs) {
            still[entry.name] = Seen{entry.size, entry.modifiedNs, now};  // new or still being written
            continue;
        }
        if (now - seen->second.sinceMs >= config_.settleMs &&
            (entry.kind != EntryKind::Regular || OpenableAlone(config_.folder + entry.name))) {
            ready.push_back(entry);
        } else {
            still[entry.name] = seen->second;
        }
    }
    settling_ = std::move(still);
    // In the order they arrived: time, then name.
    std::sort(ready.begin(), ready.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.name < b.name;
    });
    bool claimedAny = false;
    for (const FolderEntry& entry : ready) {
        const std::string refused = Unclaimable(entry);
        if (!refused.empty()) {
            // Nothing of it is read: it goes to Failed as it is.
            if (!ToFailed(*inbox_, entry.name, entry.name, refused)) {
                settling_[entry.name] = Seen{entry.size, entry.modifiedNs, now};
            }
            continue;
        }
        const std::string claimed = NewClaimName(entry.name);
        std::string why;
        bool exists = false;
        if (inbox_->MoveInto(entry.name, *printing_, claimed, exists, why)) {
            TraceNote("watcher: claimed " + Shown(entry.name) + " as " + Shown(claimed));
            queue_->Claiming(claimed);
            taken_[claimed] = entry;
            claimedAny = true;
            Forget("claim:" + entry.name);
        } else {
            // Gone meanwhile, or held: look again, and say so once if it stays.
            FolderEntry still_there;
            if (inbox_->Look(entry.name, still_there)) {
                SayOnce(Level::Warning, "claim:" + entry.name, "cannot take " + Shown(entry.name) + " (" + why + "); trying again");
            }
            settling_[entry.name] = Seen{entry.size, entry.modifiedNs, now};
        }
    }
    if (claimedAny) claimsUnsynced_ = true;
    // Each claimed file becomes a batch at once: read while it is as it was
    // when it settled, whatever its turn.
    return TakeClaimedFiles() || claimedAny;
}

bool Watcher::TakeClaimedFiles() {
    std::vector<std::string> claimed;
    for (const FolderEntry& entry : printing_->List()) {
        if (IsClaimedName(entry.name) && !queue_->Knows(entry.name)) claimed.push_back(entry.name);
    }
    std::sort(claimed.begin(), claimed.end());  // the order they were claimed in
    bool tookAny = false;
    for (const std::string& name : claimed) tookAny = Take(name) || tookAny;
    return tookAny;
}

bool Watcher::FinishInterruptedClaim(const std::string& claimed) {
    // A claim made by a new link and the removal of the old name (a file
    // system without a rename that never replaces) that a power cut undid
    // half-way leaves the file under both names: the name in the inbox is
    // ours to remove, and the claim goes on.
    const std::string name = NameInClaim(claimed);
    FolderEntry inPrinting, inInbox;
    if (printing_->Look(claimed, inPrinting) && inPrinting.links == 2 && inPrinting.fileId != 0 &&
        inbox_->Look(name, inInbox) && inInbox.fileId == inPrinting.fileId) {
        if (!inbox_->Remove(name) || !inbox_->Sync()) {
            SayOnce(Level::Error, "claim:" + claimed, "cannot finish the claim of " + Shown(name) + " in " + inbox_->Path() + ": " +
                                            LastOsErrorText() + "; trying again");
            return false;
        }
        TraceNote("watcher: finished the claim of " + Shown(name) + " that a power cut interrupted");
    }
    return true;
}

bool Watcher::Take(const std::string& claimed) {
    const std::string name = NameInClaim(claimed);
    // The claim must survive a power cut before its batch does: a file that
    // came back to the inbox under its old name would be a second batch.
    if (claimsUnsynced_) {
        if (!printing_->Sync() || !inbox_->Sync()) {
            SayOnce(Level::Error, "sync", "cannot flush the folder " + printing_->Path() + ": " + LastOsErrorText() +
                                "; the files claimed wait there and are tried again");
            return false;
        }
        claimsUnsynced_ = false;
        Forget("sync");
    }
    if (!FinishInterruptedClaim(claimed)) return false;
    BatchRecord batch;
    batch.id = claimed;
    batch.source = BatchSource::Folder;
    batch.name = name;
    std::string why;
    const BatchQueue::Intake intake = queue_->AddFile(batch, *printing_, claimed, config_.largestFileBytes, why);
    const auto settled = taken_.find(claimed);
    const bool settleSeen = settled != taken_.end();
    const FolderEntry atSettle = settleSeen ? settled->second : FolderEntry();
    if (intake != BatchQueue::Intake::NotKept) taken_.erase(claimed);
    switch (intake) {
    case BatchQueue::Intake::Added:
        break;
    case BatchQueue::Intake::Missing:
        ui_.Note(Level::Warning, Shown(name) + " was removed from " + printing_->Path() + " before it was read; nothing of it printed");
        return true;
    // Nothing of it is read: it goes to Failed, and the next files print.
    // Where even that is impossible it stays, passed over (said once).
    case BatchQueue::Intake::Refused:
        return ToFailed(*printing_, claimed, name, "it is " + why);
    case BatchQueue::Intake::Unreadable:
        return ToFailed(*printing_, claimed, name, "it cannot be read: " + why);
    case BatchQueue::Intake::NotKept:
        // The watcher's own disk, not the file: it waits claimed, the batches
        // already in the queue go on.
        SayOnce(Level::Error, "take:" + claimed, "cannot take " + Shown(name) + " into the queue (" + why +
                                       "); it waits in " + printing_->Path() + " and is tried again");
        return false;
    }
    Forget("take:" + claimed);
    BatchRecord added;
    queue_->Find(claimed, added);
    if (settleSeen && (atSettle.size != added.size || atSettle.modifiedNs != added.modifiedNs)) {
        ui_.Note(Level::Warning, Shown(name) + " changed after it had stayed unchanged for the settle time; it is printed as it was "
                               "when read (" + std::to_string(added.size) + " bytes)");
    }
    Track(added, "queued");
    TraceNote("watcher: took " + Shown(name) + " (" + std::to_string(added.size) + " bytes) as " + Shown(claimed));
    return true;
}

std::string Watcher::ShownName(const BatchRecord& batch) const {
    return batch.source == BatchSource::Http ? "the HTTP batch " + Shown(batch.key) : Shown(batch.name);
}

std::string Watcher::CutText(const BatchRecord& batch) const {
    return "line " + std::to_string(batch.cutLine) + " holds a 0 byte, which ends a command file: the " +
           std::to_string(batch.cutBytes) + " bytes after it were not printed";
}

bool Watcher::WriteAnswer(const BatchRecord& batch, std::string& why) {
    // The note on what was not printed goes first: an answer in place tells
    // the whole story.
    const std::string whyName = batch.name + kWhySuffix;
    std::string reason;
    // A file of that name in Answers may be the answer of a dropped file
    // called so: only a note of ours (its text names this file) is replaced
    // or removed, never anything else.
    FolderEntry old;
    const bool noteThere = answers_->Look(whyName, old);
    const bool oursThere = noteThere && IsAnswersNote(whyName, batch.name);
    if (batch.cutBytes > 0 && whyName.size() <= 255 && (!noteThere || oursThere)) {
        const std::string text = "Tillwire printed " + batch.name + " up to line " + std::to_string(batch.cutLine) +
                                 ": " + CutText(batch) + "\r\n";
        std::unique_ptr<NewFile> note = answers_->Create(whyName, reason);
        if (!note || !note->Write(text.data(), text.size()) || !note->Commit(reason)) {
            why = "cannot write the note " + answers_->Path() + Shown(whyName) + ": " +
                  (reason.empty() && note ? note->ErrorText() : reason);
            return false;
        }
    } else if (batch.cutBytes > 0) {
        SayOnce(Level::Warning, "note:" + batch.id, "no note " + answers_->Path() + Shown(whyName) + " on what of " +
                                        Shown(batch.name) + " was not printed: " +
                                        (noteThere ? "another file has that name" : "the name is too long"));
    } else if (oursThere) {
        // A note of an earlier file of the same name does not belong to this answer.
        answers_->Remove(whyName);
    }
    // Through the folder held, never through a link someone put at its name.
    std::unique_ptr<NewFile> answer = answers_->Create(batch.name, reason);
    FolderEntry seen;
    if (!answer ||
        ownAnswers_->Read(batch.id, kAnyLength, [&](const char* d, size_t n) { return answer->Write(d, n); }, seen,
                          reason) != ReadOutcome::Read ||
        !answer->Commit(reason)) {
        why = "cannot write the answer " + answers_->Path() + Shown(batch.name) + ": " +
              (reason.empty() && answer ? answer->ErrorText() : reason);
        return false;
    }
    return true;
}

bool Watcher::Deliver(const BatchRecord& batch, std::string& why) {
    const std::string shown = ShownName(batch);
    std::string doneAs;
    if (batch.source == BatchSource::Http) {
        // A printed one's result went under its key before its journal closed.
        if (!batch.Printed() && !desk_->Failed(batch.id, batch.why, why)) return false;
    } else if (batch.Printed()) {
        FolderEntry dropped;
        const bool claimedThere = printing_->Look(batch.id, dropped);
        if (claimedThere && (dropped.size != batch.size || dropped.modifiedNs != batch.modifiedNs)) {
            SayOnce(Level::Warning, "changed:" + batch.id,
                    shown + " changed after it was taken; the change was not printed (the batch is the copy "
                            "taken at the claim, " + std::to_string(batch.size) + " bytes)");
        }
        std::string reason;
        if (!WriteAnswer(batch, reason)) {
            // Printed all the same: the file goes to Failed, its answer in
            // the note beside it, and the queue goes on.
            if (claimedThere &&
                MoveToFailed(*printing_, batch.id, batch.name, "printed, but " + reason,
                             "Tillwire printed " + batch.name + ", but " + reason +
                                 ". Its answer follows this line.\r\n",
                             batch.id)) {
                return Finish(batch, false, why);
            }
            why = reason;
            return false;
        }
        if (claimedThere) {
            const bool moved =
                batch.cutBytes > 0
                    // Not wholly printed: Failed, where someone looks.
                    ? MoveToFailed(*printing_, batch.id, batch.name,
                                   "is printed only up to line " + std::to_string(batch.cutLine) + " (" +
                                       CutText(batch) + "); answer in " + answers_->Path() + Shown(batch.name),
                                   "Tillwire printed " + batch.name + " only up to line " +
                                       std::to_string(batch.cutLine) + ": " + CutText(batch) + "\r\n",
                                   std::string())
                    : MoveAway(*printing_, batch.id, *done_, batch.name, doneAs, reason);
            if (!moved) {
                why = batch.cutBytes > 0 ? "cannot move it to " + failed_->Path()
                                         : "cannot move it to " + done_->Path() + ": " + reason;
                return false;
            }
        } else if (batch.cutBytes > 0) {
            ui_.Note(Level::Warning, shown + " is printed only up to line " + std::to_string(batch.cutLine) + " (" + CutText(batch) +
                     "); answer in " + answers_->Path() + Shown(batch.name));
        }
        return Finish(batch, batch.cutBytes == 0, why);
    } else {
        FolderEntry dropped;
        if (printing_->Look(batch.id, dropped) && !ToFailed(*printing_, batch.id, batch.name, batch.why)) {
            why = "cannot move it to " + failed_->Path();
            return false;
        }
    }
    return Finish(batch, false, why);
}

bool Watcher::Finish(const BatchRecord& batch, bool answered, std::string& why) {
    std::string reason;
    if (!queue_->Remove(batch.id, reason)) {
        why = reason;
        return false;
    }
    ownAnswers_->Remove(batch.id);
    Forget("changed:" + batch.id);
    Forget("note:" + batch.id);
    const std::string shown = ShownName(batch);
    if (batch.source == BatchSource::Http) {
        if (batch.Printed()) {
            ui_.Note(Level::Info, shown + " printed; its answer is kept under its key");
        } else {
            ui_.Note(Level::Warning, shown + " is not printed: " + batch.why);
        }
    } else if (answered) {
        ui_.Note(Level::Info, shown + " printed; answer in " + answers_->Path() + Shown(batch.name));
    }
    return true;
}

bool Watcher::DeliverFinished(bool force) {
    // A batch that printed is done; only its delivery is left, which never
    // holds up the queue: a problem is said once and tried again, at longest
    // every 30 s.
    const std::vector<BatchRecord> finished = queue_->Finished();
    if (finished.empty() || (!force && NowMs() < deliverAtMs_)) return false;
    bool failedAny = false, deliveredAny = false;
    for (const BatchRecord& batch : finished) {
        std::string why;
        if (Deliver(batch, why)) {
            Forget("deliver:" + batch.id);
            deliveredAny = true;
            continue;
        }
        failedAny = true;
        SayOnce(Level::Error, "deliver:" + batch.id,
                ShownName(batch) + (batch.Printed() ? " printed" : " is not printed (" + batch.why + ")") + ", but " +
                    why + "; " + (batch.source == BatchSource::Http ? "" : "it stays in " + printing_->Path() + ", ") +
                    "the watcher tries again and goes on with the next batches");
    }
    deliverPauseMs_ = failedAny ? std::min(deliverPauseMs_ * 2, kLongestPauseMs) : 1000;
    deliverAtMs_ = failedAny ? NowMs() + deliverPauseMs_ : 0;
    return deliveredAny;
}

bool Watcher::KeepHttpResult(const BatchRecord& batch, const RunReport& report, std::string& why) {
    // The result goes under its key, flushed, before the batch's journal
    // closes: a retry of the same request then gets it, never a second print.
    std::string text, answer, reason;
    FolderEntry seen;
    const auto into = [](std::string& to) {
        return [&to](const char* data, size_t size) {
            to.append(data, size);
            return true;
        };
    };
    if (copies_->Read(batch.id, kAnyLength, into(text), seen, reason) != ReadOutcome::Read ||
        ownAnswers_->Read(batch.id, kAnyLength, into(answer), seen, reason) != ReadOutcome::Read) {
        why = "cannot read its answer in " + own_->Path() + ": " + reason;
        return false;
    }
    return desk_->Done(batch.id, text, answer, report, why);
}

void Watcher::Track(const BatchRecord& batch, const std::string& state, const std::string& why) {
    if (batch.source == BatchSource::Folder) desk_->FolderBatch(batch.id, batch.name, state, why);
}

std::string Watcher::WaitText(int code, const RunReport& report) const {
    const std::string detail = report.detail.empty() ? std::string() : " (" + report.detail + ")";
    switch (code) {
    case rcCannotOpenPort:
        return "the port " + Settings.Port + " cannot be opened" + detail +
               ". The watcher keeps the file and tries again, at longest every 30 s. Check that the register's "
               "cable or adapter is plugged in, and that Port= in [Communication] names it";
    case rcNoEcr:
        return "the register does not answer" + detail +
               ". The watcher keeps the file and tries again, at longest every 30 s. Check that the register is on, "
               "ready and connected";
    case rcInDoubt:
        return "line " + std::to_string(report.inDoubtLine) +
               " was sent but the register did not confirm it. The watcher asks the register for its status as soon "
               "as it answers again and settles that line by it: no line is printed twice. Check the register "
               "(power, paper, cable)";
    default:
        return ResultMessage(code) + detail;
    }
}

std::string Watcher::WaitWords(int code, const RunReport& report) const {
    switch (code) {
    case rcCannotOpenPort:
        return "the port " + Settings.Port + " cannot be opened";
    case rcNoEcr:
        return "the register does not answer";
    case rcInDoubt:
        return "line " + std::to_string(report.inDoubtLine) + " waits for the register to confirm it";
    default:
        return report.detail.empty() ? ResultMessage(code) : report.detail;
    }
}

Watcher::Step Watcher::PrintBatch(const BatchRecord& batch) {
    const bool overHttp = batch.source == BatchSource::Http;
    const std::string shown = ShownName(batch);
    FileRunOptions options;
    options.journalFolder = journalFolder_;
    options.answerPath = ownAnswers_->Path() + batch.id;
    options.resumeAnyAge = true;
    RunReport report;
    // Each line's outcome, for the HTTP batch's result and the register's
    // facts on the status page; a folder batch of many lines goes without
    // (about 100 bytes a line).
    report.wantLines = overHttp || batch.lines <= kReportedLines;
    bool printed = false;
    // Once its answer is in the watcher's own folder and before its journal
    // closes, the batch is printed for good: its record says so, so it is
    // never printed again, whatever delivering the answer meets.
    const auto keep = [&](std::string& why) {
        if (overHttp && !KeepHttpResult(batch, report, why)) return false;
        return printed = queue_->Mark(batch.id, "printed", std::string(), why);
    };
    options.answered = keep;
    TraceNote("watcher: printing " + shown);
    desk_->Printing(batch.id);
    Track(batch, "printing");
    noticesInBatch_ = 0;
    printingNow_ = &batch;
    const int code = ProcessCommandFile(queue_->TextPath(batch.id), &report, options);
    printingNow_ = nullptr;
    if (code == rcOk && noticesInBatch_ == 0) said_.ForgetAll("notice:");
    switch (code) {
    case rcOk: {
        std::string why;
        if (!printed && !keep(why)) {
            SetReady(Trouble::Files, "keep:" + batch.id, shown + " printed, but " + why, "cannot write to " + own_->Path());
            return Step::TryAgain;
        }
        Track(batch, "done");
        DeliverFinished(true);
        return Step::Done;
    }
    case rcCannotLoad:
    case rcJournalSetAside: {
        // Nothing was sent: not a command file, or its journal cannot be
        // trusted. The operator decides what to do with it.
        const std::string why = code == rcCannotLoad
                                    ? "not a command file: it cannot be read, or its first line has no whole "
                                      "number as the ECR address"
                                    : report.detail;
        std::string reason;
        if (!queue_->Mark(batch.id, "failed", why, reason)) {
            SetReady(Trouble::Files, "fail:" + batch.id, shown + " is not printed (" + why + "), but " + reason,
                     "cannot write to " + own_->Path());
            return Step::TryAgain;
        }
        Track(batch, "failed", why);
        DeliverFinished(true);
        return Step::Done;
    }
    case rcStopped:
        return Step::Stop;
    default: {
        // The register is not ready (port, no answer, a line in doubt) or a
        // file cannot be written: the batch stays first in line.
        const std::string text = WaitText(code, report);
        desk_->Waiting(batch.id, code, text, report.inDoubtLine);
        const bool registers = code == rcCannotOpenPort || code == rcNoEcr || code == rcInDoubt;
        SetReady(registers ? Trouble::Register : Trouble::Files, "wait:" + batch.id + ":" + std::to_string(code),
                 shown + " waits: " + text, WaitWords(code, report));
        return StopRequested() ? Step::Stop : Step::TryAgain;
    }
    }
}

void Watcher::RegisterSilent(const RegisterSilence& news) {
    if (!printingNow_) return;
    const BatchRecord& batch = *printingNow_;
    if (!news.silent) {
        desk_->AnswersAgain(batch.id);
        SetReady(Trouble::None, "ready", "ready");
        return;
    }
    const std::string stopped =
        "the register stopped answering" + (news.line == 0 ? std::string() : " at line " + std::to_string(news.line));
    const std::string text = stopped +
                             ". Switch it on and check its cable; the watcher keeps asking it and finishes the batch "
                             "once it answers, printing no line twice";
    desk_->Silent(batch.id, text, news.line, news.silentForMs);
    SetReady(Trouble::Register, "silent:" + batch.id, ShownName(batch) + " waits: " + text, stopped);
}

void Watcher::WaitToRetry(FolderChanges& changes, int ms) {
    // The pause before the next try, in which files that settle still join
    // the queue (in their turn, before HTTP batches that come after them)
    // and printed batches are still delivered.
    const int64_t end = NowMs() + ms;
    std::string why;
    for (int64_t left; !StopRequested() && !ReloadRequested() && (left = end - NowMs()) > 0;) {
        int64_t slice = settling_.empty() ? left : std::min<int64_t>(left, std::max(20, config_.settleMs / 4));
        if (deliverAtMs_ > 0) slice = std::max<int64_t>(20, std::min<int64_t>(slice, deliverAtMs_ - NowMs()));
        changes.Wait(static_cast<int>(slice));
        if (FoldersInPlace(why)) {
            ClaimSettledFiles();
            DeliverFinished(false);
        }
        UpdateStatus();
    }
}

Watcher::Ended Watcher::Run() {
    auto changes = WatchFolder(config_.folder);
    while (!StopRequested() && !ReloadRequested()) {
        UpdateStatus();
        std::string why;
        Step step = Step::Done;
        bool worked = false;
        if (!FoldersInPlace(why)) {
            SetReady(Trouble::Folders, "folders:" + why,
                     why + "; the watcher touches nothing until it is back (or restart it)", why);
            step = Step::TryAgain;
        } else {
            // Files join the queue as they settle, also while the register is
            // not ready: the queue keeps the order in which files and HTTP
            // batches came.
            worked = ClaimSettledFiles();
            worked = DeliverFinished(false) || worked;
            desk_->Prune();
            BatchRecord next;
            if (queue_->Next(next)) {
                step = PrintBatch(next);
                worked = true;
            }
        }
        if (step == Step::Stop) break;
        if (step == Step::TryAgain) {
            WaitToRetry(*changes, pauseMs_);
            pauseMs_ = std::min(pauseMs_ * 2, kLongestPauseMs);
            continue;
        }
        if (worked) {
            pauseMs_ = 1000;
            SetReady(Trouble::None, "ready", "ready");
            continue;
        }
        // Files still settling are looked at again soon, a delivery to try
        // again when it is due; otherwise wait for a change, or for the next
        // rescan.
        int waitMs = settling_.empty() ? config_.rescanSeconds * 1000 : std::max(20, config_.settleMs / 4);
        if (deliverAtMs_ > 0) waitMs = static_cast<int>(std::max<int64_t>(20, std::min<int64_t>(waitMs, deliverAtMs_ - NowMs())));
        changes->Wait(waitMs);
    }
    return StopRequested() ? Ended::Stop : Ended::Reload;
}

}  // namespace tillwire::watch
