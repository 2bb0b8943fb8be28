// tillwire-watch: the resident watcher on Linux. Its state and each file's
// fate go to standard error, each line with its priority when that is the
// journal. SIGINT and SIGTERM let the transaction in flight finish and stop
// it, within a bound even when the register no longer answers
// (Watcher::kStopBoundMs); SIGHUP reads the configuration again, and keeps
// the one it runs on when the new one cannot be used. A service manager
// (NOTIFY_SOCKET) hears when it is ready, reloading and stopping, and the
// register's state in a line.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_api.h"
#include "folder_watch.h"
#include "http_config.h"
#include "http_server.h"
#include "sha256.h"
#include "file_system.h"
#include "log_message.h"
#include "reload_request.h"
#include "run_notices.h"
#include "run_places.h"
#include "service_posix.h"
#include "settings.h"
#include "setup_review.h"
#include "start_options.h"
#include "stop_request.h"
#include "trace.h"
#include "watch_config.h"
#include "watcher.h"

namespace {

using tillwire::watch::Level;

constexpr int kExitWrongParameters = 5;
constexpr int kExitBusy = 3;
constexpr int kExitInternalError = 70;

bool g_toJournal = false;

// One message: each of its lines a line (an entry in the journal) with its
// priority or the program's name, other control characters shown escaped.
void Say(Level level, const std::string& text) {
    static std::mutex one;
    const std::string out = tillwire::watch::StreamText(level, text, g_toJournal);
    const std::lock_guard<std::mutex> lock(one);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void SayError(const std::string& text) { Say(Level::Error, text); }

class StderrUi : public tillwire::watch::WatchUi {
public:
    void State(bool, Level level, const std::string& text) override { Say(level, text); }
    void Note(Level level, const std::string& text) override { Say(level, text); }
    void Status(const std::string& line) override { tillwire::watch::NotifyServiceManager("STATUS=" + line); }
};

void OnStopSignal(int signal) { tillwire::RequestStop(signal); }

void OnReloadSignal(int) {
    const int saved = errno;
    tillwire::watch::RequestReload();
    tillwire::watch::WakeUp();  // a write(2) into the wait's pipe, made before the handler
    errno = saved;
}

void CatchSignals() {
    tillwire::watch::WakeUp();  // makes the wait's pipe now, never in the handler
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
    action.sa_handler = OnReloadSignal;
    sigaction(SIGHUP, &action, nullptr);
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
        "Signals: SIGINT and SIGTERM stop the watcher (the transaction in flight\n"
        "finishes, or, with a register that does not answer, is left in doubt for\n"
        "the next start to settle; within 10 s). SIGHUP reads the configuration\n"
        "again once the batch in flight is done, keeping the queue; one that cannot\n"
        "be used is refused, said as an error, and the watcher goes on as before.\n"
        "Under systemd (NOTIFY_SOCKET) it says when it is ready, reloading and\n"
        "stopping; with standard error on the journal each line has its priority.\n"
        "\n"
        "Exit status: 0 stopped by SIGINT or SIGTERM, 3 another watcher has the\n"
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
        SayError("--hash-token: write the token on standard input, e.g. echo 'the token' | tillwire-watch --hash-token");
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

// What one reading of the configuration gives.
struct Configuration {
    tillwire::TSettings settings;
    tillwire::watch::WatchConfig watch;
    tillwire::http::HttpConfig http;
};

// Reads the configuration. strict (a reload): a file that cannot be read is
// refused, where a start goes on with the defaults as the driver does.
bool ReadConfiguration(const tillwire::RunPlaces& places, bool strict, Configuration& into, std::string& why) {
    tillwire::Bytes text;
    if (!tillwire::ReadWholeFile(places.configuration, text)) {
        if (strict) {
            why = "cannot read " + places.configuration + ": " + tillwire::LastOsErrorText();
            return false;
        }
        text.clear();
    }
    // The driver's settings are one process-wide set: read into it from the
    // defaults, taken, and the set in force put back.
    const tillwire::TSettings inForce = tillwire::Settings;
    tillwire::Settings = tillwire::TSettings{};
    tillwire::LoadSettings(places.configuration);
    into.settings = tillwire::Settings;
    tillwire::Settings = inForce;
    into.watch = tillwire::watch::ReadWatchConfig(text, places.configFolder, '/');
    into.watch.source = places.configuration;
    into.http = tillwire::http::HttpConfig{};
    into.http.source = places.configuration;
    return tillwire::http::ReadHttpConfig(text, into.http, why);
}

void PutInForce(const tillwire::TSettings& settings) {
    const bool traceChanged = settings.TraceFile != tillwire::Settings.TraceFile;
    tillwire::Settings = settings;
    if (traceChanged) {
        tillwire::TraceStop();
        tillwire::TraceStart(settings.TraceFile);
    }
}

// The watcher and its HTTP service, on one configuration at a time.
class Service {
public:
    explicit Service(const tillwire::RunPlaces& places) : places_(places) {
        // The batch pass's notices go through the watcher: a problem met at
        // every retry is said once.
        tillwire::SetNoticeSink([this](const std::string& text) {
            if (watcher_) {
                watcher_->Notice(text);
            } else {
                Say(Level::Warning, text);
            }
        });
    }
    ~Service() { tillwire::SetNoticeSink([](const std::string& text) { Say(Level::Warning, text); }); }

    // The first start: an exit status when it cannot run, none when it runs.
    std::optional<int> Start() {
        std::string why;
        if (!ReadConfiguration(places_, false, current_, why)) {
            SayError(why);
            return kExitWrongParameters;
        }
        PutInForce(current_.settings);
        // What tillwire --check would find in this set-up, said once, before
        // the watcher meets it.
        for (const std::string& problem : tillwire::SetupProblems(places_)) Say(Level::Warning, problem);
        bool busy = false;
        if (!Open(why, busy)) {
            SayError(why);
            return busy ? kExitBusy : kExitWrongParameters;
        }
        Ready();
        return std::nullopt;
    }

    // Until a stop: each reload request runs the watcher again on the new
    // configuration, or on the one it had.
    int Run() {
        while (watcher_->Run() == tillwire::watch::Watcher::Ended::Reload) {
            if (!Reload()) return kExitWrongParameters;
        }
        tillwire::watch::NotifyServiceManager("STOPPING=1");
        server_.reset();
        watcher_.reset();
        Say(Level::Notice, "stopped");
        return 0;
    }

private:
    // The watcher on its folders and lock, then its HTTP service, on the
    // configuration in current_, which the service reads for as long as it
    // runs. False with why, nothing left open.
    bool Open(std::string& why, bool& busy) {
        watcher_ = std::make_unique<tillwire::watch::Watcher>(current_.watch, places_.journalFolder, ui_);
        if (!watcher_->Start(why, busy) || !Serve(current_.http, why)) {
            watcher_.reset();
            return false;
        }
        return true;
    }

    // The HTTP service answers from its own threads, through the watcher's
    // desk; it ends before the watcher does.
    bool Serve(const tillwire::http::HttpConfig& http, std::string& why) {
        if (!http.on) return true;
        std::string error;
        server_ = tillwire::http::ServeBatches(http, *watcher_->Desk(), error);
        if (server_) {
            Say(Level::Notice, "serving " + Address(http, server_->Port()));
            return true;
        }
        // civetweb says "Failed to setup server ports" for any reason; the
        // system says which.
        const std::string system = tillwire::watch::WhyCannotListen(http.listenHost, http.listenPort);
        if (!system.empty()) error = http.listen + ": " + system;
        if (http.listenGiven) {
            why = "cannot serve HTTP: " + error + "; set Listen= in [Http] of " + places_.configuration +
                  " (empty turns HTTP off)";
            return false;
        }
        // The built-in address is taken (another watcher on this computer
        // has it): the folder is watched all the same.
        Say(Level::Warning, "not serving HTTP: " + error + "; to serve it, set another Listen= in [Http] of " +
                                places_.configuration + " (Listen= turns HTTP off and this message with it)");
        return true;
    }

    // The readiness line, which scripts and tests wait for, then the same
    // to a service manager.
    void Ready() {
        Say(Level::Notice, "watching " + current_.watch.folder + " (configuration " + places_.configuration + ")");
        tillwire::watch::NotifyServiceManager("READY=1\nSTATUS=" + watcher_->StatusLine());
    }

    // False only when neither the new configuration nor the one before can
    // run (the old folders went away meanwhile).
    bool Reload() {
        tillwire::watch::ClearReloadRequest();
        tillwire::watch::NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + tillwire::watch::MonotonicUsec());
        Say(Level::Notice, "reading the configuration " + places_.configuration + " again");
        Configuration next;
        std::string why;
        bool busy = false;
        if (!ReadConfiguration(places_, true, next, why)) return Refuse(why);
        // The batches in the queue belong to the folder they came to: they
        // are printed there before the watcher moves to another.
        if (next.watch.folder != current_.watch.folder && !watcher_->QueueEmpty()) {
            return Refuse("Folder= in [Watch] changed while batches of " + current_.watch.folder +
                          " are in the queue; reload again once they are printed and answered");
        }
        // The queue is on disk: the watcher on the new configuration reads
        // it back. HTTP is away meanwhile; a shop's program sends again.
        server_.reset();
        watcher_.reset();
        Configuration before = std::move(current_);
        current_ = std::move(next);
        PutInForce(current_.settings);
        if (!Open(why, busy)) {
            current_ = std::move(before);
            PutInForce(current_.settings);
            std::string again;
            if (!Open(again, busy)) {
                SayError("the configuration " + places_.configuration + " is refused: " + why +
                         "; and the one before cannot be used any more: " + again);
                return false;
            }
            return Refuse(why);
        }
        Say(Level::Notice, "configuration read again");
        Ready();
        return true;
    }

    bool Refuse(const std::string& why) {
        SayError("the configuration " + places_.configuration + " is refused: " + why +
                 "; the watcher goes on with the one it read before");
        tillwire::watch::NotifyServiceManager("READY=1\nSTATUS=" + watcher_->StatusLine());
        return true;
    }

    const tillwire::RunPlaces& places_;
    StderrUi ui_;
    Configuration current_;
    std::unique_ptr<tillwire::watch::Watcher> watcher_;
    std::unique_ptr<tillwire::http::HttpServer> server_;
};

}  // namespace

int main(int argc, char** argv) {
    g_toJournal = tillwire::watch::StderrIsJournal();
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
        SayError("unknown parameter " + options.wrong + "; see tillwire-watch --help");
        return kExitWrongParameters;
    }
    const tillwire::PlaceFacts facts = tillwire::FactsOfThisProcess(options.config);
    std::string error;
    const auto places = tillwire::ChooseLinuxPlaces(facts, error);
    if (!places) {
        SayError(error);
        return kExitWrongParameters;
    }
    CatchSignals();
    tillwire::SetNoticeSink([](const std::string& text) { Say(Level::Warning, text); });
    try {
        Service service(*places);
        if (const std::optional<int> failed = service.Start()) return *failed;
        const int status = service.Run();
        tillwire::TraceStop();
        return status;
    } catch (const std::exception& e) {
        SayError(e.what());
        return kExitInternalError;
    }
}
