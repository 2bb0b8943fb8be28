// HttpServer on civetweb: the only file that sees the library. civetweb reads
// the request line and headers (within the time and size limits set here) and
// calls us once per request; we check how its body is framed, read the body
// ourselves, so that its size and time are ours to limit, and answer every
// response with a Content-Length.
//
// civetweb serves each connection on one worker thread from its start to its
// end. So that clients that are slow with their headers, or idle between
// requests, cannot hold every worker, there are kSpareWorkers more workers
// than requests served at once (MaxConnections), headers must come within
// kHeaderTimeoutMs, and while more connections are open than MaxConnections
// every answer closes its connection.
#include "connection_cutoff.h"
#include "http_server.h"
#include "request_framing.h"

#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

namespace tillwire::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watch over body reads looks at their deadlines.
constexpr int kDeadlineTickMs = 50;

// Workers beyond MaxConnections: for connections still sending their
// headers, idle between requests, or waiting for a place to be served.
constexpr int kSpareWorkers = 32;

// The request line and headers must arrive within this time of the
// connection's start (or of the previous answer); a body that stops coming
// for as long is given up too. A client on the same network sends them in
// one go.
constexpr int kHeaderTimeoutMs = 3000;

// How often a request waiting for a place to be served looks again.
constexpr int kPlaceTickMs = 10;

// When the request on a connection began: civetweb starts the next request's
// clock as soon as the last one was answered, and so do we.
struct ConnectionClock {
    Clock::time_point requestStart = Clock::now();
};

std::string Trimmed(const char* text) {
    std::string value = text ? text : "";
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = value.size();
    while (begin < end && isBlank(value[begin])) ++begin;
    while (end > begin && isBlank(value[end - 1])) --end;
    return value.substr(begin, end - begin);
}

std::string LowerCase(const char* text) {
    std::string name = text ? text : "";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool IsHeader(const std::string& name, const char* lowerName) {
    return LowerCase(name.c_str()) == lowerName;
}

// Sends a whole response. Content-Length is always ours; Connection is
// civetweb's (it knows whether the connection stays open).
void Send(mg_connection* conn, const HttpResponse& response, bool close) {
    if (close) mg_disable_connection_keep_alive(conn);
    mg_response_header_start(conn, response.status);
    for (const auto& [name, value] : response.headers) {
        if (IsHeader(name, "content-length") || IsHeader(name, "transfer-encoding") ||
            IsHeader(name, "connection")) {
            continue;
        }
        mg_response_header_add(conn, name.c_str(), value.c_str(), static_cast<int>(value.size()));
    }
    const std::string length = std::to_string(response.body.size());
    mg_response_header_add(conn, "Content-Length", length.c_str(), static_cast<int>(length.size()));
    mg_response_header_send(conn);
    if (!response.body.empty()) mg_write(conn, response.body.data(), response.body.size());
}

HttpResponse Problem(int status, const std::string& detail) {
    return HttpResponse{status, {{"Content-Type", "application/problem+json"}}, ProblemJson(status, detail)};
}

class CivetwebServer final : public HttpServer {
public:
    CivetwebServer(const HttpLimits& limits, HttpHandler handler)
        : limits_(limits), handler_(std::move(handler)), watched_(static_cast<size_t>(limits.maxConnections)) {}

    ~CivetwebServer() override {
        if (deadlinesRunning_) {
            stopping_ = true;
            while (!deadlinesStopped_) SleepMs(5);
        }
        // civetweb's workers look at its stop flag at least every 2 s, also
        // while a slow client keeps them reading.
        if (context_) mg_stop(context_);
    }

    bool Listen(const std::string& listen, std::string& why);
    int Port() const override { return port_; }

private:
    struct Watched {
        bool active = false;
        bool cut = false;
        ConnectionIdentity who;
        Clock::time_point deadline;
    };

    static int OnRequest(mg_connection* conn);
    static int OnError(mg_connection* conn, int status, const char* message);
    static int OnLog(const mg_connection*, const char*) { return 1; }  // never to stdout: no bodies, no tokens
    static int OnConnection(const mg_connection*, void** data);
    static void OnClosed(const mg_connection* conn);
    static void* WatchDeadlines(void* self);

    void Serve(mg_connection* conn);
    bool TakePlace(unsigned long long bytes, Clock::time_point deadline);
    void GivePlace(unsigned long long bytes);
    bool ReadBody(mg_connection* conn, Clock::time_point deadline, std::string& body, HttpResponse& refusal,
                  unsigned long long& setAside);
    size_t StartWatching(mg_connection* conn, Clock::time_point deadline);
    bool StopWatching(size_t slot);  // true when the connection was cut off

    HttpLimits limits_;
    HttpHandler handler_;
    mg_context* context_ = nullptr;
    int port_ = 0;
    // The body reads under watch, a slot for each; guarded by civetweb's
    // context lock (the i686 build's thread model has no std::mutex).
    std::vector<Watched> watched_;
    // The bytes set aside for the bodies being read or answered (guarded by
    // civetweb's context lock too), and the connections open.
    unsigned long long bodyBytesTaken_ = 0;  // up to 64 x 64 MiB: past a 32-bit size_t
    std::atomic<int> openConnections_{0};
    bool deadlinesRunning_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> deadlinesStopped_{false};
};

CivetwebServer* ServerOf(const mg_connection* conn) {
    return static_cast<CivetwebServer*>(mg_get_user_data(mg_get_context(conn)));
}

// A connection is served from its start to its end by one worker thread,
// so its clock lives with the thread: nothing to allocate, and nothing left
// behind by a connection whose end civetweb does not report.
thread_local ConnectionClock t_connectionClock;

ConnectionClock* ClockOf(const mg_connection*) { return &t_connectionClock; }

int CivetwebServer::OnConnection(const mg_connection* conn, void**) {
    t_connectionClock.requestStart = Clock::now();
    ++ServerOf(conn)->openConnections_;
    return 0;
}

void CivetwebServer::OnClosed(const mg_connection* conn) { --ServerOf(conn)->openConnections_; }

int CivetwebServer::OnRequest(mg_connection* conn) {
    ServerOf(conn)->Serve(conn);
    if (ConnectionClock* clock = ClockOf(conn)) clock->requestStart = Clock::now();
    return 1;  // answered
}

// civetweb's own refusals (before our handler), as problem+json.
int CivetwebServer::OnError(mg_connection* conn, int status, const char* message) {
    std::string detail = message ? message : "";
    if (status == 413) {
        // civetweb's only 413 is a request line and headers that overflow
        // max_request_size; bodies are ours to refuse.
        status = 431;
        detail = "the request line and headers are larger than the server takes";
    } else if (status == 411) {
        status = 400;
        detail = "Content-Length is not a number";
    } else if (status == 400) {
        // Also what civetweb 1.15 answers to a request line and headers
        // larger than max_request_size, and to headers that did not come in
        // time: it cannot tell these apart from garbage.
        detail = "the request is malformed, incomplete or its headers too large (" + detail + ")";
    }
    // Written as it is: civetweb's status line would repeat the request's
    // version, which is what may be broken here. The connection ends after.
    mg_disable_connection_keep_alive(conn);
    const std::string body = ProblemJson(status, detail);
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                             "\r\nContent-Type: application/problem+json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    mg_write(conn, head.data(), head.size());
    mg_write(conn, body.data(), body.size());
    return 0;
}

void* CivetwebServer::WatchDeadlines(void* self) {
    auto* server = static_cast<CivetwebServer*>(self);
    while (!server->stopping_) {
        mg_lock_context(server->context_);
        const Clock::time_point now = Clock::now();
        for (Watched& watched : server->watched_) {
            if (watched.active && !watched.cut && now >= watched.deadline) {
                ShutDownConnection(watched.who);
                watched.cut = true;
            }
        }
        mg_unlock_context(server->context_);
        SleepMs(kDeadlineTickMs);
    }
    server->deadlinesStopped_ = true;
    return nullptr;
}

size_t CivetwebServer::StartWatching(mg_connection* conn, Clock::time_point deadline) {
    const mg_request_info* info = mg_get_request_info(conn);
    Watched entry{true, false, {conn, info->remote_addr, info->remote_port, info->server_port}, deadline};
    mg_lock_context(context_);
    size_t slot = 0;
    while (slot < watched_.size() && watched_[slot].active) ++slot;
    if (slot == watched_.size()) watched_.push_back(entry);
    else watched_[slot] = entry;
    mg_unlock_context(context_);
    return slot;
}

bool CivetwebServer::StopWatching(size_t slot) {
    mg_lock_context(context_);
    const bool cut = watched_[slot].cut;
    watched_[slot].active = false;
    mg_unlock_context(context_);
    return cut;
}

// Reads the whole body (Content-Length or chunked) by the deadline, setting
// aside room for its bytes as they come (setAside: what to give back once
// the body is no longer held). false with the refusal to send when it is too
// large, too slow or broken off, or there was no room for it in time.
bool CivetwebServer::ReadBody(mg_connection* conn, Clock::time_point deadline, std::string& body,
                              HttpResponse& refusal, unsigned long long& setAside) {
    const long long declared = mg_get_request_info(conn)->content_length;  // -1: chunked
    if (declared > 0 && static_cast<unsigned long long>(declared) > limits_.maxBodyBytes) {
        refusal = Problem(413, "the body is " + std::to_string(declared) + " bytes; this server takes at most " +
                                   std::to_string(limits_.maxBodyBytes));
        return false;
    }
    if (declared == 0) return true;

    const size_t slot = StartWatching(conn, deadline);
    bool complete = false, tooLarge = false, stalled = false, noRoom = false;
    char chunk[16 * 1024];
    for (;;) {
        const Clock::time_point readStart = Clock::now();
        const int got = mg_read(conn, chunk, sizeof chunk);
        // civetweb gives up a read that waited kHeaderTimeoutMs for a byte.
        stalled = got <= 0 && Clock::now() - readStart >= std::chrono::milliseconds(kHeaderTimeoutMs);
        if (got < 0) break;  // broken off, timed out or a malformed chunk
        if (got == 0) {
            complete = declared < 0 || body.size() == static_cast<size_t>(declared);
            break;
        }
        if (body.size() + static_cast<size_t>(got) > limits_.maxBodyBytes) {
            tooLarge = true;
            break;
        }
        if (!TakePlace(static_cast<unsigned long long>(got), deadline)) {
            noRoom = true;
            break;
        }
        setAside += static_cast<unsigned long long>(got);
        body.append(chunk, static_cast<size_t>(got));
    }
    const bool cut = StopWatching(slot);
    if (tooLarge) {
        refusal = Problem(413, "the body is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
    } else if (noRoom) {
        refusal = HttpResponse{503, {{"Content-Type", "application/problem+json"}, {"Retry-After", "1"}},
                               ProblemJson(503, "the server holds as many bodies as it takes; try again")};
    } else if (cut || (!complete && Clock::now() >= deadline)) {
        refusal = Problem(408, "the request did not arrive within " + std::to_string(limits_.requestTimeoutMs) +
                                   " ms");
    } else if (!complete && stalled) {
        refusal = Problem(408, "the body stopped coming for " + std::to_string(kHeaderTimeoutMs) + " ms");
    } else if (!complete) {
        refusal = Problem(400, "the body broke off before its end");
    }
    return complete && !tooLarge && !cut && !noRoom;
}

std::string PeerOf(const mg_request_info* info) {
    const std::string address = info->remote_addr;
    const std::string port = std::to_string(info->remote_port);
    return address.find(':') != std::string::npos ? "[" + address + "]:" + port : address + ":" + port;
}

void CivetwebServer::Serve(mg_connection* conn) {
    const ConnectionClock* clock = ClockOf(conn);
    const Clock::time_point start = clock ? clock->requestStart : Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(limits_.requestTimeoutMs);

    const mg_request_info* info = mg_get_request_info(conn);
    HttpRequest request;
    request.method = info->request_method ? info->request_method : "";
    // With decode_url off both are as sent; local_uri_raw is the path of an
    // absolute-form request line as well.
    request.path = info->local_uri_raw ? info->local_uri_raw : (info->request_uri ? info->request_uri : "");
    request.query = info->query_string ? info->query_string : "";
    for (int i = 0; i < info->num_headers; ++i) {
        request.headers.emplace_back(LowerCase(info->http_headers[i].name), Trimmed(info->http_headers[i].value));
    }
    request.peer = PeerOf(info);

    // Where the body ends must be beyond doubt before a byte of it is read:
    // else what follows may be a request hidden in it. The connection ends
    // with the answer, so nothing after it is ever read as a request.
    RawHeaders raw;
    for (int i = 0; i < info->num_headers; ++i) {
        raw.emplace_back(info->http_headers[i].name ? info->http_headers[i].name : "",
                         info->http_headers[i].value ? info->http_headers[i].value : "");
    }
    const std::string fault = FramingFault(raw, info->http_version ? info->http_version : "");
    if (!fault.empty()) {
        Send(conn, Problem(400, fault), true);
        return;
    }

    // The bodies held (being read or answered) share the room of
    // MaxConnections bodies of MaxBodyBytes, each taking what it has sent:
    // memory stays bounded, and bodies that come slowly hold back only as
    // much as they have sent.
    const long long declared = info->content_length;  // -1: chunked or none
    const bool hasBody = declared > 0 || mg_get_header(conn, "Transfer-Encoding") != nullptr;
    unsigned long long setAside = 0;
    HttpResponse refusal;
    if (hasBody && !ReadBody(conn, deadline, request.body, refusal, setAside)) {
        GivePlace(setAside);
        Send(conn, refusal, true);  // the rest of the body stays unread: the connection ends
        return;
    }
    HttpResponse response;
    try {
        response = handler_(request);
    } catch (const std::exception& e) {
        response = Problem(500, std::string("the server failed: ") + e.what());
    } catch (...) {
        response = Problem(500, "the server failed");
    }
    if (hasBody) GivePlace(setAside);
    if (response.status < 100 || response.status > 999) response = Problem(500, "the handler gave no valid status");
    // Connections beyond MaxConnections are let go once answered, so that
    // idle ones never keep a worker from a client still waiting for one.
    Send(conn, response, openConnections_ > limits_.maxConnections);
}

bool CivetwebServer::TakePlace(unsigned long long bytes, Clock::time_point deadline) {
    const unsigned long long budget =
        static_cast<unsigned long long>(limits_.maxConnections) * limits_.maxBodyBytes;
    for (;;) {
        mg_lock_context(context_);
        const bool taken = bodyBytesTaken_ + bytes <= budget;
        if (taken) bodyBytesTaken_ += bytes;
        mg_unlock_context(context_);
        if (taken) return true;
        if (Clock::now() >= deadline || stopping_) return false;
        SleepMs(kPlaceTickMs);
    }
}

void CivetwebServer::GivePlace(unsigned long long bytes) {
    mg_lock_context(context_);
    bodyBytesTaken_ -= bytes;
    mg_unlock_context(context_);
}

// Only one address, never civetweb's lists or suffixes ("80,443s", "8080r").
bool IsOneAddress(const std::string& listen) {
    if (listen.empty() || listen.find_first_of(", \t\r\n+") != std::string::npos) return false;
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size() || listen.size() - colon > 6) {
        return false;
    }
    for (size_t i = colon + 1; i < listen.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(listen[i]))) return false;
    }
    return std::stoul(listen.substr(colon + 1)) <= 65535;
}

bool CivetwebServer::Listen(const std::string& listen, std::string& why) {
    if (!IsOneAddress(listen)) {
        why = listen + " is not an address to listen on (host:port, e.g. 127.0.0.1:8411 or [::1]:8411)";
        return false;
    }
    const std::string threads = std::to_string(limits_.maxConnections + kSpareWorkers);
    const std::string headerBytes = std::to_string(limits_.maxHeaderBytes);
    // civetweb's request time-out bounds the headers of a connection's first
    // request, each wait for a byte of a body, and each send; the whole
    // request's limit (requestTimeoutMs) is watched here.
    const std::string requestMs = std::to_string(std::min(kHeaderTimeoutMs, limits_.requestTimeoutMs));
    const std::string idleMs = std::to_string(limits_.idleTimeoutMs);
    const char* options[] = {
        "listening_ports", listen.c_str(),
        "num_threads", threads.c_str(),
        "max_request_size", headerBytes.c_str(),
        "request_timeout_ms", requestMs.c_str(),
        "keep_alive_timeout_ms", idleMs.c_str(),
        "enable_keep_alive", "yes",
        "decode_url", "no",
        // Accepted connections wait here for a worker; beyond, in the
        // system's backlog.
        "connection_queue", "64",
        "linger_timeout_ms", "500",
        // civetweb writes a response in several small sends: without this
        // the last one waits for the client's delayed acknowledgement (about
        // 40 ms a request on a kept-alive connection).
        "tcp_nodelay", "1",
        nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &CivetwebServer::OnRequest;
    callbacks.http_error = &CivetwebServer::OnError;
    callbacks.log_message = &CivetwebServer::OnLog;
    callbacks.log_access = &CivetwebServer::OnLog;
    callbacks.init_connection = &CivetwebServer::OnConnection;
    callbacks.connection_closed = &CivetwebServer::OnClosed;

    char reason[256] = "";
    unsigned code = 0;
    mg_error_data error{&code, reason, sizeof reason};
    mg_init_data init{&callbacks, this, options};
    context_ = mg_start2(&init, &error);
    if (context_ == nullptr) {
        why = listen + ": " + (reason[0] ? reason : "cannot listen");
        return false;
    }
    mg_server_port ports[2]{};
    if (mg_get_server_ports(context_, 2, ports) >= 1) port_ = ports[0].port;
    if (mg_start_thread(&CivetwebServer::WatchDeadlines, this) != 0) {
        why = listen + ": cannot start the server's thread";
        return false;
    }
    deadlinesRunning_ = true;
    return true;
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& listen, const HttpLimits& limits,
                                              HttpHandler handler, std::string& why) {
    static const unsigned features = mg_init_library(0);  // once per process, kept till its end
    (void)features;
    auto server = std::make_unique<CivetwebServer>(limits, std::move(handler));
    if (!server->Listen(listen, why)) return nullptr;
    return server;
}

}  // namespace tillwire::http
