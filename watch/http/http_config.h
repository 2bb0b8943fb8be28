#pragma once
// The watcher's HTTP way in, section [Http] of Tillwire.ini:
//   Listen=127.0.0.1:8411    address and port; empty turns HTTP off; port 0
//                            takes any free port
//   Token=                   what callers send as "Authorization: Bearer";
//                            in clear or as sha256:<64 hex digits>
//   AllowOrigins=            web origins whose pages may call it, separated
//                            by ';', ',' or blanks
//   Hosts=                   more names the Host header may carry
//   MaxBodyBytes=1048576     1 KiB .. 64 MiB
//   MaxConnections=8         1 .. 64
// A listener other computers can reach must have a token.
#include <string>
#include <vector>

#include "bytes.h"
#include "server/http_server.h"

namespace tillwire::http {

struct HttpConfig {
    bool on = true;                         // Listen= empty turns it off
    std::string listen = "127.0.0.1:8411";  // as given to HttpServer::Start
    // Listen= is written in the file. Without it a port already taken (a
    // second watcher on this computer) leaves the watcher without HTTP; with
    // it, the watcher does not start.
    bool listenGiven = false;
    std::string listenHost = "127.0.0.1";   // lower-case, without brackets
    int listenPort = 8411;
    bool loopbackOnly = true;               // 127.0.0.0/8, ::1, localhost
    std::string tokenHash;                  // SHA-256 hex of the token; empty: no token
    bool tokenInClear = false;              // written in clear in the file
    std::vector<std::string> allowOrigins;  // lower-case, no trailing '/'
    std::vector<std::string> hosts;         // lower-case
    HttpLimits limits;                      // MaxBodyBytes, MaxConnections from the file
    std::string source;                     // the configuration file, for messages (the caller sets it)
};

constexpr size_t kSmallestBodyLimit = 1024;
constexpr size_t kLargestBodyLimit = 64 * 1024 * 1024;
constexpr int kMostConnections = 64;

// [Http] of the configuration's text. False with why when the watcher must
// not start: a Listen it cannot read, a listener other computers can reach
// without a token, a hashed token that is not 64 hexadecimal digits. Limits
// outside their ranges keep their built-in values, as the other settings do.
// config.source is kept for the messages.
bool ReadHttpConfig(const Bytes& configurationText, HttpConfig& config, std::string& why);

}  // namespace tillwire::http
