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
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "batch_api.h"
#include "http_config.h"
#include "http_server.h"
#include "sha256.h"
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
        "(1000), RescanSeconds (5), LargestFileMB (64); and a section [Http]: Listen\n"
        "(127.0.0.1:8411; empty: no HTTP), Token, AllowOrigins, Hosts, MaxBodyBytes,\n"
        "MaxConnections. Over HTTP, POST /v1/batches with an Idempotency-Key prints a\n"
        "batch once; http://127.0.0.1:8411/ shows the register and the last batches.\n"
        "tillwire-watch --hash-token reads a token on standard input and prints the\n"
        "Token= line that keeps only its hash.\n"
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

// --hash-token: the Token= line for the token on standard input, so that the
// configuration keeps only its hash.
int PrintTokenHash() {
    std::string token;
    std::getline(std::cin, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == '\n')) token.pop_back();
    if (token.empty()) {
        Say("--hash-token: write the token on standard input, e.g. echo 'the token' | tillwire-watch --hash-token");
        return kExitWrongParameters;
    }
    std::printf("Token=sha256:%s\n", tillwire::http::Sha256Hex(token).c_str());
    return 0;
}

// How the service's address is written in a browser.
std::string Address(const tillwire::http::HttpConfig& http, int port) {
    const std::string& host = http.listenHost;
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port) +
           "/";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--hash-token") return PrintTokenHash();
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
        tillwire::http::HttpConfig http;
        http.source = places->configuration;
        if (!tillwire::http::ReadHttpConfig(text, http, error)) {
            Say(error);
            return kExitWrongParameters;
        }
            StderrUi ui;
        tillwire::watch::Watcher watcher(config, places->journalFolder, ui);
        bool busy = false;
        if (!watcher.Start(error, busy)) {
            Say(error);
            return busy ? kExitBusy : kExitWrongParameters;
        }
        // The HTTP service answers from its own threads, through the
        // watcher's desk; it ends before the watcher does.
        std::unique_ptr<tillwire::http::HttpServer> server;
        if (http.on) {
            server = tillwire::http::ServeBatches(http, *watcher.Desk(), error);
            if (!server && http.listenGiven) {
                Say("cannot serve HTTP: " + error + "; set Listen= in [Http] of " + places->configuration +
                    " (empty turns HTTP off)");
                return kExitWrongParameters;
            }
            if (server) {
                Say("serving " + Address(http, server->Port()));
            } else {
                // The built-in address is taken (another watcher on this
                // computer has it): the folder is watched all the same.
                Say("not serving HTTP: " + error + "; to serve it, set another Listen= in [Http] of " +
                    places->configuration + " (Listen= turns HTTP off and this message with it)");
            }
        }
        Say("watching " + config.folder + " (configuration " + places->configuration + ")");
        watcher.Run();
        server.reset();
        Say("stopped");
        tillwire::TraceStop();
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return kExitInternalError;
    }
}
