/*
 * Sends each notice to the trace first, then to the sink if one is set, and splits messages into
 * prefixed lines.
 */
#include "run_notices.h"

#include "trace.h"

namespace tillwire {
namespace {
NoticeSink& Sink() {
    static NoticeSink sink;
    return sink;
}
}  // namespace

void SetNoticeSink(NoticeSink sink) { Sink() = std::move(sink); }

void Notice(const std::string& text) {
    TraceNote(text);
    if (Sink()) Sink()(text);
}

std::string PrefixedLines(const std::string& text, const std::string& firstPrefix, const std::string& restPrefix) {
    std::string out;
    size_t start = 0;
    // Runs at least once, so empty text still gives one prefixed line; a final line end adds none.
    do {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        out += (start == 0 ? firstPrefix : restPrefix) + text.substr(start, end - start) + "\n";
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    } while (start < text.size());
    return out;
}

}  // namespace tillwire
