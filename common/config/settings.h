#pragma once
// The configuration shared by the driver and Setup, kept in "Tillwire.ini"
// beside the executable.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace tillwire {

struct TSettings {
    std::string Port = "COM1";          // "COM" and the port number
    int32_t Baud = 4800;                // bits per second
    uint8_t LogicNo = 1;                // shown and edited by Setup only
    int32_t Retry = 100;                // attempts of every wait for the ECR
    int32_t RetryCmd = 5;               // most attempts for one command line
    int32_t WorkWithDecimals = 0;       // 0: S and T lines lose a decimal part
    int32_t SistOp = 0;                 // Windows family chosen in Setup
    bool SameFile = true;               // answers go back into the command file
    std::string FilePath = "TILLWIRE.OUT";
    std::string DefaultFile = "CASHFILE.INP";
    bool ExitOnError = false;
    // Extensions of our own (not touched by SaveSettings):
    std::string TraceFile;              // [Communication] TraceFile: protocol trace, off when empty
    // [Ports] COMn=/dev/... : the POSIX device behind a port name (Linux only).
    std::map<std::string, std::string> PortDevices;  // keys upper-cased
};

// The one process-wide set of values.
extern TSettings Settings;

// Raised by SaveSettings; what() is "Unable to write to <path>" (or says why
// the port name cannot be stored).
class SettingsWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the file at path into Settings. Never fails: a missing file, absent or
// malformed keys leave the defaults in force.
void LoadSettings(const std::string& path);

// Writes the eleven values into the file at path, all of them or none: the new
// text goes to a temporary file in the same folder that is then renamed over
// the old one. Every other line of the file is kept. Throws SettingsWriteError.
void SaveSettings(const std::string& path);

// The POSIX device for a port name: the [Ports] entry of that name, else
// /dev/ttyS(n-1) for "COMn", else the name itself.
std::string PortDevicePath(const std::string& portName);

// The configuration path: the executable's directory followed by "Tillwire.ini".
std::string ConfigurationPath();

}  // namespace tillwire
