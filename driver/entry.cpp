/*
 * Takes one run from its start parameters to a DriverOutcome and at most one message. RunDriver
 * loads the settings into the global Settings, starts the trace, resolves the command file, has it
 * processed and turns the result code into text. The settings must come first, because the trace
 * file and the default command file are read from them. Each way out stops the trace, and a
 * stopped run is the one failure that shows no message.
 */
#include "entry.h"

#include "command_file.h"
#include "file_system.h"
#include "input_resolution.h"
#include "result_code.h"
#include "settings.h"
#include "trace.h"

namespace tillwire {

namespace {

// Reads the global Settings, so it has to run after LoadSettings and TraceStart. Each parameter
// stands in brackets so that blanks and empty words stay visible: the parameters "a b" and "" are
// traced as " [a b] []".
void TraceRunHeader(const std::vector<std::string>& parameters) {
    if (!TraceOn()) return;
    TraceNote(std::string("Tillwire ") + TILLWIRE_VERSION + " run");
    const TSettings& s = Settings;
    TraceNote("settings: Port=" + s.Port + " Baud=" + std::to_string(s.Baud) + " Retry=" + std::to_string(s.Retry) +
              " RetryCmd=" + std::to_string(s.RetryCmd) + " WorkWithDecimals=" + std::to_string(s.WorkWithDecimals) +
              " SameFile=" + (s.SameFile ? "1" : "0") + " FilePath=" + s.FilePath + " DefaultFile=" + s.DefaultFile +
              " ExitOnError=" + (s.ExitOnError ? "1" : "0"));
    std::string words;
    for (const auto& p : parameters) words += " [" + p + "]";
    TraceNote("parameters:" + (words.empty() ? std::string(" none") : words));
}

}  // namespace

// rcInDoubt and rcJournalSetAside have no fixed text and get the empty default here; RunDriver
// replaces it, as their messages depend on the run.
std::string ResultMessage(int resultCode) {
    switch (resultCode) {
        case rcCannotLoad: return "Error: Cannot load the specified file!";
        case rcCannotSave: return "Error: Cannot save the specified file!";
        case rcCannotOpenPort: return "Error: Cannot initialize the specified communication port!";
        case rcNoEcr: return "Error: Cannot establish the communication with the specified ECR!";
        default: return std::string();
    }
}

std::string InDoubtMessage(size_t line) {
    return "line " + std::to_string(line) +
           " was sent but the ECR did not confirm it; run the same command file again when the ECR answers";
}

DriverOutcome RunDriver(const std::vector<std::string>& parameters, ShowMessageFn showMessage,
                        const RunPlaces& places) {
    DriverOutcome outcome;
    LoadSettings(places.configuration);
    TraceStart(Settings.TraceFile);
    TraceRunHeader(parameters);

    const auto commandFile = ResolveCommandFile(parameters, places.programFolder, Settings.DefaultFile);
    if (!commandFile) {
        TraceNote(std::string("message: ") + kWrongParameters);
        outcome.wrongParameters = true;
        // Built from the same three arguments as the search above, so the names listed are the
        // ones that were tried.
        outcome.detail = NamesTriedText(InputCandidates(parameters, places.programFolder, Settings.DefaultFile));
        TraceNote(outcome.detail);
        // The trace is closed before the message is shown, because a modal box holds this call
        // until the user closes it.
        TraceStop();
        showMessage(kWrongParameters);
        return outcome;
    }
    TraceNote("command file: " + *commandFile);
    RunReport report;
    FileRunOptions options;
    options.journalFolder = places.journalFolder;
    options.oldJournalFolder = places.oldJournalFolder;
    outcome.resultCode = ProcessCommandFile(*commandFile, &report, options);
    outcome.stoppedAfterLine = report.stoppedAfterLine;
    outcome.inDoubtLine = report.inDoubtLine;
    outcome.detail = report.detail;
    if (outcome.resultCode == rcStopped) {
        // The user or the system asked the run to end: no message to wait on.
        TraceNote("stopped after line " + std::to_string(report.stoppedAfterLine) +
                  "; the batch journal keeps the run for the next start");
        TraceStop();
        return outcome;
    }
    std::string message = ResultMessage(outcome.resultCode);
    if (outcome.resultCode == rcInDoubt) message = InDoubtMessage(outcome.inDoubtLine);
    if (outcome.resultCode == rcJournalSetAside) {
        message = outcome.detail;  // says it all
        // The text has moved into the message; left in the outcome as well, a caller that prints
        // both would say it twice.
        outcome.detail.clear();
    }
    TraceNote("result code " + std::to_string(outcome.resultCode));
    if (outcome.resultCode != rcOk) TraceNote("message: " + message);
    TraceStop();
    if (outcome.resultCode != rcOk) showMessage(message);
    return outcome;
}

}  // namespace tillwire
