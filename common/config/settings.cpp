#include "settings.h"

#include <cstring>

#include "file_system.h"
#include "ini_file.h"
#include "text_helpers.h"

namespace tillwire {

TSettings Settings;

namespace {

constexpr const char* kCommunication = "Communication";
constexpr const char* kAnswer = "Answer";
constexpr const char* kPorts = "Ports";

// The number stored under key, or fallback when the key is absent or its
// value is not a whole number.
int32_t ReadNumber(const IniText& ini, const char* section, const char* key, int32_t fallback) {
    const auto text = ini.Read(section, key);
    if (!text) return fallback;
    return ParseWholeNumber(*text).value_or(fallback);
}

std::string ReadText(const IniText& ini, const char* section, const char* key, const std::string& fallback) {
    return ini.Read(section, key).value_or(fallback);
}

// Wraps the 32-bit product the way the stored code always has, without
// signed overflow: a huge speed code gives a speed no port takes.
int32_t TimesWrapped(int32_t a, int32_t b) {
    const uint32_t bits = static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
    int32_t out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// A text value that would not read back as written (blanks at its ends, or
// enclosed in quotes) is stored inside one pair of double quotes, which the
// reader removes again.
std::string StoredText(const std::string& value) {
    const bool blankEnds = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                              value.back() == ' ' || value.back() == '\t');
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    return (blankEnds || quoted) ? "\"" + value + "\"" : value;
}

}  // namespace

void LoadSettings(const std::string& path) {
    Bytes text;
    if (!ReadWholeFile(path, text)) text.clear();
    const IniText ini(text);
    TSettings& s = Settings;

    s.Port = "COM" + std::to_string(ReadNumber(ini, kCommunication, "Port", 1));
    s.Baud = TimesWrapped(ReadNumber(ini, kCommunication, "Baud", 2), 2400);
    s.LogicNo = static_cast<uint8_t>(ReadNumber(ini, kCommunication, "LogicNo", s.LogicNo) & 0xFF);
    s.Retry = ReadNumber(ini, kCommunication, "Retry", s.Retry);
    s.RetryCmd = ReadNumber(ini, kCommunication, "RetryCmd", s.RetryCmd);
    s.WorkWithDecimals = ReadNumber(ini, kAnswer, "WorkWithDecimals", s.WorkWithDecimals);
    s.SistOp = ReadNumber(ini, kAnswer, "SistOp", s.SistOp);
    s.SameFile = ReadNumber(ini, kAnswer, "SameFile", 1) == 1;
    s.FilePath = ReadText(ini, kAnswer, "FilePath", s.FilePath);
    s.DefaultFile = ReadText(ini, kAnswer, "DefaultFile", s.DefaultFile);
    s.ExitOnError = ReadNumber(ini, kAnswer, "ExitOnError", 0) == 1;

    s.TraceFile = ReadText(ini, kCommunication, "TraceFile", s.TraceFile);
    s.PortDevices.clear();  // the mapping is the file's, never left over from an earlier load
    for (const auto& [key, device] : ini.ReadSection(kPorts)) s.PortDevices[UpperAscii(key)] = device;
}

void SaveSettings(const std::string& path) {
    const TSettings& s = Settings;
    if (s.Port.size() < 4 || s.Port[3] < '0' || s.Port[3] > '9')
        throw SettingsWriteError("'" + s.Port + "' is not a valid port name");
    for (const std::string* text : {&s.FilePath, &s.DefaultFile}) {
        // A line break would split the value into lines of its own, a 0 byte
        // ends the value, and the reader takes at most kMaxValueLength
        // characters: a value that cannot read back as written is refused.
        if (text->find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
            text->size() > IniText::kMaxValueLength)
            throw SettingsWriteError("Unable to write to " + path);
    }

    Bytes old;
    if (FileExists(path) && !ReadWholeFile(path, old)) throw SettingsWriteError("Unable to write to " + path);
    IniText ini(old);
    ini.Write(kCommunication, "Port", std::to_string(s.Port[3] - '0'));
    ini.Write(kCommunication, "Baud", std::to_string(s.Baud / 2400));
    ini.Write(kCommunication, "LogicNo", std::to_string(s.LogicNo));
    ini.Write(kCommunication, "Retry", std::to_string(s.Retry));
    ini.Write(kCommunication, "RetryCmd", std::to_string(s.RetryCmd));
    ini.Write(kAnswer, "WorkWithDecimals", std::to_string(s.WorkWithDecimals));
    ini.Write(kAnswer, "SistOp", std::to_string(s.SistOp));
    ini.Write(kAnswer, "SameFile", s.SameFile ? "1" : "0");
    ini.Write(kAnswer, "FilePath", StoredText(s.FilePath));
    ini.Write(kAnswer, "DefaultFile", StoredText(s.DefaultFile));
    ini.Write(kAnswer, "ExitOnError", s.ExitOnError ? "1" : "0");

    // All eleven keys or none: the new text replaces the file in one rename.
    if (!WriteFileAtomically(path, ini.Text())) throw SettingsWriteError("Unable to write to " + path);
}

std::string PortDevicePath(const std::string& portName) {
    const auto mapped = Settings.PortDevices.find(UpperAscii(portName));
    if (mapped != Settings.PortDevices.end()) return mapped->second;
    if (UpperAscii(portName.substr(0, 3)) == "COM") {
        const auto n = ParseWholeNumber(portName.substr(3));
        if (n && *n >= 1 && portName.size() > 3 && portName[3] >= '0' && portName[3] <= '9')
            return "/dev/ttyS" + std::to_string(*n - 1);
    }
    return portName;
}

std::string ConfigurationPath() {
    return ExecutableDirectory() + "Tillwire.ini";
}

}  // namespace tillwire
