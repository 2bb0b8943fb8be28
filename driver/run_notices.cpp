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

}  // namespace tillwire
