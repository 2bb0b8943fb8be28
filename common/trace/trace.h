#pragma once
// Protocol trace for people who support shops: when [Communication] TraceFile
// is set, each run appends timestamped records to that file. It never changes
// what the driver does; a trace file that cannot be written is ignored.
#include <string>

#include "bytes.h"

namespace tillwire {

void TraceStart(const std::string& path);  // empty path: tracing stays off
bool TraceOn();
void TraceNote(const std::string& text);                 // one timestamped line
void TraceBytes(const std::string& label, const Bytes& bytes);  // hex and printable
void TraceStop();

}  // namespace tillwire
