#include "watcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "entry.h"
#include "file_system.h"
#include "folder_watch.h"
#include "result_code.h"
#include "stop_request.h"
#include "trace.h"

namespace tillwire::watch {

namespace {

constexpr char kLockName[] = "Tillwire-watch.lock";
// Claimed names: "<20 digits>-<the name as dropped>".
constexpr size_t kStampLength = 20;

std::string DroppedName(const std::string& claimed) {
    return claimed.size() > kStampLength + 1 && claimed[kStampLength] == '-' ? claimed.substr(kStampLength + 1)
                                                                              : claimed;
}

bool IsClaimedName(const std::string& name) {
    if (name.size() <= kStampLength + 1 || name[kStampLength] != '-') return false;
    return std::all_of(name.begin(), name.begin() + kStampLength, [](char c) { return c >= '0' && c <= '9'; });
}

// "x.inp", then "x-2.inp", "x-3.inp", ...
std::string Numbered(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
    return stem + "-" + std::to_string(n) + extension;
}

std::string WithoutSeparator(const std::string& folder) {
    return folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') ? folder.substr(0, folder.size() - 1)
                                                                                 : folder;
}

}  // namespace

Watcher::Watcher(WatchConfig config, std::string journalFolder, WatchUi& ui)
    : config_(std::move(config)), journalFolder_(std::move(journalFolder)), ui_(ui) {}

Watcher::~Watcher() = default;

bool Watcher::Start(std::string& why, bool& busy) {
    busy = false;
    for (const std::string* folder : {&config_.folder, &config_.printing, &config_.done, &config_.answers,
                                      &config_.failed}) {
        if (!MakeFolders(WithoutSeparator(*folder), true)) {
            why = "cannot make the folder " + *folder;
            return false;
        }
    }
    lock_ = LockFolder(config_.folder + kLockName, busy, why);
    if (busy) why = "another watcher is watching " + config_.folder;
    return lock_ != nullptr;
}

void Watcher::SetReady(bool ready, const std::string& text) {
    if (ready == ready_ && text == state_) return;
    ready_ = ready;
    state_ = text;
    TraceNote("watcher: " + text);
    ui_.State(ready, text);
}

std::string Watcher::NewClaimName(const std::string& name) {
    // Increasing, and unique across restarts: the system clock in ns, moved
    // on by one where two claims fall in the same tick.
    const long long now = static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    lastClaimStamp_ = std::max(now, lastClaimStamp_ + 1);
    char stamp[kStampLength + 2];
    std::snprintf(stamp, sizeof stamp, "%020lld-", lastClaimStamp_);
    return stamp + name;
}

bool Watcher::ClaimSettledFiles() {
    const int64_t now = NowMs();
    std::vector<FolderEntry> ready;
    std::map<std::string, Seen> still;
    for (const FolderEntry& entry : ListFolder(WithoutSeparator(config_.folder))) {
        if (!IsCommandFileName(entry.name, config_.extensions)) continue;
        auto seen = settling_.find(entry.name);
        if (seen == settling_.end() || seen->second.size != entry.size || seen->second.modifiedNs != entry.modifiedNs) {
            still[entry.name] = Seen{entry.size, entry.modifiedNs, now};  // new or still being written
            continue;
        }
        if (now - seen->second.sinceMs >= config_.settleMs && OpenableAlone(config_.folder + entry.name)) {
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
        const std::string claimed = NewClaimName(entry.name);
        std::string why;
        if (RenameWithoutReplacing(config_.folder + entry.name, config_.printing + claimed, &why)) {
            TraceNote("watcher: claimed " + entry.name + " as " + claimed);
            claimedAny = true;
            refused_.erase(entry.name);
        } else {
            // Gone meanwhile, or held: look again, and say so once if it stays.
            if (FileExists(config_.folder + entry.name) && refused_.insert(entry.name).second) {
                ui_.Note("cannot take " + entry.name + " (" + why + "); trying again");
            }
            settling_[entry.name] = Seen{entry.size, entry.modifiedNs, now};
        }
    }
    // The claimed name is the batch's: it must survive a power cut before a
    // line of it is printed, or the file would come back under its old name
    // and be claimed, and printed, again.
    if (claimedAny) {
        SyncFolder(WithoutSeparator(config_.printing));
        SyncFolder(WithoutSeparator(config_.folder));
    }
    return claimedAny;
}

bool Watcher::MoveAway(const std::string& from, const std::string& folder, const std::string& name,
                       std::string& to, std::string* why) {
    for (int n = 1; n < 10000; ++n) {
        to = folder + Numbered(name, n);
        if (RenameWithoutReplacing(from, to, why)) {
            // Durable before the batch is closed: a move lost in a power cut
            // after the journal has gone would print the file again.
            return SyncFolder(WithoutSeparator(folder)) && SyncFolder(WithoutSeparator(config_.printing));
        }
        if (!FileExists(to)) return false;  // not a name clash
    }
    return false;
}

Watcher::Step Watcher::PrintClaimed(const std::string& claimedName) {
    const std::string claimed = config_.printing + claimedName;
    const std::string name = DroppedName(claimedName);
    FileRunOptions options;
    options.journalFolder = journalFolder_;
    options.answerPath = config_.answers + name;
    options.resumeAnyAge = true;
    bool moved = false;
    std::string doneAs;
    options.answered = [&](std::string& why) {
        std::string reason;
        moved = MoveAway(claimed, config_.done, name, doneAs, &reason);
        if (!moved) why = "cannot move " + claimed + " to " + config_.done + ": " + reason;
        return moved;
    };
    RunReport report;
    TraceNote("watcher: printing " + name);
    const int code = ProcessCommandFile(claimed, &report, options);
    switch (code) {
    case rcOk:
        if (!moved && !MoveAway(claimed, config_.done, name, doneAs)) {
            SetReady(false, "cannot move " + name + " to " + config_.done);
            return Step::TryAgain;
        }
        ui_.Note(name + " printed; answer in " + options.answerPath);
        return Step::Done;
    case rcCannotLoad:
    case rcJournalSetAside: {
        // Nothing was sent: not a command file, or its journal cannot be
        // trusted. The operator decides what to do with it.
        std::string failedAs;
        const std::string why = code == rcCannotLoad
                                    ? "not a command file: it cannot be read, or its first line has no whole "
                                      "number as the ECR address" +
                                          (report.detail.empty() ? std::string() : " (" + report.detail + ")")
                                    : report.detail;
        if (!MoveAway(claimed, config_.failed, name, failedAs)) {
            SetReady(false, "cannot move " + name + " to " + config_.failed);
            return Step::TryAgain;
        }
        WriteFileAtomically(failedAs + ".why.txt", "Tillwire did not print " + name + ": " + why + "\r\n");
        ui_.Note(name + " not printed (" + why + "); moved to " + failedAs);
        return Step::Done;
    }
    case rcStopped:
        return Step::Stop;
    default: {
        // The register is not ready (port, no answer, a line in doubt) or a
        // file cannot be written: the file stays claimed and goes first.
        std::string text = code == rcInDoubt ? InDoubtMessage(report.inDoubtLine) : ResultMessage(code);
        if (!report.detail.empty()) text += " (" + report.detail + ")";
        SetReady(false, name + " waits: " + text);
        return StopRequested() ? Step::Stop : Step::TryAgain;
    }
    }
}

std::vector<std::string> Watcher::Claimed() const {
    std::vector<std::string> claimed;
    for (const FolderEntry& entry : ListFolder(WithoutSeparator(config_.printing))) {
        if (IsClaimedName(entry.name)) claimed.push_back(entry.name);
    }
    std::sort(claimed.begin(), claimed.end());  // the order they were claimed in
    return claimed;
}

void Watcher::Run() {
    auto changes = WatchFolder(WithoutSeparator(config_.folder));
    while (!StopRequested()) {
        const std::vector<std::string> claimed = Claimed();
        if (!claimed.empty()) {
            const Step step = PrintClaimed(claimed.front());
            if (step == Step::Stop) break;
            if (step == Step::TryAgain) {
                Pause(pauseMs_);
                pauseMs_ = std::min(pauseMs_ * 2, kLongestPauseMs);
                continue;
            }
            pauseMs_ = 1000;
            SetReady(true, "ready");
            continue;
        }
        if (ClaimSettledFiles()) continue;
        // Files still settling are looked at again soon; otherwise wait for a
        // change, or for the next rescan.
        changes->Wait(settling_.empty() ? config_.rescanSeconds * 1000 : std::max(20, config_.settleMs / 4));
    }
}

}  // namespace tillwire::watch
