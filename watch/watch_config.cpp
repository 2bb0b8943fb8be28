/*
 * Turns the [Watch] section into a WatchConfig and tests file names against its extension list.
 * Unusable numbers fall back to defaults without an error. Both sides of the name test are
 * lower-cased by the same helper, so letter case never decides a match.
 */
#include "watch_config.h"

#include <cstdlib>

#include "ini_file.h"
#include "text_helpers.h"
#include "watch_setting_forms.h"

namespace tillwire::watch {

namespace {

constexpr char kWatch[] = "Watch";

// ASCII letters only, whatever the locale; bytes of UTF-8 names pass unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A value outside low..high is dropped, not clamped: SettleMs=700000 gives 1000, not 600000.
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
        // An empty Extensions= counts as missing, so the default list applies.
        return value && !value->empty() ? *value : std::string(fallback);
    };
    WatchConfig c;
    const watch_forms::WatchFolders folders = watch_forms::ReadWatchFolders(ini, configurationFolder, separator);
    c.folder = folders.folder;
    c.done = folders.done;
    c.answers = folders.answers;
    c.failed = folders.failed;
    c.printing = folders.printing;
    Bytes list = text("Extensions", ".inp;.bon;.txt");
    while (!list.empty()) {
        std::string extension = Lower(TrimControls(TakeToken(list, ';')));
        // Skipping empty entries keeps extension[0] valid below; "BON" becomes ".bon".
        if (extension.empty()) continue;
        if (extension[0] != '.') extension.insert(0, 1, '.');
        c.extensions.push_back(extension);
    }
    c.settleMs = Number(ini, "SettleMs", c.settleMs, 0, 600000);
    c.rescanSeconds = Number(ini, "RescanSeconds", c.rescanSeconds, 1, 3600);
    // Widened before multiplying: 4096 MB is 4294967296 bytes, too many for 32 bits.
    c.largestFileBytes = static_cast<uint64_t>(Number(ini, "LargestFileMB", 64, 1, 4096)) * 1024 * 1024;
    return c;
}

bool IsCommandFileName(const std::string& name, const std::vector<std::string>& extensions) {
    const std::string lower = Lower(name);
    for (const std::string& extension : extensions) {
        // Strictly longer, so a file named just ".inp" does not match, and the subtraction cannot
        // wrap.
        if (lower.size() > extension.size() &&
            lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace tillwire::watch
