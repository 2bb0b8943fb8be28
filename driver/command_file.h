#pragma once
// The driver's two files: the command file is loaded whole into a line list,
// the list is processed, and all lines are written back ending in CR LF.
#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "result_code.h"

namespace tillwire {


// Each CR LF, lone CR and lone LF ends a line; a 0 byte ends the text.
std::vector<Bytes> SplitLines(const Bytes& text);
Bytes JoinLines(const std::vector<Bytes>& lines);  // each line + CR LF

// The answer goes over the command file (SameFile) or to Settings.FilePath.
std::string OutputPath(const std::string& commandFilePath);

// What a run reports beside its result code.
// One answered line: its outcome and the values its answer carries.
struct LineOutcome {
    size_t index = 0;  // from 0, as the lines of the file
    bool ok = false;
    Bytes series;
    Bytes statusValue;
};

struct RunReport {
    size_t stoppedAfterLine = 0;  // with rcStopped: the last line treated (0: none)
    size_t inDoubtLine = 0;       // with rcInDoubt: the line the ECR did not confirm
    std::string detail;           // why the files or the journal failed, for the message
    // Set by the caller: every answered line's last outcome goes to `lines`,
    // in the order of the file (a program that shows each line's outcome).
    bool wantLines = false;
    std::vector<LineOutcome> lines;
};

// Where a run keeps its journals and writes its answer.
struct FileRunOptions {
    // Where the batch journals go while it can be written (else the user's
    // state folder); empty: beside the executable.
    std::string journalFolder;
    // Where an earlier version kept them (read; written only when no other
    // place can be); empty: none.
    std::string oldJournalFolder;
    // The answer file; empty: as the settings say (SameFile, FilePath).
    std::string answerPath;
    // Called once the answer is in place and before the batch is closed (its
    // journal finished); false keeps the batch open and ends the run with
    // rcCannotSave, as a failed answer does. The watcher moves the command
    // file out of the way here, so a crash can never leave it to be printed
    // again.
    std::function<bool(std::string& why)> answered;
    // Resume a batch whatever its age (the watcher's command files have
    // names of their own, never a template run again the next day).
    bool resumeAnyAge = false;
};

int ProcessCommandFile(const std::string& path, RunReport* report = nullptr,
                       const FileRunOptions& options = FileRunOptions());

}  // namespace tillwire
