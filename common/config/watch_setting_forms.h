#pragma once
// Where the watcher's folders are, from [Watch] of the configuration: the
// one reading that the watcher and the driver's review of a set-up share.
// Header-only, so that the driver reads them exactly as the watcher does
// without linking the watcher.
#include <string>

#include "ini_file.h"

namespace tillwire::watch_forms {

struct WatchFolders {
    std::string folder;  // Folder, full, with its trailing separator
    std::string done, answers, failed, printing;  // inside it unless written absolute; with separators
};

namespace detail {

inline bool Absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

inline std::string WithSeparator(std::string folder, char separator) {
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += separator;
    return folder;
}

}  // namespace detail

// configurationFolder has its separator. Folder= relative (or missing:
// "Inbox") is the configuration's folder's; Done, Answers and Failed
// relative are inside Folder.
inline WatchFolders ReadWatchFolders(const IniText& ini, const std::string& configurationFolder, char separator) {
    const auto text = [&](const char* key, const char* fallback) {
        const auto value = ini.Read("Watch", key);
        return value && !value->empty() ? *value : std::string(fallback);
    };
    WatchFolders f;
    const std::string folder = text("Folder", "Inbox");
    f.folder = detail::WithSeparator(detail::Absolute(folder) ? folder : configurationFolder + folder, separator);
    const auto inside = [&](const char* key, const char* fallback) {
        const std::string name = text(key, fallback);
        return detail::WithSeparator(detail::Absolute(name) ? name : f.folder + name, separator);
    };
    f.done = inside("Done", "Done");
    f.answers = inside("Answers", "Answers");
    f.failed = inside("Failed", "Failed");
    f.printing = f.folder + "Printing" + separator;
    return f;
}

}  // namespace tillwire::watch_forms
