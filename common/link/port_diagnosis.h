#pragma once
// What can be told about a serial port without opening it: which device the
// port name maps to, whether it exists, whether this user may open it, who
// holds it. For `tillwire --check`, and (on POSIX) the same lines a failed
// open gives in SerialPort::OpenFailureDetail.
#include <string>
#include <vector>

namespace tillwire {

struct PortDiagnosis {
    std::string device;     // the device path the port name maps to
    std::string resolved;   // after symbolic links (same as device when none)
    bool exists = false;
    bool mayOpen = false;   // this user may open it for reading and writing (access(2)/trial open without side effects)
    std::string holder;     // who holds it when busy ("PID 1234 (minicom)"), else empty
    std::vector<std::string> why;  // the same lines OpenFailureDetail would give when it cannot be opened
};

// Looks at the port named portName (a COM name, mapped through the loaded
// settings' [Ports] on POSIX) and changes nothing: no lock is taken, no
// modem line moves. On Windows a trial open, closed at once, tells whether
// the port exists and may be opened.
PortDiagnosis DiagnosePort(const std::string& portName);

}  // namespace tillwire
