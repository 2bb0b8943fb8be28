#pragma once
// Where a run finds its configuration, which folder the command-file rule
// calls the program's folder, and where its journals go first.
//
// The Windows builds (and the Linux driver run from a program folder that
// holds Tillwire.ini) keep everything beside the executable. An installed
// Linux driver reads the first configuration that exists of: --config FILE,
// $TILLWIRE_CONFIG, Tillwire.ini beside the executable,
// $XDG_CONFIG_HOME/tillwire/Tillwire.ini (~/.config when unset),
// /etc/tillwire/Tillwire.ini; with one that is not beside the executable the
// program's folder is the current folder.
#include <functional>
#include <optional>
#include <string>

namespace tillwire {

struct RunPlaces {
    std::string configuration;  // the Tillwire.ini path
    std::string programFolder;  // with its trailing separator
    // Where the journals go first, with its separator: the configuration's
    // folder, but never /etc: with a configuration there the state goes to
    // $XDG_STATE_HOME/tillwire, else /var/lib/tillwire for root, else the
    // user's state folder.
    std::string journalFolder;
    std::string chosenBy;       // how the configuration was found, for --check
    std::string configFolder;   // the configuration's folder, with its separator
    // Journals an earlier version left beside a configuration in /etc: read,
    // so that an open batch there is resumed, and written only when no other
    // place can be.
    std::string oldJournalFolder;
};

// Everything beside the executable.
RunPlaces PlacesBesideTheExecutable();

// What the Linux choice looks at; tests hand in their own.
struct PlaceFacts {
    std::string configOption;  // --config, empty when not given
    std::string configEnv;     // $TILLWIRE_CONFIG
    std::string xdgConfigHome; // $XDG_CONFIG_HOME
    std::string home;          // $HOME
    std::string executableDirectory;
    std::string currentFolder; // with its trailing separator
    std::function<bool(const std::string&)> fileExists;
    std::string xdgStateHome;     // $XDG_STATE_HOME
    bool isRoot = false;
    std::string userStateFolder;  // UserStateFolder(), without its separator
};

// The facts of this process: its environment, its executable's folder and
// the current folder.
PlaceFacts FactsOfThisProcess(const std::string& configOption);

// The Linux choice. Nothing when a configuration named on purpose (--config,
// $TILLWIRE_CONFIG) does not exist: error says so.
std::optional<RunPlaces> ChooseLinuxPlaces(const PlaceFacts& facts, std::string& error);

}  // namespace tillwire
