#pragma once
// Notices a run gives beside its result: things the user should know that do
// not stop the run (the batch journal could not be written, say). They always
// go to the trace; the Linux driver also prints them on standard error, the
// Windows builds have no place for them but the trace.
#include <functional>
#include <string>

namespace tillwire {

using NoticeSink = std::function<void(const std::string&)>;
void SetNoticeSink(NoticeSink sink);
void Notice(const std::string& text);

// A message for a line-oriented stream: every line of text (CR LF, CR or LF
// end one) behind a prefix, the first line's prefix first and every further
// line's after it, each ending in "\n".
std::string PrefixedLines(const std::string& text, const std::string& firstPrefix, const std::string& restPrefix);

}  // namespace tillwire
