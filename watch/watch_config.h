#pragma once
// The watcher's own settings, section [Watch] of Tillwire.ini:
//   Folder=Inbox               the folder a shop's program drops files into,
//                              relative to the configuration's folder
//   Extensions=.inp;.bon;.txt  which files are command files (any letter case)
//   Done=Done                  where printed command files go   } folders
//   Answers=Answers            where their answers are written   } inside
//   Failed=Failed              where files that are not command  } Folder
//                              files go, each with a note why
//   SettleMs=1000              how long a file's size and time must stay
//                              unchanged before it counts as complete
//   RescanSeconds=5            how often the folder is looked at without a
//                              change notification (shares send none)
//   LargestFileMB=64           larger files are not printed but go to Failed:
//                              a file is copied whole before its first line
// Files being printed wait in the folder "Printing" inside Folder.
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace tillwire::watch {

struct WatchConfig {
    std::string folder;  // full, with its trailing separator
    std::vector<std::string> extensions;  // lower-case, with their dots
    std::string done, answers, failed, printing;  // full, with separators
    int settleMs = 1000;
    int rescanSeconds = 5;
    uint64_t largestFileBytes = 64ull * 1024 * 1024;
    std::string source;  // the configuration file, for messages (the caller sets it)
};

// From the configuration's text; configurationFolder has its separator.
WatchConfig ReadWatchConfig(const Bytes& configurationText, const std::string& configurationFolder,
                            char separator);

// Whether a file name has one of the extensions.
bool IsCommandFileName(const std::string& name, const std::vector<std::string>& extensions);

}  // namespace tillwire::watch
