// Where the watcher lives: the inbox it watches, the lock that keeps every
// other watcher off it, and its own folder beside the journals.
//
// The own folder holds the batches in flight (the copies, their answers until
// delivered, the HTTP keys), and the driver keys each batch's journal by its
// copy's path. So the own folder must be found again, under the same name,
// whatever happened to the inbox between two starts: mounted from another
// device (a USB disk, a loop device, LVM, a network share: a new device
// number), restored from a backup (new inode numbers), reached by another
// path (a symbolic link, a bind mount, a mapped drive). Neither the folder's
// device and inode (which earlier versions used) nor its path survives all of
// these. What does is a name the watcher writes once into the inbox itself:
// the identity in ".tillwire-watch/identity", a folder inside the inbox that
// belongs to the watcher's user alone. It travels with the inbox (remount,
// backup, any path), and the shop's programs, which may write into the inbox,
// cannot change or forge it: they cannot write into that folder, and a folder
// of that name they put there in its place does not belong to the watcher's
// user and is refused. The own folder is "watch-<identity>" in the journal
// place.
//
// Nothing starts afresh silently: when batches are in flight (files claimed
// in Printing) and the own folder or the journal place is missing, or when
// either is a symbolic link or not a folder, the watcher stops and says so.
// Starting a new own folder would print the claimed files again from the
// start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "file_system.h"
#include "trace.h"
#include "watcher.h"

namespace tillwire::watch {

namespace {

// The watcher's private folder inside the inbox.
constexpr char kMarkName[] = ".tillwire-watch";
constexpr char kIdentityName[] = "identity";
// Who holds (or last held) the inbox: for the message a second watcher gives.
constexpr char kHolderName[] = "holder";
// In the own folder: the inbox's one path, to find the own folder again when
// the identity is lost (an inbox restored without its hidden folder).
constexpr char kInboxRecordName[] = "inbox";
constexpr char kOwnPrefix[] = "watch-";
constexpr char kOwnLockName[] = "lock";
constexpr uint64_t kSmallFile = 4096;

std::string Bare(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// The first line of a small file; empty when there is none (outcome says why).
std::string ReadLine(OwnFolder& folder, const std::string& name, ReadOutcome& outcome, std::string& why) {
    std::string text;
    FolderEntry seen;
    outcome = folder.Read(
        name, kSmallFile,
        [&](const char* data, size_t size) {
            text.append(data, size);
            return true;
        },
        seen, why);
    if (outcome != ReadOutcome::Read) return std::string();
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string ReadLine(OwnFolder& folder, const std::string& name) {
    ReadOutcome outcome;
    std::string why;
    return ReadLine(folder, name, outcome, why);
}

// Written whole and flushed, or not at all.
bool WriteLine(OwnFolder& folder, const std::string& name, const std::string& line, std::string& why) {
    std::unique_ptr<NewFile> file = folder.Create(name, why);
    const std::string text = line + "\n";
    if (!file) return false;
    if (!file->Write(text.data(), text.size())) {
        why = file->ErrorText();
        return false;
    }
    return file->Commit(why);
}

bool IsIdentity(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    }
    return true;
}

// Unique on this computer and over time: the clock in ns, and the folder's
// number on its file system now.
std::string NewIdentity(const OwnFolder& inbox) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(ns));
    std::string id = std::string(stamp) + "-" + inbox.Identity();
    for (char& c : id) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

std::string NowText() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm* utc = std::gmtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
    return text;
}

// Files claimed into Printing: batches in flight, whose lines may have been
// printed in part.
size_t ClaimedFiles(const OwnFolder& printing) {
    size_t count = 0;
    for (const FolderEntry& entry : printing.List()) {
        if (entry.kind == EntryKind::Regular && !entry.name.empty() && entry.name[0] != '.') ++count;
    }
    return count;
}

// An own folder found again for an inbox without its identity: one an
// earlier version named by the inbox's device and inode, or the one that
// recorded this inbox's path. Empty when there is none.
std::string EarlierIdentity(const std::string& place, const OwnFolder& inbox, const std::string& inboxPath,
                            std::string& how) {
    FolderEntry entry;
    const std::string byNumber = inbox.Identity();
    if (LookAt(place + kOwnPrefix + byNumber, entry) && entry.kind == EntryKind::Folder) {
        how = "named by the folder's device and inode, as earlier versions named it";
        return byNumber;
    }
    std::string why, found;
    std::unique_ptr<OwnFolder> journals = OpenOwnFolder(place, FolderUse::Private, false, why);
    if (!journals) return std::string();
    for (const FolderEntry& own : journals->List()) {
        const std::string id = own.name.substr(own.name.rfind(kOwnPrefix, 0) == 0 ? sizeof kOwnPrefix - 1 : 0);
        if (own.kind != EntryKind::Folder || own.name.rfind(kOwnPrefix, 0) != 0 || !IsIdentity(id)) continue;
        std::unique_ptr<OwnFolder> folder = OpenOwnFolder(place + own.name, FolderUse::Private, true, why);
        if (folder && ReadLine(*folder, kInboxRecordName) == inboxPath) {
            if (!found.empty()) return std::string();  // two claim it: neither is taken
            found = id;
        }
    }
    if (!found.empty()) how = "which recorded this folder's path";
    return found;
}

}  // namespace

bool Watcher::OpenFolders(std::string& why, bool& busy) {
    busy = false;
    const std::string where = config_.source.empty() ? std::string("the configuration") : config_.source;
    std::string reason;
    inbox_ = OpenOwnFolder(config_.folder, FolderUse::Shared, false, reason);
    if (!inbox_) {
        why = "cannot use the folder " + config_.folder + ": " + reason + "; set Folder= in [Watch] of " + where;
        return false;
    }
    const std::string markPath = config_.folder + kMarkName;
    mark_ = OpenOwnFolder(markPath, FolderUse::Private, true, reason);
    if (!mark_) {
        why = "cannot use the folder " + markPath + ": " + reason +
              " (it keeps the folder's identity and lock, and must belong to the user the watcher runs as)";
        return false;
    }
    // One watcher per inbox, before anything in it is touched.
    inboxLock_ = LockInbox(*inbox_, *mark_, busy, reason);
    if (!inboxLock_) {
        if (!busy) {
            why = "cannot lock the folder " + config_.folder + ": " + reason;
            return false;
        }
        // The note of who watches it, when it names the process that holds
        // the lock (or the system cannot tell which one does): anyone who may
        // read the folder can lock it, a watcher or not.
        const std::string noted = ReadLine(*mark_, kHolderName);
        const bool named = reason.rfind("process ", 0) == 0;
        const std::string holder = !noted.empty() && (!named || noted.rfind(reason + ",", 0) == 0)
                                       ? noted
                                       : named ? reason + " holds its lock" : std::string();
        why = "another watcher is watching " + config_.folder + (holder.empty() ? "" : " (" + holder + ")");
        return false;
    }
    const std::string lastHolder = ReadLine(*mark_, kHolderName);
    if (!WriteLine(*mark_, kHolderName, ThisProcess() + ", configuration " + where + ", since " + NowText(),
                   reason)) {
        ui_.Note(Level::Warning, "cannot note who watches the folder in " + markPath + ": " + reason);
    }

    // The folders the watcher makes in the inbox must be its own.
    struct Wanted {
        std::unique_ptr<OwnFolder>* folder;
        const std::string* path;
        const char* key;
    };
    const Wanted wanted[] = {{&printing_, &config_.printing, "Folder"},
                             {&done_, &config_.done, "Done"},
                             {&answers_, &config_.answers, "Answers"},
                             {&failed_, &config_.failed, "Failed"}};
    for (const Wanted& w : wanted) {
        *w.folder = OpenOwnFolder(*w.path, FolderUse::Shared, true, reason);
        if (!*w.folder) {
            why = "cannot use the folder " + *w.path + ": " + reason + "; set " + w.key + "= in [Watch] of " + where;
            return false;
        }
    }
    const size_t inFlight = ClaimedFiles(*printing_);
    const std::string inFlightText =
        std::to_string(inFlight) + (inFlight == 1 ? " file" : " files") + " claimed in " + printing_->Path() +
        (inFlight == 1 ? " was" : " were") + " being printed";
    const std::string lastText = lastHolder.empty() ? std::string() : " (the last watcher: " + lastHolder + ")";

    // The journal places, as the driver's batch pass chooses them: the one
    // beside the configuration, else the user's state folder (a service
    // user may not write its configuration's folder). The own folder lives in
    // the first that holds it; a new one goes to the first that can be
    // written. Each is a folder of its own, never a link.
    std::vector<std::string> places{journalFolder_};
    const std::string userState = UserStateFolder();
    if (!userState.empty() && userState + PathSeparator() != journalFolder_) {
        places.push_back(userState + PathSeparator());
    }
    FolderEntry entry;
    std::vector<std::string> present;
    for (const std::string& candidate : places) {
        if (!LookAt(candidate, entry)) continue;
        if (entry.kind != EntryKind::Folder) {
            why = "the journal place " + candidate + " is " +
                  (entry.kind == EntryKind::Link ? "a symbolic link" : "no folder") +
                  "; the watcher keeps its batches only in a folder of its own: name the folder itself";
            return false;
        }
        present.push_back(candidate);
    }

    // Its identity: read from the inbox, else found again, else new.
    ReadOutcome outcome;
    std::string id = ReadLine(*mark_, kIdentityName, outcome, reason);
    const bool known = outcome == ReadOutcome::Read;
    const std::string identityPath = mark_->Path() + kIdentityName;
    if (outcome != ReadOutcome::Missing && (!known || !IsIdentity(id))) {
        why = "cannot read the folder's identity " + identityPath + ": " + (known ? "it is damaged" : reason) +
              "; it names the watcher's own folder (watch-... in " + journalFolder_ +
              "), which holds the batches in flight";
        return false;
    }
    const std::string inboxPath = CanonicalPath(Bare(config_.folder));
    std::string place;
    if (!known && (!present.empty() || inFlight == 0)) {
        for (const std::string& candidate : present) {
            std::string how;
            id = EarlierIdentity(candidate, *inbox_, inboxPath, how);
            if (!id.empty()) {
                place = candidate;
                ui_.Note(Level::Notice, "found the watcher's own folder " + place + kOwnPrefix + id + " (" + how + ")");
                break;
            }
        }
    }
    if (id.empty()) id = NewIdentity(*inbox_);
    bool ownThere = false;
    for (const std::string& candidate : present) {
        if (place.empty() || place == candidate) {
            if (LookAt(candidate + kOwnPrefix + id, entry)) {
                place = candidate;
                ownThere = true;
                break;
            }
        }
    }
    if (place.empty()) place = present.empty() ? journalFolder_ : present.front();
    const bool placeThere = std::find(present.begin(), present.end(), place) != present.end();
    std::string ownPath = place + kOwnPrefix + id;
    // Never a second home: an own folder that was made once (the identity
    // is written only after it) or that holds batches in flight is looked
    // for, not made again. A new one would print the claimed files again
    // from their first line, and without the HTTP keys a sale retried over
    // HTTP would print again.
    if ((!ownThere && (known || inFlight > 0)) || (ownThere && entry.kind != EntryKind::Folder)) {
        const std::string what =
            ownThere ? "the watcher's own folder " + ownPath +
                           (entry.kind == EntryKind::Link ? " is a symbolic link (never followed)" : " is no folder")
            : placeThere ? "the watcher's own folder " + ownPath + " is missing"
                         : "the journal place " + place + " is missing, and with it the watcher's own folder " + ownPath;
        const std::string yet =
            inFlight > 0 ? ", yet " + inFlightText + ": their copies and answers were kept there, and starting afresh "
                                                     "could print their lines twice"
            : ownThere   ? std::string()
                         : ", yet " + identityPath + " says it was made: it keeps the batches in flight and the keys "
                                                    "of HTTP batches, and starting afresh could print a batch twice";
        const std::string giveUp =
            inFlight > 0 ? "; to give up these batches, check on the register which of their lines were printed and "
                           "move the files out of " + printing_->Path()
            : ownThere   ? std::string()
                         : "; to start afresh on purpose (no batch in flight, no sale being retried over HTTP), "
                           "remove " + identityPath;
        why = what + yet + lastText + ". Put the folder back (or start the watcher with the configuration that "
                                      "watched this folder) and start again" + giveUp;
        return false;
    }
    if (!ownThere) {
        // A new own folder: in the first place this user can write.
        std::string reasons;
        for (const std::string& candidate : places) {
            own_ = OpenOwnFolder(candidate + kOwnPrefix + id, FolderUse::Private, true, reason);
            if (own_) {
                place = candidate;
                ownPath = candidate + kOwnPrefix + id;
                break;
            }
            reasons += (reasons.empty() ? "" : "; ") + candidate + ": " + reason;
        }
        if (!own_) {
            why = "cannot make the watcher's own folder in any journal place (" + reasons +
                  "); one of them must be a folder (no link) the user the watcher runs as may write";
            return false;
        }
    }
    if (!own_) own_ = OpenOwnFolder(ownPath, FolderUse::Private, true, reason);
    if (own_) copies_ = OpenOwnFolder(own_->Path() + "Batches", FolderUse::Private, true, reason);
    if (copies_) ownAnswers_ = OpenOwnFolder(own_->Path() + "Answers", FolderUse::Private, true, reason);
    // The keys of HTTP batches, also while HTTP is off: a batch accepted
    // before it was turned off is still printed and its result kept.
    if (ownAnswers_) {
        keys_ = OpenOwnFolder(own_->Path() + "Keys", FolderUse::Private, true, reason);
        if (!keys_) ownAnswers_.reset();
    }
    if (!ownAnswers_) {
        why = "cannot use the watcher's own folder " + ownPath + ": " + reason +
              "; it must be a folder (no link) of the user the watcher runs as, in a journal place that user may "
              "write";
        return false;
    }
    // Two inboxes with one identity (one copied with its hidden folder) must
    // not share an own folder at the same time.
    bool ownBusy = false;
    lock_ = LockFolder(own_->Path() + kOwnLockName, ownBusy, reason);
    if (!lock_) {
        busy = ownBusy;
        why = ownBusy ? "another watcher uses the own folder " + own_->Path() +
                            " (its folder has the same identity as " + config_.folder + ": a copy of " + markPath + "?)"
                      : "cannot lock " + own_->Path() + kOwnLockName + ": " + reason;
        return false;
    }
    if (ReadLine(*own_, kInboxRecordName) != inboxPath && !WriteLine(*own_, kInboxRecordName, inboxPath, reason)) {
        why = "cannot write " + own_->Path() + kInboxRecordName + ": " + reason;
        return false;
    }
    // Written once, after the own folder it names is on the disk.
    if (!known) {
        if (!WriteLine(*mark_, kIdentityName, id, reason)) {
            why = "cannot write the folder's identity " + mark_->Path() + kIdentityName + ": " + reason;
            return false;
        }
        TraceNote("watcher: the identity of " + config_.folder + " is " + id);
    }
    return true;
}

}  // namespace tillwire::watch
