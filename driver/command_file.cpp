#include "command_file.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "batch_journal.h"
#include "command_file_reason.h"
#include "command_lines.h"
#include "command_processing.h"
#include "durable_file.h"
#include "file_replace.h"
#include "file_system.h"
#include "journal_place.h"
#include "journal_store.h"
#include "run_notices.h"
#include "settings.h"
#include "trace.h"

namespace tillwire {

namespace {

// Journals live beside the configuration while that folder can be written,
// else in the user's own state folder; an old place is read too.
std::vector<std::string> JournalPlaces(const std::string& first, const std::string& old) {
    return {first.empty() ? ExecutableDirectory() : first, UserStateFolder(), old};
}

BatchIdentity BatchOf(const std::string& path, std::string_view text) {
    BatchIdentity batch;
    batch.commandFile = CanonicalPath(path);
    batch.size = text.size();
    batch.contentHash = ContentHash(text);
    return batch;
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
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

namespace {

// The file's lines as the pass sees them, each answer also noted in the
// report: the last answer of a line wins, as in the answer file.
class ReportedLines : public CommandLines {
public:
    ReportedLines(CommandLines& lines, std::vector<LineOutcome>& outcomes) : lines_(lines), outcomes_(outcomes) {}
    bool Next(std::string_view& line) override { return lines_.Next(line); }
    bool NextNonBlank(std::string_view& line, size_t& index) override { return lines_.NextNonBlank(line, index); }
    void Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                bool ok) override {
        lines_.Answer(index, lineAsRead, series, statusValue, ok);
        auto place = std::lower_bound(outcomes_.begin(), outcomes_.end(), index,
                                      [](const LineOutcome& o, size_t i) { return o.index < i; });
        if (place == outcomes_.end() || place->index != index) place = outcomes_.insert(place, LineOutcome{});
        *place = LineOutcome{index, ok, series, statusValue};
    }

private:
    CommandLines& lines_;
    std::vector<LineOutcome>& outcomes_;
};

}  // namespace

int ProcessCommandFile(const std::string& path, RunReport* report, const FileRunOptions& options) {
    FileBytes file;
    if (!ReadFileBytes(path, file)) {
        const std::string why = LastOsErrorText();
        TraceNote("cannot read the command file: " + why);
        if (report) report->detail = "cannot read " + path + ": " + why;
        return rcCannotLoad;
    }
    const std::string_view text = file.View();
    TraceNote("command file " + path + ": " + std::to_string(text.size()) + " bytes");

    const std::string output = options.answerPath.empty() ? OutputPath(path) : options.answerPath;
    JournalStore journals(JournalPlaces(options.journalFolder, options.oldJournalFolder));
    journals.ResumeAnyAge(options.resumeAnyAge);
    BatchRun run;
    run.journals = &journals;
    run.batch = BatchOf(path, text);
    CommandText lines(text);

    // The journal place and the answer target are proven before any
    // traffic: a batch that cannot be recorded or answered never starts.
    std::optional<FileReplacement> answer;
    run.beforePortOpens = [&] {
        answer.emplace(output);
        if (!answer->Ready()) {
            TraceNote("cannot write the answer file " + output + ": " + answer->ErrorText());
            run.detail = "cannot write " + output + ": " + answer->ErrorText();
            return static_cast<int>(rcCannotSave);
        }
        JournalStore::Result opened = journals.Open(NowSeconds());
        if (opened.code == rcOk) opened = journals.Begin(run.batch);
        run.detail = opened.why;
        return opened.code;
    };

    int code;
    if (report && report->wantLines) {
        report->lines.clear();
        ReportedLines reported(lines, report->lines);
        code = ProcessCommands(reported, &run);
    } else {
        code = ProcessCommands(lines, &run);
    }
    if (report) {
        report->stoppedAfterLine = run.stoppedAfterLine;
        report->inDoubtLine = run.inDoubtLine;
        report->detail = run.detail;
    }
    // Nothing was sent: the message says why the file is no command file.
    if (code == rcCannotLoad && report) report->detail = UnusableCommandFileReason(path, text);
    // The command file is already the answer of this batch.
    if (code == rcAlreadyAnswered) return rcOk;
    // Nothing is written on an early end: the command file stays as it was.
    // A stopped run leaves its journal for the next run of the batch.
    if (code != rcOk) return code;

    // Written whole or not at all, so a failure never leaves a half answer
    // in place of the command file or of the previous answer file.
    // Streamed from the text and the answered lines: no second copy of the file.
    ContentHasher answerHash;
    bool written = lines.WriteAnswers([&](const char* data, size_t size) {
        answerHash.Add(std::string_view(data, size));
        return answer->Write(data, size);
    });
    // An answer that replaces the command file would read as a new batch:
    // the journal learns it first, so a run cut off after the rename knows it.
    const bool replacesCommandFile = CanonicalPath(answer->TargetPath()) == run.batch.commandFile;
    if (written && replacesCommandFile && !journals.AnswerComing(answerHash.Size(), answerHash.Value())) {
        if (report) report->detail = journals.Failure();
        return rcCannotSave;
    }
    written = written && answer->Commit();
    if (!written) {
        TraceNote("cannot write the answer file " + output + ": " + answer->ErrorText());
        if (report) report->detail = "cannot write " + output + ": " + answer->ErrorText();
        // The journal keeps the printed lines: the next run writes the answer
        // without printing them again.
        return rcCannotSave;
    }
    TraceNote("answer file written: " + output);
    if (options.answered) {
        std::string why;
        if (!options.answered(why)) {
            if (report) report->detail = why;
            return rcCannotSave;
        }
    }
    journals.Finish();
    return rcOk;
}

}  // namespace tillwire
