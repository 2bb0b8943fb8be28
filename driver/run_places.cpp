#include "run_places.h"

#include <cstdlib>

#include "durable_file.h"
#include "file_system.h"
#include "journal_place.h"

namespace tillwire {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t end = path.find_last_of("/\\");
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

constexpr char kName[] = "Tillwire.ini";

}  // namespace

PlaceFacts FactsOfThisProcess(const std::string& configOption) {
    const auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    PlaceFacts facts;
    facts.configOption = configOption;
    facts.configEnv = environment("TILLWIRE_CONFIG");
    facts.xdgConfigHome = environment("XDG_CONFIG_HOME");
    facts.home = environment("HOME");
    facts.executableDirectory = ExecutableDirectory();
    facts.currentFolder = FullPath("");  // the current folder, with its separator
    facts.fileExists = [](const std::string& path) { return FileExists(path); };
    facts.xdgStateHome = environment("XDG_STATE_HOME");
    facts.isRoot = RunningAsRoot();
    facts.userStateFolder = UserStateFolder();
    return facts;
}

RunPlaces PlacesBesideTheExecutable() {
    const std::string folder = ExecutableDirectory();
    return {folder + kName, folder, folder, "beside the program", folder, ""};
}

namespace {

// State never goes to /etc, which holds the system's configuration (and is
// no place a package may write in at run time).
bool InSystemConfigurationFolder(const std::string& folder) { return folder.compare(0, 5, "/etc/") == 0; }

std::string StateFolderFor(const PlaceFacts& facts) {
    // A relative XDG path is to be ignored, as the base directory rules say.
    if (!facts.xdgStateHome.empty() && facts.xdgStateHome[0] == '/') return facts.xdgStateHome + "/tillwire/";
    if (facts.isRoot) return "/var/lib/tillwire/";
    return facts.userStateFolder.empty() ? std::string() : facts.userStateFolder + "/";
}

}  // namespace

std::optional<RunPlaces> ChooseLinuxPlaces(const PlaceFacts& facts, std::string& error) {
    // A relative name is the current folder's, as every file a user names.
    const auto fullPath = [&](const std::string& path) {
        return !path.empty() && path[0] == '/' ? path : facts.currentFolder + path;
    };
    const auto elsewhere = [&](const std::string& path, const std::string& how) {
        const std::string full = fullPath(path);
        const std::string folder = FolderOf(full);
        if (InSystemConfigurationFolder(folder)) {
            return RunPlaces{full, facts.currentFolder, StateFolderFor(facts), how, folder, folder};
        }
        return RunPlaces{full, facts.currentFolder, folder, how, folder, ""};
    };
    // Named on purpose: a name that leads nowhere is a mistake to report, not
    // a reason to fall back on built-in settings.
    for (const auto& [named, how] : {std::make_pair(facts.configOption, std::string("--config")),
                                     std::make_pair(facts.configEnv, std::string("TILLWIRE_CONFIG"))}) {
        if (named.empty()) continue;
        if (!facts.fileExists(fullPath(named))) {
            error = "the configuration file " + named + " (" + how + ") does not exist";
            return std::nullopt;
        }
        return elsewhere(named, how);
    }
    const std::string beside = facts.executableDirectory + kName;
    if (facts.fileExists(beside)) {
        return RunPlaces{beside, facts.executableDirectory, facts.executableDirectory, "beside the program",
                         facts.executableDirectory, ""};
    }
    std::string configHome = facts.xdgConfigHome;
    // A relative XDG path is to be ignored, as the base directory rules say.
    if (configHome.empty() || configHome[0] != '/') configHome = facts.home.empty() ? "" : facts.home + "/.config";
    if (!configHome.empty()) {
        const std::string user = configHome + "/tillwire/" + kName;
        if (facts.fileExists(user)) return elsewhere(user, "the user's configuration folder");
    }
    const std::string system = std::string("/etc/tillwire/") + kName;
    if (facts.fileExists(system)) return elsewhere(system, "the system's configuration folder");
    // None anywhere: the built-in settings, and everything beside the
    // program as before.
    return RunPlaces{beside, facts.executableDirectory, facts.executableDirectory,
                     "none found: built-in settings", facts.executableDirectory, ""};
}

}  // namespace tillwire
