#pragma once
// The driver's two files: the command file is loaded whole into a line list,
// the list is processed, and all lines are written back ending in CR LF.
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
struct RunReport {
    size_t stoppedAfterLine = 0;  // with rcStopped: the last line treated (0: none)
    size_t inDoubtLine = 0;       // with rcInDoubt: the line the ECR did not confirm
    std::string detail;           // why the files or the journal failed, for the message
};

// journalFolder: where the batch journals go while it can be written (else
// the user's state folder); empty: beside the executable.
int ProcessCommandFile(const std::string& path, RunReport* report = nullptr, const std::string& journalFolder = "");

}  // namespace tillwire
