#pragma once
// The HTTP server the watcher answers on: the library (civetweb) behind an
// interface of our own, so that the routes never see it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
namespace tillwire::http {
struct HttpLimits {
    size_t maxBodyBytes = 1024 * 1024;   // larger: 413, the handler is not called
    size_t maxHeaderBytes = 16 * 1024;   // the request line and headers together
    int requestTimeoutMs = 10000;        // a whole request must arrive within this
    int idleTimeoutMs = 5000;            // keep-alive connections idle longer are closed
    int maxConnections = 8;              // served at once (worker threads)
};
struct HttpRequest {
    std::string method;      // "GET", "POST", ...
    std::string path;        // as sent, NOT percent-decoded, without the query
    std::string query;       // as sent, without '?'
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, values trimmed
    std::string body;
    std::string peer;        // the client's address, for the log
    // The first header of that (lower-case) name; nullptr when absent.
    const std::string* Header(const std::string& lowerName) const;
};
struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and the rest; the server adds Content-Length
    std::string body;
};
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
class HttpServer {
public:
    // Listens on `listen` ("127.0.0.1:8411", "localhost:8411", "[::1]:8411", "0.0.0.0:8411", port 0 = any
    // free port) and calls handler on the server's own threads, at most limits.maxConnections at once (the
    // handler may block for a while: a POST waits for its batch). nullptr with why (the address and the
    // system's reason, e.g. "127.0.0.1:8411 is in use by another program") when it cannot listen.
    static std::unique_ptr<HttpServer> Start(const std::string& listen, const HttpLimits& limits,
                                             HttpHandler handler, std::string& why);
    virtual ~HttpServer() = default;  // stops listening and waits for the handlers in flight
    virtual int Port() const = 0;     // the port bound (the one chosen when listen said 0)
};
// The problem+json body the server itself answers with (413, malformed requests, time-outs), also used by
// the routes: {"type":"about:blank","title":<reason phrase>,"status":N,"detail":<detail>} (JSON-escaped).
std::string ProblemJson(int status, const std::string& detail);
const char* ReasonPhrase(int status);
}  // namespace tillwire::http
