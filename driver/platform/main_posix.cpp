// The Linux driver `tillwire`: messages go to standard error and the exit
// status carries the outcome.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "check.h"
#include "command_file.h"
#include "entry.h"
#include "file_system.h"
#include "register_silence.h"
#include "result_code.h"
#include "run_places.h"
#include "run_notices.h"
#include "start_options.h"
#include "stop_request.h"

namespace {

// Exit statuses: 0 the run reached its end, 1..4 the result codes,
// 5 wrong parameters, 6 a line in doubt, 7 a journal set aside,
// 70 an error nothing else handled.
constexpr int kExitWrongParameters = 5;
constexpr int kExitInternalError = 70;

// Every line on standard error starts with the program's name, so a log
// that collects several programs' output still tells whose line it is;
// lines after a message's first continue it and are indented.
constexpr const char* kPrefix = "tillwire: ";
constexpr const char* kContinued = "tillwire:   ";

void WriteStderr(const std::string& lines) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

void ShowOnStderr(const std::string& text) { WriteStderr(tillwire::PrefixedLines(text, kPrefix, kContinued)); }

// The detail that follows a message: which file and why, the names tried.
void ShowDetail(const std::string& detail) {
    if (!detail.empty()) WriteStderr(tillwire::PrefixedLines(detail, kContinued, kContinued));
}

void OnStopSignal(int signal) { tillwire::RequestStop(signal); }

// SIGINT, SIGTERM and SIGHUP stop the run gracefully: the transaction in
// flight finishes, no further line is sent, and the batch journal keeps the
// run for the next start.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in progress ends early
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void PrintHelp() {
    std::printf(
        "Usage: tillwire [--config FILE] [COMMAND-FILE]\n"
        "       tillwire [--config FILE] --check\n"
        "Sends the lines of a command file to the electronic cash register named in\n"
        "the configuration and fills in their placeholders.\n"
        "\n"
        "Configuration: the first that exists of --config FILE, $TILLWIRE_CONFIG,\n"
        "Tillwire.ini beside this program, $XDG_CONFIG_HOME/tillwire/Tillwire.ini\n"
        "(~/.config/tillwire/Tillwire.ini), /etc/tillwire/Tillwire.ini.\n"
        "The command file is the first parameter, else the last one, each as given\n"
        "and then in the program's folder (the current folder when the configuration\n"
        "is not beside this program), else the DefaultFile of the configuration.\n"
        "Serial ports: Port=n in [Communication] opens the device named by COMn in\n"
        "[Ports] (COM1=/dev/ttyUSB0), or /dev/ttyS(n-1) when that key is absent.\n"
        "\n"
        "Exit status: 0 the run reached its end (outcomes are in the answer file),\n"
        "1 command file cannot be loaded, 2 answer file or batch journal cannot be\n"
        "written, 3 port (or the batch journals) in use or cannot be opened, 4 no\n"
        "answer from the ECR, 5 wrong parameters, 6 a line was sent and the ECR did\n"
        "not confirm it, 7 the batch's journal was damaged or more than a day old and\n"
        "was set aside (nothing sent), 70 internal error, 128+N stopped by signal N\n"
        "(SIGINT, SIGTERM, SIGHUP). After 2, 3, 4, 6 and 128+N run the same command\n"
        "file again: nothing is printed twice.\n"
        "\n"
        "A batch journal (Tillwire-<batch>.journal, beside the configuration, or in\n"
        "$XDG_STATE_HOME/tillwire when that folder cannot be written) records every\n"
        "line sent until the answer is written. Do not use the ECR by hand before an\n"
        "interrupted batch has been run again: its status value is the only witness.\n"
        "\n"
        "  --config FILE  the configuration to use\n"
        "  --check        check the configuration, the watcher's folders and address\n"
        "                 (as root: the service's user and rights), the port, the\n"
        "                 journals and the ECR, without sending any command or\n"
        "                 leaving a file behind\n"
        "  --help         show this help\n"
        "  --version      show the version\n"
        "See tillwire(1) and tillwire.ini(5).\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Options come first; what follows are the start parameters, looked at
    // as on Windows (the first and the last).
    const tillwire::StartOptions options =
        tillwire::ReadStartOptions(std::vector<std::string>(argv + 1, argv + argc), tillwire::StartGrammar{true, true});
    if (options.help) {
        PrintHelp();
        return 0;
    }
    if (options.version) {
        std::printf("tillwire %s\n", TILLWIRE_VERSION);
        return 0;
    }
    if (!options.wrong.empty()) {
        ShowOnStderr("unknown option " + options.wrong + "; see tillwire --help");
        return kExitWrongParameters;
    }
    const bool check = options.check;
    const std::vector<std::string>& parameters = options.parameters;

    const tillwire::PlaceFacts facts = tillwire::FactsOfThisProcess(options.config);
    std::string placeError;
    const auto places = tillwire::ChooseLinuxPlaces(facts, placeError);
    if (!places) {
        ShowOnStderr(placeError);
        return kExitWrongParameters;
    }

    CatchStopSignals();
    tillwire::SetNoticeSink(ShowOnStderr);
    // A register that stops answering mid-batch is said within seconds, and
    // again when it answers, while the link keeps to its retries.
    tillwire::SetSilenceSink(
        [](const tillwire::RegisterSilence& news) { ShowOnStderr(tillwire::SilenceWords(news)); });
    try {
        if (check) {
            if (!parameters.empty()) {
                ShowOnStderr("--check takes no command file");
                return kExitWrongParameters;
            }
            return tillwire::CheckSetup(*places, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
        }
        const auto outcome = tillwire::RunDriver(parameters, ShowOnStderr, *places);
        if (outcome.wrongParameters) {
            ShowDetail(outcome.detail);
            return kExitWrongParameters;
        }
        if (outcome.resultCode == tillwire::rcStopped) {
            const int signal = tillwire::StopReason();
            const std::string after = outcome.stoppedAfterLine == 0
                                          ? std::string("before the first line")
                                          : "after line " + std::to_string(outcome.stoppedAfterLine);
            ShowOnStderr(std::string("stopped by ") + strsignal(signal) + " " + after +
                         "; no answer file written, run the same command file again to finish the batch");
            return 128 + signal;
        }
        if (outcome.resultCode != 0) ShowDetail(outcome.detail);
        return outcome.resultCode;
    } catch (const std::exception& error) {
        ShowOnStderr(error.what());
        return kExitInternalError;
    } catch (...) {
        ShowOnStderr("unknown error");
        return kExitInternalError;
    }
}
