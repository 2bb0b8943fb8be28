// Protocol trace. Records are appended and flushed one by one, so a trace
// survives a run that ends abruptly. Nothing here reports an error: a trace
// that cannot be written is simply not written.
#include "trace.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace tillwire {

namespace {

struct TraceFile {
    std::ofstream out;
    bool on = false;
};

TraceFile& Trace() {
    static TraceFile trace;
    return trace;
}

// Local time with milliseconds: "2024-03-01 14:05:09.123".
std::string Timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char text[40] = "0000-00-00 00:00:00";
    // One thread: std::localtime's shared buffer is safe here.
    if (const std::tm* local = std::localtime(&seconds)) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    }
    char withMillis[48];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03ld", text, millis);
    return withMillis;
}

void WriteRecord(const std::string& text) {
    TraceFile& trace = Trace();
    trace.out << Timestamp() << ' ' << text << '\n';
    trace.out.flush();
}

}  // namespace

void TraceStart(const std::string& path) {
    TraceStop();
    if (path.empty()) return;
    TraceFile& trace = Trace();
    trace.out.open(path, std::ios::out | std::ios::app | std::ios::binary);
    trace.on = trace.out.is_open();
}

bool TraceOn() { return Trace().on; }

void TraceNote(const std::string& text) {
    if (!Trace().on) return;
    WriteRecord(text);
}

void TraceBytes(const std::string& label, const Bytes& bytes) {
    if (!Trace().on) return;
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    std::string printable;
    hex.reserve(bytes.size() * 3);
    printable.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (!hex.empty()) hex += ' ';
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0F];
        printable += (b >= 32 && b < 127) ? c : '.';
    }
    WriteRecord(label + " (" + std::to_string(bytes.size()) + "): " + hex + "  |" + printable + "|");
}

void TraceStop() {
    TraceFile& trace = Trace();
    if (trace.out.is_open()) trace.out.close();
    trace.out.clear();
    trace.on = false;
}

}  // namespace tillwire
