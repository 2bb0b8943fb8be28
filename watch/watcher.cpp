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
#include "result_code.h"
#include "settings.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire::watch {

namespace {

constexpr char kTemporaryPrefix[] = ".tillwire-watch-";
constexpr char kWhySuffix[] = ".why.txt";
// Claimed names: "<20 digits>-<the name as dropped>".
constexpr size_t kStampLength = 20;
constexpr uint64_t kAnyLength = std::numeric_limits<uint64_t>::max();

std::string DroppedName(const std::string& claimed) {
    return claimed.size() > kStampLength + 1 && claimed[kStampLength] == '-' ? claimed.substr(kStampLength + 1)
                                                                              : claimed;
}

// "x.inp", then "x-2.inp", "x-3.inp", ...
std::string Numbered(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
    return stem + "-" + std::to_string(n) + extension;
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
}

bool Watcher::Start(std::string& why, bool& busy) {
    if (!OpenFolders(why, busy)) return false;
    std::string reason;
    // What a killed watcher was writing is of no use: the copy it was making
    // is made again, and answers and notes are written whole again.
    for (OwnFolder* folder : {answers_.get(), failed_.get(), copies_.get(), ownAnswers_.get(), keys_.get()}) {
        if (!folder) continue;
        for (const FolderEntry& entry : folder->List()) {
            if (entry.name.rfind(kTemporaryPrefix, 0) == 0 && entry.kind == EntryKind::Regular) {
                folder->Remove(entry.name);
            }
        }
    }
    if (!OpenQueue(why)) return false;
    SetLinkAbandonTest(StopGraceOver);
    return true;
}

bool Watcher::OpenQueue(std::string& why) {
    std::string reason;
    // The desk writes into the queue through a handle of its own: the
    // HTTP service's threads never share the loop's.
    std::unique_ptr<OwnFolder> queue = OpenOwnFolder(copies_->Path(), FolderUse::Private, true, reason);
    if (!queue) {
        why = "cannot open " + copies_->Path() + ": " + reason;
        return false;
    }
    // Claimed files waiting for their copy count in the queue's length;
    // without this handle they are only left out of it.
    std::unique_ptr<OwnFolder> claimed = OpenOwnFolder(printing_->Path(), FolderUse::Shared, true, reason);
    desk_ = std::make_unique<HttpDesk>(std::move(keys_), std::move(queue), std::move(claimed));
    std::vector<std::string> notes;
    desk_->Load(notes);
    for (const std::string& note : notes) ui_.Note(note);
    desk_->Prune();
    // At once, before the inbox is looked at: the inbox name of a claim cut
    // short would otherwise be taken for a file with two names (Take does
    // it again for a claim that cannot be finished now).
    // The claim's new name is flushed before the old one goes.
    if (printing_->Sync()) {
        for (const std::string& name : Claimed()) FinishInterruptedClaim(name);
    }
    return true;
}

bool Watcher::FoldersInPlace(std::string& why) const {
    for (const OwnFolder* folder : {inbox_.get(), printing_.get(), done_.get(), answers_.get(), failed_.get(),
                                    own_.get(), copies_.get(), ownAnswers_.get()}) {
        if (!folder->InPlace(why)) return false;
    }
    return true;
}

void Watcher::SetReady(bool ready, const std::string& key, const std::string& text) {
    if (ready == ready_ && key == stateKey_) return;
    desk_->Register(ready, ready ? std::string("ready") : text);
    ready_ = ready;
    stateKey_ = key;
    TraceNote("watcher: " + text);
    ui_.State(ready, text);
}

void Watcher::SayOnce(const std::string& key, const std::string& text) {
    auto said = said_.find(key);
    if (said != said_.end() && said->second == text) return;
    said_[key] = text;
    TraceNote("watcher: " + text);
    ui_.Note(text);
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
    std::string failedAs, reason;
    if (!MoveAway(from, fromName, *failed_, name, failedAs, reason)) {
        SayOnce("failed:" + name, Shown(name) + " is not printed (" + why + ") but cannot be moved to " +
                                      failed_->Path() + ": " + reason + "; it stays in " + from.Path());
        return false;
    }
    Forget("failed:" + name);
    const std::string text = "Tillwire did not print " + name + ": " + why + "\r\n";
    std::string note = Shown(name) + " not printed (" + why + "); moved to " + failed_->Path() + Shown(failedAs);
    std::unique_ptr<NewFile> whyFile;
    if (failedAs.size() + sizeof kWhySuffix - 1 <= 255) whyFile = failed_->Create(failedAs + kWhySuffix, reason);
    if (!whyFile || !whyFile->Write(text.data(), text.size()) || !whyFile->Commit(reason)) {
        note += " (no note beside it: " + (whyFile ? whyFile->ErrorText() : reason.empty() ? "name too long" : reason) + ")";
    }
    ui_.Note(note);
    return true;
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
            Track(claimed, "queued");
            taken_[claimed] = entry;
            claimedAny = true;
            Forget("claim:" + entry.name);
        } else {
            // Gone meanwhile, or held: look again, and say so once if it stays.
            FolderEntry still_there;
            if (inbox_->Look(entry.name, still_there)) {
                SayOnce("claim:" + entry.name, "cannot take " + Shown(entry.name) + " (" + why + "); trying again");
            }
            settling_[entry.name] = Seen{entry.size, entry.modifiedNs, now};
        }
    }
    if (claimedAny) claimsUnsynced_ = true;
    return claimedAny;
}

std::vector<std::string> Watcher::Claimed() const {
    std::vector<std::string> claimed;
    for (const OwnFolder* folder : {copies_.get(), printing_.get()}) {
        for (const FolderEntry& entry : folder->List()) {
            // An HTTP batch still being written is not in the queue yet.
            if (IsClaimedName(entry.name) && !desk_->Committing(entry.name)) claimed.push_back(entry.name);
        }
    }
    std::sort(claimed.begin(), claimed.end());  // the order they were claimed in
    claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
    return claimed;
}

bool Watcher::FinishInterruptedClaim(const std::string& claimed) {
    // A claim made by a new link and the removal of the old name (a file
    // system without a rename that never replaces) that a power cut undid
    // half-way leaves the file under both names: the name in the inbox is
    // ours to remove, and the claim goes on.
    const std::string name = DroppedName(claimed);
    FolderEntry inPrinting, inInbox;
    if (printing_->Look(claimed, inPrinting) && inPrinting.links == 2 && inPrinting.fileId != 0 &&
        inbox_->Look(name, inInbox) && inInbox.fileId == inPrinting.fileId) {
        if (!inbox_->Remove(name) || !inbox_->Sync()) {
            SetReady(false, "sync", "cannot finish the claim of " + Shown(name) + " in " + inbox_->Path() + ": " +
                                        LastOsErrorText());
            return false;
        }
        TraceNote("watcher: finished the claim of " + Shown(name) + " that a power cut interrupted");
    }
    return true;
}

Watcher::Step Watcher::Take(const std::string& claimed) {
    const std::string name = DroppedName(claimed);
    // The claim must survive a power cut before its copy does: a copy whose
    // file came back to the inbox under its old name would be a second batch.
    if (claimsUnsynced_) {
        if (!printing_->Sync() || !inbox_->Sync()) {
            SetReady(false, "sync", "cannot flush the folder " + printing_->Path() + ": " + LastOsErrorText());
            return Step::TryAgain;
        }
        claimsUnsynced_ = false;
    }
    if (!FinishInterruptedClaim(claimed)) return Step::TryAgain;
    std::string why;
    std::unique_ptr<NewFile> copy = copies_->Create(claimed, why);
    if (!copy) {
        SetReady(false, "copy", "cannot copy " + Shown(name) + " into " + copies_->Path() + ": " + why);
        return Step::TryAgain;
    }
    FolderEntry seen;
    const ReadOutcome outcome = printing_->Read(
        claimed, config_.largestFileBytes, [&](const char* data, size_t size) { return copy->Write(data, size); },
        seen, why);
    switch (outcome) {
    case ReadOutcome::Read:
        break;
    case ReadOutcome::Missing:
        ui_.Note(Shown(name) + " was removed from " + printing_->Path() + " before it was copied; nothing of it printed");
        taken_.erase(claimed);
        return Step::Done;
    case ReadOutcome::Refused:
        copy.reset();
        taken_.erase(claimed);
        return ToFailed(*printing_, claimed, name, "it is " + why) ? Step::Done : Step::TryAgain;
    case ReadOutcome::Failed:
        SetReady(false, "copy", "cannot read " + Shown(name) + " in " + printing_->Path() + ": " +
                                    (why.empty() ? copy->ErrorText() : why));
        return Step::TryAgain;
    }
    copy->SetModified(seen.modifiedNs);
    // On the disk before a line of it is sent: a power cut can then take the
    // dropped file's unflushed bytes but never the batch's.
    if (!copy->Commit(why)) {
        SetReady(false, "copy", "cannot keep the copy of " + Shown(name) + " in " + copies_->Path() + ": " + why);
        return Step::TryAgain;
    }
    auto settled = taken_.find(claimed);
    if (settled != taken_.end() &&
        (settled->second.size != seen.size || settled->second.modifiedNs != seen.modifiedNs)) {
        ui_.Note(Shown(name) + " changed after it had stayed unchanged for the settle time; it is printed as it was "
                               "when taken (" + std::to_string(seen.size) + " bytes)");
    }
    taken_.erase(claimed);
    TraceNote("watcher: copied " + Shown(name) + " (" + std::to_string(seen.size) + " bytes)");
    return Step::Done;
}

bool Watcher::Deliver(const std::string& claimed, std::string& doneAs, std::string& why) {
    const std::string name = DroppedName(claimed);
    // The answer goes into Answers through the folder held, never through a
    // link someone put at its name.
    std::string reason;
    std::unique_ptr<NewFile> answer = answers_->Create(name, reason);
    FolderEntry seen;
    if (!answer || ownAnswers_->Read(claimed, kAnyLength, [&](const char* d, size_t n) { return answer->Write(d, n); },
                                     seen, reason) != ReadOutcome::Read ||
        !answer->Commit(reason)) {
        why = "cannot write the answer " + answers_->Path() + Shown(name) + ": " +
              (reason.empty() && answer ? answer->ErrorText() : reason);
        return false;
    }
    FolderEntry dropped, copy;
    doneAs.clear();
    if (printing_->Look(claimed, dropped)) {
        // The copy carries the size and time the file had when it was taken.
        if (copies_->Look(claimed, copy) && (copy.size != dropped.size || copy.modifiedNs != dropped.modifiedNs)) {
            ui_.Note(Shown(name) + " changed after it was taken; the change was not printed (the batch is the copy "
                                   "taken at the claim, " + std::to_string(copy.size) + " bytes)");
        }
        if (!MoveAway(*printing_, claimed, *done_, name, doneAs, reason)) {
            why = "cannot move " + Shown(name) + " to " + done_->Path() + ": " + reason;
            return false;
        }
    }
    return Dequeue(claimed, why);
}

bool Watcher::Dequeue(const std::string& claimed, std::string& why) {
    // The copy goes before the journal is closed: a copy left behind would
    // be printed again as an unfinished batch.
    if (!copies_->Remove(claimed) || !copies_->Sync()) {
        why = "cannot remove the copy " + copies_->Path() + Shown(claimed) + ": " + LastOsErrorText();
        return false;
    }
    ownAnswers_->Remove(claimed);
    taken_.erase(claimed);
    return true;
}

bool Watcher::DeliverHttp(const std::string& claimed, const RunReport& report, std::string& why) {
    // The result goes under its key, flushed, before the batch leaves the
    // queue: a retry of the same request then gets it, never a second print.
    std::string text, answer, reason;
    FolderEntry seen;
    const auto into = [](std::string& to) {
        return [&to](const char* data, size_t size) {
            to.append(data, size);
            return true;
        };
    };
    if (copies_->Read(claimed, kAnyLength, into(text), seen, reason) != ReadOutcome::Read ||
        ownAnswers_->Read(claimed, kAnyLength, into(answer), seen, reason) != ReadOutcome::Read) {
        why = "cannot read its answer in " + own_->Path() + ": " + reason;
        return false;
    }
    if (!desk_->Done(claimed, text, answer, report, why)) return false;
    return Dequeue(claimed, why);
}

void Watcher::Track(const std::string& claimed, const std::string& state, const std::string& why) {
    if (!HttpDesk::IsHttpName(claimed)) desk_->FolderBatch(claimed, DroppedName(claimed), state, why);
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

Watcher::Step Watcher::PrintClaimed(const std::string& claimed) {
    const bool overHttp = HttpDesk::IsHttpName(claimed);
    const std::string name =
        overHttp ? "the HTTP batch " + Shown(desk_->KeyOf(claimed)) : Shown(DroppedName(claimed));
    FileRunOptions options;
    options.journalFolder = journalFolder_;
    options.answerPath = ownAnswers_->Path() + claimed;
    options.resumeAnyAge = true;
    bool delivered = false;
    std::string doneAs;
    RunReport report;
    report.wantLines = true;  // each line's outcome, for the HTTP batches and the status
    options.answered = [&](std::string& why) {
        return delivered = overHttp ? DeliverHttp(claimed, report, why) : Deliver(claimed, doneAs, why);
    };
    TraceNote("watcher: printing " + name);
    desk_->Printing(claimed);
    Track(claimed, "printing");
    const int code = ProcessCommandFile(copies_->Path() + claimed, &report, options);
    switch (code) {
    case rcOk: {
        std::string why;
        if (!delivered && !(overHttp ? DeliverHttp(claimed, report, why) : Deliver(claimed, doneAs, why))) {
            SetReady(false, "deliver:" + claimed, name + " printed, but " + why);
            return Step::TryAgain;
        }
        Track(claimed, "done");
        if (overHttp) {
            ui_.Note(name + " printed; its answer is kept under its key");
        } else {
            ui_.Note(name + " printed; answer in " + answers_->Path() + name);
        }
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
        FolderEntry dropped;
        if (printing_->Look(claimed, dropped) && !ToFailed(*printing_, claimed, DroppedName(claimed), why)) {
            return Step::TryAgain;
        }
        std::string reason;
        if (overHttp && !desk_->Failed(claimed, why, reason)) {
            SetReady(false, "fail:" + claimed, name + " is not printed (" + why + "), but " + reason);
            return Step::TryAgain;
        }
        if (!Dequeue(claimed, reason)) {
            SetReady(false, "remove:" + claimed, reason);
            return Step::TryAgain;
        }
        Track(claimed, "failed", why);
        if (overHttp) ui_.Note(name + " is not printed: " + why);
        return Step::Done;
    }
    case rcStopped:
        return Step::Stop;
    default: {
        // The register is not ready (port, no answer, a line in doubt) or a
        // file cannot be written: the file stays claimed and goes first.
        const std::string text = WaitText(code, report);
        desk_->Waiting(claimed, code, text, report.inDoubtLine);
        SetReady(false, "wait:" + claimed + ":" + std::to_string(code), name + " waits: " + text);
        return StopRequested() ? Step::Stop : Step::TryAgain;
    }
    }
}

void Watcher::WaitToRetry(FolderChanges& changes, int ms) {
    // The pause before the next try, in which files that settle still join
    // the queue (in their turn, before HTTP batches that come after them).
    const int64_t end = NowMs() + ms;
    std::string why;
    for (int64_t left; !StopRequested() && (left = end - NowMs()) > 0;) {
        const int64_t slice = settling_.empty() ? left : std::min<int64_t>(left, std::max(20, config_.settleMs / 4));
        changes.Wait(static_cast<int>(slice));
        if (FoldersInPlace(why)) ClaimSettledFiles();
    }
}

void Watcher::Run() {
    auto changes = WatchFolder(config_.folder);
    while (!StopRequested()) {
        std::string why;
        Step step = Step::Done;
        bool worked = false;
        if (!FoldersInPlace(why)) {
            SetReady(false, "folders:" + why, why + "; the watcher touches nothing until it is back (or restart it)");
            step = Step::TryAgain;
        } else {
            // Files join the queue as they settle, also while the register is
            // not ready: the queue keeps the order in which files and HTTP
            // batches came.
            worked = ClaimSettledFiles();
            const std::vector<std::string> claimed = Claimed();
            desk_->Prune();
            if (!claimed.empty()) {
                FolderEntry copy;
                step = copies_->Look(claimed.front(), copy) ? PrintClaimed(claimed.front()) : Take(claimed.front());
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
            SetReady(true, "ready", "ready");
            continue;
        }
        // Files still settling are looked at again soon; otherwise wait for a
        // change, or for the next rescan.
        changes->Wait(settling_.empty() ? config_.rescanSeconds * 1000 : std::max(20, config_.settleMs / 4));
    }
}

}  // namespace tillwire::watch
