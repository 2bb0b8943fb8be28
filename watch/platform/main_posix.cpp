// tillwire-watch: the resident watcher on Linux. Its state and each file's
// fate go to standard error; SIGINT, SIGTERM and SIGHUP let the transaction
// in flight finish and stop it, within a bound even when the register no
// longer answers (Watcher::kStopBoundMs).
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "file_system.h"
#include "run_notices.h"
#include "run_places.h"
#include "settings.h"
#include "start_options.h"
#include "stop_request.h"
#include "trace.h"
#include "watch_config.h"
#include "watcher.h"

namespace {

constexpr int kExitWrongParameters = 5;
constexpr int kExitBusy = 3;
constexpr int kExitInternalError = 70;

// One message, one line: whatever control characters a text carries (a
// dropped file's name, a system's reason) are shown escaped.
void Say(const std::string& text) {
    std::fprintf(stderr, "tillwire-watch: %s\n", tillwire::watch::Shown(text).c_str());
}

class StderrUi : public tillwire::watch::WatchUi {
public:
    void State(bool ready, const std::string& text) override { Say(ready ? "register ready" : text); }
    void Note(const std::string& text) override { Say(text); }
};

void OnStopSignal(int signal) { tillwire::RequestStop(signal); }

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void PrintHelp() {
    std::printf(
        "Usage: tillwire-watch [--config FILE]\n"
        "Prints the command files a shop's program drops into a folder on the\n"
        "electronic cash register, one at a time in the order they arrived, and\n"
        "answers each into the Answers folder, exactly as tillwire does.\n"
        "\n"
        "Configuration: as tillwire (--config FILE, $TILLWIRE_CONFIG, beside this\n"
        "program, ~/.config/tillwire/Tillwire.ini, /etc/tillwire/Tillwire.ini), with\n"
        "a section [Watch]: Folder (Inbox beside the configuration), Extensions\n"
        "(.inp;.bon;.txt), Done, Answers, Failed (folders inside Folder), SettleMs\n"
        "(1000), RescanSeconds (5), LargestFileMB (64).\n"
        "Drop a file by writing it under another name, flushing it, and renaming\n"
        "it into Folder.\n"
        "\n"
        "Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP (the transaction in\n"
        "flight finished, or, with a register that does not answer, left in doubt\n"
        "for the next start to settle; within 10 s), 3 another watcher has the\n"
        "folder, 5 wrong parameters or folders that cannot be used, 70 internal\n"
        "error.\n"
        "See tillwire-watch(1).\n");
}

}  // namespace

int main(int argc, char** argv) {
    const tillwire::StartOptions options =
        tillwire::ReadStartOptions(std::vector<std::string>(argv + 1, argv + argc), tillwire::StartGrammar{});
    if (options.help) {
        PrintHelp();
        return 0;
    }
    if (options.version) {
        std::printf("tillwire-watch %s\n", TILLWIRE_VERSION);
        return 0;
    }
    if (!options.wrong.empty()) {
        Say("unknown parameter " + options.wrong + "; see tillwire-watch --help");
        return kExitWrongParameters;
    }
    const tillwire::PlaceFacts facts = tillwire::FactsOfThisProcess(options.config);
    std::string error;
    const auto places = tillwire::ChooseLinuxPlaces(facts, error);
    if (!places) {
        Say(error);
        return kExitWrongParameters;
    }
    CatchStopSignals();
    tillwire::SetNoticeSink(Say);
    try {
        tillwire::LoadSettings(places->configuration);
        tillwire::TraceStart(tillwire::Settings.TraceFile);
        tillwire::Bytes text;
        if (!tillwire::ReadWholeFile(places->configuration, text)) text.clear();
        tillwire::watch::WatchConfig config = tillwire::watch::ReadWatchConfig(text, places->configFolder, '/');
        config.source = places->configuration;
        StderrUi ui;
        tillwire::watch::Watcher watcher(config, places->journalFolder, ui);
        bool busy = false;
        if (!watcher.Start(error, busy)) {
            Say(error);
            return busy ? kExitBusy : kExitWrongParameters;
        }
        Say("watching " + config.folder + " (configuration " + places->configuration + ")");
        watcher.Run();
        Say("stopped");
        tillwire::TraceStop();
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return kExitInternalError;
    }
}
