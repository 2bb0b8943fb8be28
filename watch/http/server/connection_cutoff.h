#pragma once
// What the server needs of the system beside civetweb: one file per platform.
#include <string>

struct mg_connection;

namespace tillwire::http {

// Who a connection is, taken on its worker thread while the request is read.
struct ConnectionIdentity {
    const mg_connection* conn = nullptr;
    std::string peerAddress;  // numeric, as civetweb gives it
    int peerPort = 0;
    int serverPort = 0;
};

// Shuts the receiving side of the connection's socket down: a read its worker
// is blocked in ends at once (civetweb keeps reading a body as long as a byte
// comes now and then), the worker can still say why and closes the socket
// as usual. Called
// only while the worker is still in our handler for that connection.
void ShutDownConnection(const ConnectionIdentity& who);

void SleepMs(int ms);

}  // namespace tillwire::http
