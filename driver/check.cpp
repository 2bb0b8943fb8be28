#include "check.h"

#include <algorithm>
#include <chrono>

#include "config_review.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "file_system.h"
#include "journal_place.h"
#include "journal_store.h"
#include "port_diagnosis.h"
#include "result_code.h"
#include "settings.h"
#include "setup_review.h"

namespace tillwire {

namespace {

// The values of the configuration that are likely mistaken, each with what
// the programs use and what to write instead. Says nothing to the exit
// status: the file loads by its own rules whatever is found here.
void ReviewSettings(const std::string& path, const PrintFn& print) {
    if (!FileExists(path)) return;
    Bytes text;
    if (!ReadWholeFile(path, text)) {
        print("settings: the file cannot be read (" + LastOsErrorText() + "): the built-in settings are used");
        return;
    }
    const std::vector<ConfigFinding> findings = ReviewConfiguration(text);
    if (findings.empty()) {
        print("settings: nothing looks mistaken");
        return;
    }
    print("settings: " + std::to_string(findings.size()) + (findings.size() == 1 ? " value" : " values") +
          " to look at");
    for (const ConfigFinding& finding : findings) {
        print("setting: " + finding.where);
        print("  why: " + finding.problem);
        print("  used: " + finding.used);
        print("  write: " + finding.fix);
    }
}

}  // namespace

int CheckSetup(const RunPlaces& places, const PrintFn& print) {
    LoadSettings(places.configuration);
    print("configuration: " + places.configuration +
          (FileExists(places.configuration) ? " (" + places.chosenBy + ")" : " (none found: built-in settings)"));
    ReviewSettings(places.configuration, print);
    // The watcher's folders and address, and for root the service's user.
    for (const std::string& line : ReviewSetupLines(places, false)) print(line);
    // What can be told without touching the port; the open below says the rest.
    const PortDiagnosis port = DiagnosePort(Settings.Port);
    print("port: " + Settings.Port + (port.device == Settings.Port ? std::string() : " = " + port.device) +
          (port.resolved == port.device ? std::string() : " -> " + port.resolved) + ", " +
          std::to_string(Settings.Baud) + " bit/s" + (port.holder.empty() ? std::string() : ", in use by " + port.holder));

    // A look, not a run: nothing is made, locked or written in the journal
    // places. A root-owned lock or folder left there would keep the service's
    // user out.
    const std::unique_ptr<SetupFacts> facts = SystemSetupFacts();
    JournalStore journals({places.journalFolder, UserStateFolder(), places.oldJournalFolder});
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const JournalStore::Result looked =
        journals.Look(now, [&](const std::string& folder) { return WhyNoJournalsIn(folder, *facts); });
    if (looked.code != rcOk) {
        print("batch journals: " + looked.why);
        return looked.code;
    }
    const bool placeExists = facts->Look(journals.Place()).kind != SetupFacts::Entry::Kind::Missing;
    print("batch journals: " + journals.Place() + (placeExists ? "" : " (not there yet: the first run makes it)"));
    const auto batches = journals.OpenBatches();
    if (batches.empty()) print("open batches: none");
    for (const std::string& batch : batches) print("open batch: " + batch);

    if (!OpenPort()) {
        print("port: cannot be opened: " + (EcrLink ? EcrLink->LastErrorText() : std::string("no port")));
        if (EcrLink) {
            const std::string detail = EcrLink->OpenFailureDetail();
            size_t start = 0;
            while (start < detail.size()) {
                const size_t end = std::min(detail.find('\n', start), detail.size());
                if (end > start) print("  " + detail.substr(start, end - start));
                start = end + 1;
            }
        }
        ClosePort();
        return rcCannotOpenPort;
    }
    print("port: this user may open it");
    // The opening exchange selects like any run: it takes the line over from
    // the runs before and keeps the device's record up to date for the next
    // (any user's), or the next would believe what the record said before
    // this check's selects. A record that is not there is not made: the
    // next run, finding none, waits for a quiet line, which is safe after
    // anything this check left on the line. The UUCP lock the open took goes
    // with the close.
    const JournalStore::Result taken = journals.TakeOverLine(Settings.Port, false);
    print("line record: " + journals.LineFound());
    if (taken.code != rcOk) {
        print("line: " + taken.why);
        ClosePort();
        return taken.code;
    }
    const int address = Settings.LogicNo;
    Bytes series;
    Bytes status;
    const bool answered = OpenExchange(address, series, &status);
    journals.LetGoOfLine(AnswersStillOwed());
    ClosePort();
    if (!answered) {
        print("ECR: no answer at address " + std::to_string(address) + " on " + Settings.Port);
        return rcNoEcr;
    }
    print("ECR: address " + std::to_string(address) + ", fiscal series \"" + series + "\", status value " + status);
    return rcOk;
}

}  // namespace tillwire
