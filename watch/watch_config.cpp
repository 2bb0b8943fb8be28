#include "watch_config.h"

#include <cstdlib>

#include "ini_file.h"
#include "text_helpers.h"

namespace tillwire::watch {

namespace {

constexpr char kWatch[] = "Watch";

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool Absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

std::string WithSeparator(std::string folder, char separator) {
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += separator;
    return folder;
}

int Number(const IniText& ini, const char* key, int fallback, int low, int high) {
    const auto text = ini.Read(kWatch, key);
    if (!text) return fallback;
    const auto value = ParseWholeNumber(*text);
    return value && *value >= low && *value <= high ? *value : fallback;
}

}  // namespace

WatchConfig ReadWatchConfig(const Bytes& configurationText, const std::string& configurationFolder,
                            char separator) {
    const IniText ini(configurationText);
    const auto text = [&](const char* key, const char* fallback) {
        const auto value = ini.Read(kWatch, key);
        return value && !value->empty() ? *value : std::string(fallback);
    };
    WatchConfig c;
    const std::string folder = text("Folder", "Inbox");
    c.folder = WithSeparator(Absolute(folder) ? folder : configurationFolder + folder, separator);
    const auto inside = [&](const char* key, const char* fallback) {
        const std::string name = text(key, fallback);
        return WithSeparator(Absolute(name) ? name : c.folder + name, separator);
    };
    c.done = inside("Done", "Done");
    c.answers = inside("Answers", "Answers");
    c.failed = inside("Failed", "Failed");
    c.printing = c.folder + "Printing" + separator;
    Bytes list = text("Extensions", ".inp;.bon;.txt");
    while (!list.empty()) {
        std::string extension = Lower(TrimControls(TakeToken(list, ';')));
        if (extension.empty()) continue;
        if (extension[0] != '.') extension.insert(0, 1, '.');
        c.extensions.push_back(extension);
    }
    c.settleMs = Number(ini, "SettleMs", c.settleMs, 0, 600000);
    c.rescanSeconds = Number(ini, "RescanSeconds", c.rescanSeconds, 1, 3600);
    c.largestFileBytes = static_cast<uint64_t>(Number(ini, "LargestFileMB", 64, 1, 4096)) * 1024 * 1024;
    return c;
}

bool IsCommandFileName(const std::string& name, const std::vector<std::string>& extensions) {
    const std::string lower = Lower(name);
    for (const std::string& extension : extensions) {
        if (lower.size() > extension.size() &&
            lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace tillwire::watch
