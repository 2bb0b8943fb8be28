#include "command_file.h"

#include <algorithm>
#include <optional>

#include "batch_journal.h"
#include "command_lines.h"
#include "command_processing.h"
#include "durable_file.h"
#include "file_replace.h"
#include "file_system.h"
#include "run_notices.h"
#include "settings.h"
#include "trace.h"

namespace tillwire {

namespace {

// One journal per port: the port is exclusive, so one run at a time owns it.
std::string JournalPath() {
    std::string port = Settings.Port;
    for (char& c : port) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!plain) c = '_';
    }
    return ExecutableDirectory() + "Tillwire-" + port + ".journal";
}

BatchIdentity FilesOfBatch(const std::string& path, const std::string& output, std::string_view text) {
    BatchIdentity batch;
    batch.commandFile = FullPath(path);
    batch.size = text.size();
    uint64_t size = 0;
    if (!FileStamp(path, size, batch.modifiedNs)) batch.modifiedNs = 0;
    batch.contentHash = ContentHash(text);
    batch.answerFile = FullPath(output);
    return batch;
}

}  // namespace

std::vector<Bytes> SplitLines(const Bytes& text) {
    std::vector<Bytes> lines;
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.Next(line)) lines.emplace_back(line);
    return lines;
}

Bytes JoinLines(const std::vector<Bytes>& lines) {
    Bytes out;
    size_t size = 0;
    for (const auto& line : lines) size += line.size() + 2;
    out.reserve(size);
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string OutputPath(const std::string& commandFilePath) {
    return Settings.SameFile ? commandFilePath : Settings.FilePath;
}

int ProcessCommandFile(const std::string& path, RunReport* report) {
    FileBytes file;
    if (!ReadFileBytes(path, file)) {
        const std::string why = LastOsErrorText();
        TraceNote("cannot read the command file: " + why);
        if (report) report->detail = "cannot read " + path + ": " + why;
        return rcCannotLoad;
    }
    const std::string_view text = file.View();
    TraceNote("command file " + path + ": " + std::to_string(text.size()) + " bytes");

    const std::string output = OutputPath(path);
    BatchJournal journal(JournalPath());
    BatchRun run;
    run.journal = &journal;
    run.batch = FilesOfBatch(path, output, text);
    CommandText lines(text);

    // The answer target is proven before any traffic: its temporary file is
    // made now, so a target that cannot be written never follows printed lines.
    std::optional<FileReplacement> answer;
    run.beforePortOpens = [&] {
        answer.emplace(output);
        if (answer->Ready()) return true;
        TraceNote("cannot write the answer file " + output + ": " + answer->ErrorText());
        if (report) report->detail = "cannot write " + output + ": " + answer->ErrorText();
        return false;
    };

    const int code = ProcessCommands(lines, &run);
    if (report) report->stoppedAfterLine = run.stoppedAfterLine;
    // Nothing is written on an early end: the command file stays as it was.
    // A stopped run leaves its journal for the next run of the batch.
    if (code != rcOk) return code;

    // Written whole or not at all, so a failure never leaves a half answer
    // in place of the command file or of the previous answer file.
    // Streamed from the text and the answered lines: no second copy of the file.
    const bool written =
        lines.WriteAnswers([&](const char* data, size_t size) { return answer->Write(data, size); }) &&
        answer->Commit();
    if (!written) {
        TraceNote("cannot write the answer file " + output + ": " + answer->ErrorText());
        if (report) report->detail = "cannot write " + output + ": " + answer->ErrorText();
        // The journal keeps the printed lines: the next run writes the answer
        // without printing them again.
        return rcCannotSave;
    }
    TraceNote("answer file written: " + output);
    journal.Finish();
    return rcOk;
}

}  // namespace tillwire
