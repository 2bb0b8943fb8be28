#include "command_file.h"

#include <algorithm>

#include "command_processing.h"
#include "file_system.h"
#include "settings.h"
#include "trace.h"

namespace tillwire {

std::vector<Bytes> SplitLines(const Bytes& text) {
    std::vector<Bytes> lines;
    const size_t end = std::min(text.find('\0'), text.size());  // a 0 byte ends the text
    size_t start = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < end) lines.push_back(text.substr(start, end - start));
    return lines;
}

Bytes JoinLines(const std::vector<Bytes>& lines) {
    Bytes out;
    size_t size = 0;
    for (const auto& line : lines) size += line.size() + 2;
    out.reserve(size);
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string OutputPath(const std::string& commandFilePath) {
    return Settings.SameFile ? commandFilePath : Settings.FilePath;
}

int ProcessCommandFile(const std::string& path) {
    Bytes text;
    if (!ReadWholeFile(path, text)) {
        TraceNote("cannot read the command file: " + LastOsErrorText());
        return rcCannotLoad;
    }
    std::vector<Bytes> lines = SplitLines(text);
    TraceNote("command file " + path + ": " + std::to_string(lines.size()) + " lines");

    const int code = ProcessCommands(lines);
    if (code != rcOk) return code;  // nothing is written: the command file stays as it was

    const std::string output = OutputPath(path);
    // Written whole or not at all, so a failure never leaves a half answer
    // in place of the command file or of the previous answer file.
    if (!WriteFileAtomically(output, JoinLines(lines))) {
        TraceNote("cannot write the answer file " + output + ": " + LastOsErrorText());
        return rcCannotSave;
    }
    TraceNote("answer file written: " + output);
    return rcOk;
}

}  // namespace tillwire
