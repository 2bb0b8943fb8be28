#include "log_message.h"

#include "watcher.h"

namespace tillwire::watch {

std::string StreamText(Level level, const std::string& text, bool toJournal) {
    const std::string prefix =
        toJournal ? "<" + std::to_string(static_cast<int>(level)) + ">" : std::string("tillwire-watch: ");
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        // Blank lines (a trailing line end, CR LF) carry nothing: no entry.
        if (end > start || (start == 0 && end == text.size())) {
            out += prefix + Shown(text.substr(start, end - start)) + "\n";
        }
        start = end + 1;
    }
    return out;
}

}  // namespace tillwire::watch
