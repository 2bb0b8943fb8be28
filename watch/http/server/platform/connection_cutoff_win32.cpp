// The Windows builds compile civetweb themselves (civetweb_win32.c), which
// lends us the connection's socket.
#include "connection_cutoff.h"

#include <windows.h>

extern "C" void tillwire_civetweb_shut_down(const struct mg_connection* conn);

namespace tillwire::http {

void ShutDownConnection(const ConnectionIdentity& who) {
    tillwire_civetweb_shut_down(who.conn);
}

void SleepMs(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace tillwire::http
