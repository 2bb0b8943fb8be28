// DiagnosePort on Windows: a COM port is a name, not a file with an owner and
// a mode, so a trial open (closed at once) is all it takes to tell whether it
// is there and free. The driver's messages stay as they were: Windows gives
// no open failure detail.
#include <windows.h>

#include "platform/win32_error.h"
#include "port_diagnosis.h"

namespace tillwire {

PortDiagnosis DiagnosePort(const std::string& portName) {
    PortDiagnosis diagnosis;
    diagnosis.device = portName;
    diagnosis.resolved = portName;
    const std::string path = "\\\\.\\" + portName;
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        CloseHandle(port);
        diagnosis.exists = true;
        diagnosis.mayOpen = true;
        return diagnosis;
    }
    const DWORD error = GetLastError();
    diagnosis.exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    diagnosis.why.push_back("port: " + portName);
    diagnosis.why.push_back("reason: " + Win32ErrorText(error));
    return diagnosis;
}

}  // namespace tillwire
