/*
 * Keeps a durable record of each line sent to the ECR, so that an interrupted batch can be resumed
 * without printing a line twice. Open locks a folder and reads the journals into found_; Begin
 * then chooses the one to resume as mine_, and Settle decides lines in doubt by the ECR's status
 * value. For each command, CommandComing writes its record and CommandLeaving waits until it is
 * flushed; Outcome only queues its result in unwritten_ for the next write. AnswerComing and
 * Finish close the batch. After a failed write failed_ stays set and further writes are refused.
 */
#include "journal_store.h"

#include <algorithm>

#include "ecr_exchange.h"
#include "file_system.h"
#include "link_timing.h"
#include "result_code.h"
#include "run_notices.h"
#include "trace.h"

namespace tillwire {

namespace {

constexpr char kPrefix[] = "Tillwire-";
constexpr char kSuffix[] = ".journal";
constexpr char kSetAsideMark[] = ".set-aside-";
constexpr char kLockName[] = "Tillwire-journals.lock";
// Made and removed at once when a run takes the lock: the lock file may be
// there from an earlier run, only a new file shows that journals can be made.
constexpr char kProbeName[] = "Tillwire-journals.probe";
// What earlier versions kept about the line in the journal place, per port
// name; the line's record now belongs to its device (LineHandover).
constexpr const char* kFormerLineFiles[] = {"Tillwire-journals.active", "Tillwire-line.state"};

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An empty folder stays empty; a separator alone would turn it into the root folder.
std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += PathSeparator();
    return folder;
}

// "Tillwire-<key>.journal" or "Tillwire-<key>-<n>.journal": the key of the
// batch a journal file belongs to, also when its contents cannot be read.
std::string KeyOfName(const std::string& name) {
    // sizeof counts the closing zero, so start is 9, the length of "Tillwire-". The 16 characters
    // from there are the key: "Tillwire-0123456789abcdef-2.journal" gives "0123456789abcdef". A
    // shorter name gives an empty key.
    const size_t start = sizeof kPrefix - 1;
    return name.size() >= start + 16 ? name.substr(start, 16) : std::string();
}

std::string LinesInDoubt(const JournalContents& contents) {
    const auto doubt = contents.InDoubt();
    return doubt ? ", line " + std::to_string(*doubt) + " sent and not confirmed" : std::string();
}

}  // namespace

JournalStore::JournalStore(std::vector<std::string> places, DurableFileOpener open)
    : places_(std::move(places)), open_(open) {}

JournalStore::~JournalStore() = default;

const char* JournalStore::LockFileName() { return kLockName; }

// Takes the first folder that can be made, locked and written, and notes why each earlier one
// failed. A folder in use by another run ends the search at once: going on to the next folder
// would let two runs work side by side with separate journals.
JournalStore::Result JournalStore::Open(int64_t nowSeconds) {
    now_ = nowSeconds;
    std::string reasons;
    for (const std::string& candidate : places_) {
        if (candidate.empty()) continue;
        const std::string folder = WithSeparator(candidate);
        std::string why;
        if (!MakeFolders(folder.substr(0, folder.size() - 1))) {
            why = "cannot make the folder";
        } else {
            bool busy = false;
            lock_ = LockFolder(folder + kLockName, busy, why);
            if (busy) {
                Notice("the batch journals in " + folder + " are in use by another run");
                return {rcCannotOpenPort, "the batch journals in " + folder + " are in use by another run"};
            }
            if (lock_) {
                // Whatever is at its name goes first (a link is removed,
                // never followed): only a file made now is a proof.
                const std::string probe = folder + kProbeName;
                RemoveFile(probe);
                std::string error;
                // The opened file is a temporary that is closed again at the end of this
                // condition, so the removal below does not meet an open handle, which on Windows
                // can prevent it.
                if (open_(probe, error)) {
                    RemoveFile(probe);
                    place_ = folder;
                    break;
                }
                why = error.empty() ? "cannot replace " + probe : error;
                // This folder will not be used, so its lock is given up before the next one is
                // tried.
                lock_.reset();
            }
        }
        reasons += (reasons.empty() ? "" : "; ") + folder + ": " + why;
    }
    if (place_.empty()) {
        const std::string why = "no folder for the batch journal can be written (" + reasons + ")";
        Notice(why);
        return {rcCannotSave, why};
    }
    TraceNote("batch journals in " + place_);
    for (const char* former : kFormerLineFiles) RemoveFile(place_ + former);
    // Journals of every place: one left where the program's folder has since
    // become read-only must not be missed.
    for (const std::string& candidate : places_) {
        if (candidate.empty()) continue;
        const std::string folder = WithSeparator(candidate);
        // A folder named twice in places_ would otherwise put its journals into found_ twice, and
        // Settle would treat the same line in doubt two times.
        if (std::find_if(found_.begin(), found_.end(), [&](const Found& f) { return f.folder == folder; }) ==
            found_.end()) {
            ReadPlace(folder);
        }
    }
    return {};
}

// The reading counterpart of Open: it takes no lock, makes no probe, and lookOnly_ keeps ReadPlace
// from removing files. The callback returns an empty text for a usable folder. The journals are
// read before a missing place is reported, so OpenBatches has its list even when this returns
// rcCannotSave.
JournalStore::Result JournalStore::Look(int64_t nowSeconds,
                                        const std::function<std::string(const std::string& folder)>& whyNotUsable) {
    now_ = nowSeconds;
    lookOnly_ = true;
    std::string reasons;
    for (const std::string& candidate : places_) {
        if (candidate.empty()) continue;
        const std::string folder = WithSeparator(candidate);
        const std::string why = whyNotUsable(folder);
        if (why.empty()) {
            place_ = folder;
            break;
        }
        reasons += (reasons.empty() ? "" : "; ") + folder + ": " + why;
    }
    for (const std::string& candidate : places_) {
        if (candidate.empty()) continue;
        const std::string folder = WithSeparator(candidate);
        if (std::find_if(found_.begin(), found_.end(), [&](const Found& f) { return f.folder == folder; }) ==
            found_.end()) {
            ReadPlace(folder);
        }
    }
    if (place_.empty()) return {rcCannotSave, "no folder for the batch journal could be written (" + reasons + ")"};
    return {};
}

// Fills found_ with the journals that still matter: open ones, damaged ones, and finished ones
// whose answer may come back as a command file.
void JournalStore::ReadPlace(const std::string& folder) {
    // Only the locked place is ours to tidy; another is only read.
    const bool ours = !lookOnly_ && folder == place_;
    for (const std::string& name : FilesStartingWith(folder, kPrefix)) {
        const std::string path = folder + name;
        if (name.find(kSetAsideMark) != std::string::npos) {
            int64_t changed = 0;
            // FileAgeSeconds fills in the time of the last change, not an age, hence the
            // subtraction. The removal comes last in the condition, so it is tried only on a file
            // of the locked place that is old enough.
            if (ours && FileAgeSeconds(path, changed) && now_ - changed > kKeepSetAsideSeconds && RemoveFile(path)) {
                TraceNote("set-aside batch journal removed after 30 days: " + path);
            }
            continue;
        }
        // The lock file begins with the same prefix and is dropped here.
        if (!EndsWith(name, kSuffix)) continue;
        Bytes text;
        if (!ReadWholeFile(path, text)) {
            Notice("the batch journal " + path + " cannot be read: " + LastOsErrorText());
            continue;
        }
        Found found{folder, name, {}, false};
        switch (ParseJournal(text, found.contents)) {
        case JournalState::Empty:
            if (ours) RemoveFile(path);  // a first write torn before anything was sent
            continue;
        case JournalState::Damaged:
            // Kept although its contents are not reliable: Begin can still match it to a command
            // file by the key in its name and refuse to start over silently.
            found.damaged = true;
            break;
        case JournalState::Readable:
            // Its answer was written; only its removal failed. One whose
            // answer replaced its command file is kept a while: that file
            // coming back is the answer, not a new batch.
            if (found.contents.finished &&
                (!found.contents.answer || now_ - found.contents.begunSeconds > kForgetOpenBatchSeconds)) {
                if (ours && !RemoveFile(path)) TraceNote("finished batch journal still cannot be removed: " + path);
                continue;
            }
            break;
        }
        found_.push_back(std::move(found));
    }
}

// Returns the new path, or an empty text when the rename fails. With now_ at 1000 the first name
// tried ends in ".journal.set-aside-1000", the next in "-1000-2", up to "-1000-999"; an existing
// file is not replaced.
std::string JournalStore::SetAside(const Found& found) {
    const std::string from = PathOf(found);
    const std::string base = from + kSetAsideMark + std::to_string(now_);
    for (int n = 1; n < 1000; ++n) {
        const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
        if (RenameWithoutReplacing(from, to)) return to;
        if (!FileExists(to)) break;  // not a name clash: the rename itself fails
    }
    return std::string();
}

// Looks through found_ twice. The first pass asks whether the command file is really the answer of
// an earlier batch, which must not be sent as commands; only then does the second look for a
// journal to resume. If neither finds anything the batch is new, and its file is made by the first
// Write.
JournalStore::Result JournalStore::Begin(const BatchIdentity& batch) {
    batch_ = JournalContents{};
    batch_.batch = batch;
    batch_.begunSeconds = now_;
    const std::string key = batch.Key();
    for (size_t i = 0; i < found_.size(); ++i) {
        Found& f = found_[i];
        // The answer pair holds size and content hash, as given to AnswerComing. Path, size and
        // hash must all agree, so a new batch saved under the same name is not taken for the
        // answer.
        const JournalContents& c = f.contents;
        // The answer text of a finished SameFile batch, back as its command file.
        if (!f.damaged && c.answer && c.batch.commandFile == batch.commandFile && c.answer->first == batch.size &&
            c.answer->second == batch.contentHash) {
            TraceNote("the command file is the answer of the batch in " + PathOf(f) + ": nothing to send");
            if (!RemoveFile(PathOf(f))) Notice("cannot remove the batch journal " + PathOf(f));
            // Erasing moves the later entries and leaves f and c invalid, so the method has to
            // return without touching them again.
            found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(i));
            return {rcAlreadyAnswered, std::string()};
        }
    }
    for (size_t i = 0; i < found_.size(); ++i) {
        Found& f = found_[i];
        // The identity inside a damaged journal cannot be relied on, so the key in the file name
        // decides; a readable one is compared in full.
        const bool ours = f.damaged ? KeyOfName(f.name) == key : f.contents.batch == batch;
        if (!ours || (!f.damaged && f.contents.finished)) continue;
        if (f.folder != place_) {
            // Left where this run cannot write (the program's folder became
            // read-only): resuming it would need records there.
            const std::string why = "the batch journal of this command file, " + PathOf(f) +
                                    ", is in a folder this run cannot write; make it writable and run again";
            Notice(why);
            return {rcCannotSave, why};
        }
        const bool tooOld = !f.damaged && !resumeAnyAge_ && now_ - f.contents.begunSeconds > kResumeWithinSeconds;
        if (!f.damaged && !tooOld) {
            // An index into found_ that the later methods rely on. It stays right because entries
            // are erased only on paths of this method that return without setting it.
            mine_ = i;
            journalPath_ = PathOf(f);
            batch_ = f.contents;
            // The header is already in the file, so Write must append records only.
            headerWritten_ = true;
            TraceNote("resuming the batch of " + batch.commandFile + " from " + journalPath_ +
                      ": lines printed" + f.contents.PrintedLines() + LinesInDoubt(f.contents));
            return {};
        }
        const std::string aside = SetAside(f);
        // If it cannot be renamed it is removed, or the next run would meet the same journal and
        // stop here again.
        if (aside.empty()) RemoveFile(PathOf(f));
        const std::string recorded = f.damaged && f.contents.lines.empty() ? std::string(" (none readable)")
                                                                           : f.contents.PrintedLines();
        std::string why = "the batch journal of this command file " +
                          std::string(f.damaged ? "is damaged" : "was begun more than a day ago") +
                          (aside.empty() ? std::string(" and was removed") : " and was set aside as " + aside) +
                          "; it recorded as printed the lines" + recorded + LinesInDoubt(f.contents) +
                          ": they may have been printed. Nothing was sent. Check the ECR's receipts; running "
                          "the command file again starts the batch afresh.";
        Notice(why);
        found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(i));
        return {rcJournalSetAside, why};
    }
    return {};
}

// Uses found_, so the journals must have been read before.
JournalStore::Result JournalStore::TakeOverLine(const std::string& port, bool makeMissingRecord) {
    std::string why;
    if (!line_.TakeOver(port, why, makeMissingRecord)) return {rcCannotOpenPort, why};
    // An open batch whose last line is in doubt: its selects may still be
    // answered, whatever the line's record says.
    int suspect = 0;
    for (const Found& f : found_) {
        // The longest delay among the batches in doubt counts. A recorded delay of 0 is raised to
        // 1 so that the batch still registers as suspect: delays of 0 and 300 give 300, a single 0
        // gives 1.
        if (!f.damaged && f.contents.InDoubt()) suspect = std::max(suspect, std::max(f.contents.answerDelayMs, 1));
    }
    if (suspect > 0) ExpectForeignAnswers(suspect);
    return {};
}

void JournalStore::LetGoOfLine(const OwedAnswers& left) { line_.LetGo(left); }

// validBytes is the length up to which the journal was read as whole records: a file of 120 bytes
// with 100 valid is cut to 100. If FileStamp fails, nothing is cut and the result is still true.
bool JournalStore::CutTornTail(const std::string& path, uint64_t validBytes) {
    // A torn tail goes before anything is appended: records after it would
    // read as damage.
    uint64_t size = 0;
    int64_t modified = 0;
    if (FileStamp(path, size, modified) && size != validBytes && !CutFile(path, validBytes)) {
        Fail("cannot cut the torn end of " + path);
        return false;
    }
    return true;
}

// Writes to the journal of another batch, which is opened for this one append and flushed before
// the call returns. The run's own journal goes through Write and stays open.
bool JournalStore::AppendTo(const std::string& path, uint64_t validBytes, const Bytes& records) {
    if (!CutTornTail(path, validBytes)) return false;
    std::string error;
    std::unique_ptr<DurableFile> file = open_(path, error);
    if (!file) {
        Fail("cannot open " + path + ": " + error);
        return false;
    }
    if (!file->Append(records) || !file->Flush()) {
        Fail("cannot write " + path + ": " + file->ErrorText());
        return false;
    }
    return true;
}

// Must run before this run sends its first command: a line in doubt is judged by whether the
// status value has moved since its frame, and a new command could move it too. Lines in doubt on
// an ECR with another address or series are left open, as this status says nothing about them.
JournalStore::Result JournalStore::Settle(int address, const Bytes& series, const Bytes& statusNow) {
    batch_.address = address;
    batch_.series = series;
    if (mine_) {
        const JournalContents& c = found_[*mine_].contents;
        if (c.address != address || c.series != series) {
            const std::string why = "the batch of " + c.batch.commandFile + " was begun on the ECR with series \"" +
                                    c.series + "\" at address " + std::to_string(c.address) +
                                    "; connect that ECR and run the command file again";
            Notice(why);
            return {rcNoEcr, why};
        }
    }
    for (size_t i = 0; i < found_.size(); ++i) {
        Found& f = found_[i];
        JournalContents& c = f.contents;
        if (f.damaged || c.finished) continue;
        const bool mine = mine_ && *mine_ == i;
        if (!mine && f.folder != place_) {
            if (c.InDoubt() && c.address == address && c.series == series) {
                const std::string why = "the open batch in " + PathOf(f) +
                                        " has a line in doubt on this ECR and its journal cannot be written here";
                Notice(why);
                return {rcCannotSave, why};
            }
            continue;
        }
        // The run's own batch is exempt from this limit, because Begin has already accepted its
        // age.
        if (!mine && now_ - c.begunSeconds > kForgetOpenBatchSeconds) {
            const std::string aside = SetAside(f);
            TraceNote("open batch of " + c.batch.commandFile + " not resumed for 7 days, its journal set aside as " +
                      (aside.empty() ? std::string("(failed)") : aside) + "; lines printed" + c.PrintedLines());
            continue;
        }
        const auto doubt = c.InDoubt();
        if (!doubt || c.address != address || c.series != series) continue;
        JournalLine& line = c.lines[*doubt];
        // Nothing has been sent to this ECR since that frame: the status
        // value has moved exactly when the ECR executed it.
        const bool executed = statusNow != line.statusBefore;
        const Bytes record = executed ? OutcomeRecord(*doubt, true, line.statusBefore) : NotExecutedRecord(*doubt);
        TraceNote("line " + std::to_string(*doubt) + " of the batch of " + c.batch.commandFile +
                  ": status value " + line.statusBefore + " -> " + statusNow +
                  (executed ? ": executed" : ": not executed, to be sent again"));
        if (mine) {
            // Rides with this run's next record.
            unwritten_ += record;
        } else if (!AppendTo(PathOf(f), c.validBytes, record)) {
            return {rcCannotSave, failure_};
        } else {
            // Keeps the known length in step with the file; with the old value a later cut would
            // take this record off again.
            c.validBytes += record.size();
        }
        // The contents in memory follow the record, because Earlier answers from them: an executed
        // line is now found as resolved, one that was not executed is no longer found at all.
        if (executed) {
            line.resolved = true;
            line.ok = true;
            line.statusValue = line.statusBefore;
        } else {
            c.lines.erase(*doubt);
        }
    }
    return {};
}

std::vector<std::string> JournalStore::OpenBatches() const {
    std::vector<std::string> batches;
    for (const Found& f : found_) {
        if (f.damaged) {
            batches.push_back(PathOf(f) + ": damaged");
            continue;
        }
        const JournalContents& c = f.contents;
        if (c.finished) continue;
        // Whole hours, rounded down: 7199 seconds show as 1 h.
        const int64_t hours = (now_ - c.begunSeconds) / 3600;
        batches.push_back(c.batch.commandFile + " (" + PathOf(f) + "), begun " + std::to_string(hours) +
                          " h ago on ECR " + std::to_string(c.address) + " \"" + c.series + "\", lines printed" +
                          c.PrintedLines() + LinesInDoubt(c));
    }
    return batches;
}

// Gives null both when no batch is resumed and when the journal has no record of the line. The
// pointer leads into found_, so it must not be kept across a call of Settle, which can erase
// lines.
const JournalLine* JournalStore::Earlier(size_t line) const {
    if (!mine_) return nullptr;
    const auto& lines = found_[*mine_].contents.lines;
    const auto it = lines.find(line);
    return it == lines.end() ? nullptr : &it->second;
}

// The one way into this run's own journal. The file is opened at the first call, so a run that
// records nothing leaves no journal behind. With wait unset the flush is only started, and
// CommandLeaving has to finish it.
bool JournalStore::Write(const Bytes& records, bool wait) {
    if (failed_) return false;
    if (!file_) {
        if (journalPath_.empty()) {
            const std::string base = place_ + kPrefix + batch_.batch.Key();
            journalPath_ = base + kSuffix;
            // The plain name can be taken by a finished journal of the same batch, which Begin
            // passes over. The next names tried end in "-2", "-3" and so on up to "-999".
            for (int n = 2; FileExists(journalPath_) && n < 1000; ++n) {
                journalPath_ = base + "-" + std::to_string(n) + kSuffix;
            }
        } else if (mine_ && !CutTornTail(journalPath_, found_[*mine_].contents.validBytes)) {
            return false;
        }
        std::string error;
        file_ = open_(journalPath_, error);
        if (!file_) {
            Fail("cannot create " + journalPath_ + ": " + error);
            return false;
        }
    }
    Bytes text;
    // One append carries the header, then the queued outcomes, then the new records, so the file
    // keeps the order in which things happened.
    if (!headerWritten_) text = HeaderRecord(batch_);
    text += unwritten_;
    text += records;
    if (!file_->Append(text)) {
        Fail("cannot write " + journalPath_ + ": " + file_->ErrorText());
        return false;
    }
    headerWritten_ = true;
    // Cleared only once the append has succeeded, so no queued record is dropped without having
    // been written.
    unwritten_.clear();
    file_->StartFlush();
    if (wait && !file_->FinishFlush()) {
        Fail("cannot flush " + journalPath_ + ": " + file_->ErrorText());
        return false;
    }
    return true;
}

void JournalStore::Fail(const std::string& why) {
    failed_ = true;
    failure_ = "the batch journal failed: " + why;
    Notice(failure_);
}

// Call it before the command is sent, with the status value from before it. The flush runs on
// while the caller prepares the frame.
bool JournalStore::CommandComing(size_t line, const Bytes& statusBefore, int answerDelayMs) {
    if (failed_) return false;
    // The same line announced again with the same status is already on record, so a repeated
    // attempt costs no write. A queued record rules this out, since it must reach the file first.
    if (file_ && line == commandLine_ && statusBefore == commandStatus_ && unwritten_.empty()) return true;
    if (!Write(CommandRecord(line, statusBefore, answerDelayMs), false)) return false;
    commandLine_ = line;
    commandStatus_ = statusBefore;
    return true;
}

// The last step before the frame goes out. True means the command's record is flushed; sending
// without it could leave a printed line that a resumed run knows nothing of and prints again.
bool JournalStore::CommandLeaving() {
    if (failed_ || !file_) return false;
    if (file_->FinishFlush()) return true;
    Fail("cannot flush " + journalPath_ + ": " + file_->ErrorText());
    return false;
}

// Takes back the announcement, and only for the line announced last. Clearing commandLine_ makes
// the next CommandComing write a new record even for the same line and status.
void JournalStore::CommandNotSent(size_t line) {
    if (line != commandLine_ || failed_) return;
    unwritten_ += NotExecutedRecord(line);
    commandLine_ = 0;
    commandStatus_.clear();
}

// Queued without a write of its own. If the run breaks off before the next write, the journal
// still shows the line in doubt, and Settle decides it by the status value.
void JournalStore::Outcome(size_t line, bool ok, const Bytes& statusValue) {
    unwritten_ += OutcomeRecord(line, ok, statusValue);
}

bool JournalStore::FlushAll() {
    if (failed_) return false;
    if (!file_ && unwritten_.empty()) return true;  // nothing was recorded by this run
    // No new records: this writes what is queued and waits for the flush.
    return Write(Bytes(), true);
}

// Call it before the answer replaces the command file; Begin recognises that file later by this
// size and hash. A resumed batch has headerWritten_ set and is recorded even if this run has not
// opened the journal yet.
bool JournalStore::AnswerComing(uint64_t size, uint64_t hash) {
    if (!file_ && !headerWritten_) return true;  // nothing was sent: nothing to resume
    return Write(AnswerRecord(size, hash), true);
}

void JournalStore::Finish() {
    if (journalPath_.empty()) return;
    // Marked finished first: should the removal fail (a scanner holds the
    // file), it can never be resumed.
    if (!failed_ && (file_ || headerWritten_)) Write(FinishedRecord(), true);
    // Closed before the removal, since Windows can refuse to remove a file that is still open.
    file_.reset();
    if (!RemoveFile(journalPath_)) Notice("cannot remove the batch journal " + journalPath_);
}

}  // namespace tillwire
