// The HTTP server against raw socket clients: what the handler sees, what the
// server refuses by itself, slow and surplus clients, and the port it binds.
#include "http_server.h"
#include "request_framing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
// Without this flag, a send on a connection the server has already reset raises SIGPIPE, which
// ends the whole test process. With it the call fails with -1, Send returns false, and the slow
// client test can read that as being cut off.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

namespace tillwire::http {
namespace {

using Clock = std::chrono::steady_clock;
// A bound on every wait in these tests, far beyond any time the server takes.
constexpr auto kPatience = std::chrono::seconds(20);

// A client that speaks raw bytes, to send what a browser never would.
class RawClient {
public:
    explicit RawClient(int port) {
#if defined(_WIN32)
        // Winsock must be started before the first socket call. A function-local static does this
        // once per process, however many clients the tests make.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)started;
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
#if defined(_WIN32)
        closesocket(socket_);
#else
        close(socket_);
#endif
    }
    // The destructor closes the handle, so a copy would close the same socket twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        // The system may take fewer bytes than offered, so the loop goes on from where the last
        // call stopped. True means that the system took the bytes, not that the server has read
        // them.
        size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kSendFlags);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits up to ms for bytes or the end; false when nothing came meanwhile.
    bool Readable(int ms) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        // Split into seconds and microseconds: 100 ms becomes {0, 100000}. With 0 ms the call does
        // not wait and just tells the present state.
        timeval wait{ms / 1000, (ms % 1000) * 1000};
        // A closed connection also counts as readable, and ReadSome then returns 0. That pair of
        // calls is how the tests tell an ended connection from one that is merely silent. The
        // first argument is the highest descriptor plus one, as POSIX asks.
        return ::select(static_cast<int>(socket_) + 1, &readable, nullptr, nullptr, &wait) > 0;
    }

    // Reads what is there; 0 at the end (or a reset), else how many bytes.
    int ReadSome(std::string& into) {
        char buffer[4096];
        const auto n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        into.append(buffer, static_cast<size_t>(n));
        return static_cast<int>(n);
    }

    // Reads until the server closes the connection (bounded by kPatience).
    std::string ReadToEnd() {
        // Starts from an empty string and leaves pending_ alone, so bytes that ReadResponse
        // received beyond its own response are not returned here. Take such responses with
        // ReadResponse first.
        std::string all;
        const auto giveUp = Clock::now() + kPatience;
        while (Clock::now() < giveUp) {
            // Waiting in steps of 100 ms keeps the deadline in force, as a bare recv could block
            // past it. A step without bytes does not end the loop; reading 0 bytes does.
            if (Readable(100) && ReadSome(all) == 0) break;
        }
        return all;
    }

    // Reads one response: the head, then as many body bytes as its
    // Content-Length says. Empty when the connection ends before.
    std::string ReadResponse() {
        const auto giveUp = Clock::now() + kPatience;
        while (Clock::now() < giveUp) {
            // Looks at pending_ before reading from the socket: two pipelined answers may have
            // come in one read, and the second then needs no more bytes.
            const size_t headEnd = pending_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const size_t length = ContentLength(pending_.substr(0, headEnd));
                // The 4 is the blank line's "\r\n\r\n". With a head of 60 bytes and Content-Length
                // 2, the response is complete at 66 bytes; what lies beyond stays in pending_ for
                // the next call.
                const size_t total = headEnd + 4 + length;
                if (pending_.size() >= total) {
                    std::string response = pending_.substr(0, total);
                    pending_.erase(0, total);
                    return response;
                }
            }
            if (Readable(100) && ReadSome(pending_) == 0) break;
        }
        // Reached when the connection ended or kPatience ran out with no complete response.
        // StatusOf turns the empty text into 0, so a check for a status fails rather than hangs.
        return "";
    }

    // Gives 0 when the header is absent, so ReadResponse then ends the response at the blank line.
    // Expects the head without that blank line.
    static size_t ContentLength(const std::string& head) {
        // The leading line break ties the match to the start of a header line, so
        // "X-Content-Length:" is not taken for it.
        const std::string name = "\r\ncontent-length:";
        std::string lower = head;
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // cast. Lowering keeps the length, so a position found in the lowered copy also holds in
        // head.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(name);
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + name.size()));
    }

private:
    SocketHandle socket_ = kNoSocket;
    bool connected_ = false;
    // Bytes received by ReadResponse but not yet returned as part of a response.
    std::string pending_;
};

// In "HTTP/1.1 200 OK" the status takes positions 9 to 11, so at least 12 characters are needed.
// An empty or foreign text gives 0, which no check for a real status accepts.
int StatusOf(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

bool HasContentLength(const std::string& response) {
    // Cuts the body off first, so that the header's name inside a body does not count. Without a
    // blank line the whole text is searched.
    std::string lower = response.substr(0, response.find("\r\n\r\n"));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\ncontent-length:") != std::string::npos;
}

std::string BodyOf(const std::string& response) {
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Records what the handler was given and answers with 200 "ok".
struct Recorder {
    // Guards seen: the handler runs on the server's threads while the test's own thread reads.
    std::mutex lock;
    std::vector<HttpRequest> seen;

    // The returned handler keeps a pointer to this Recorder, so the Recorder must outlive a server
    // that handles requests with it. Declaring it before the server ensures that, as locals are
    // destroyed in reverse order.
    HttpHandler Handler() {
        return [this](const HttpRequest& request) {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(request);
            return HttpResponse{200, {{"Content-Type", "text/plain"}, {"X-Seen", "yes"}}, "ok"};
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    }
};

// Port 0 lets the system choose a free port, so clients must ask Port() for the real one. ASSERT_
// macros work only in functions returning void, so a failure is recorded here with its reason and
// the caller must still stop on null.
std::unique_ptr<HttpServer> StartOrFail(HttpLimits limits, HttpHandler handler) {
    std::string why;
    auto server = HttpServer::Start("127.0.0.1:0", limits, std::move(handler), why);
    EXPECT_NE(server, nullptr) << why;
    return server;
}

TEST(HttpServer, HandlerGetsTheRequestAsSent) {
    Recorder recorder;
    auto server = StartOrFail(HttpLimits{}, recorder.Handler());
    ASSERT_NE(server, nullptr);
    ASSERT_GT(server->Port(), 0);

    struct Case {
        const char* what;
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        {"Content-Length body",
         "POST /v1/batches/sale%2F1%20a?wait=5&x=%41 HTTP/1.1\r\nHost: localhost\r\n"
         "X-Mixed-Case:   spaced value  \r\nContent-Length: 12\r\n\r\nline 1\r\nline",
         "line 1\r\nline"},
        {"chunked body",
         "POST /v1/batches/sale%2F1%20a?wait=5&x=%41 HTTP/1.1\r\nHost: localhost\r\n"
         "X-Mixed-Case:   spaced value  \r\nTransfer-Encoding: chunked\r\n\r\n"
         "6\r\nline 1\r\n6\r\n\r\nline\r\n0\r\n\r\n",
         "line 1\r\nline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(server->Port());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.request));
        const std::string response = client.ReadResponse();
        EXPECT_EQ(StatusOf(response), 200) << response;
        EXPECT_TRUE(HasContentLength(response)) << response;
        EXPECT_NE(response.find("\r\nX-Seen: yes\r\n"), std::string::npos) << response;
        EXPECT_EQ(BodyOf(response), "ok");

        ASSERT_GE(recorder.Count(), 1u);
        // The handler records the request before it returns its response, so once the answer has
        // been read the entry is there. The copy keeps the checks below independent of the vector.
        const HttpRequest seen = recorder.seen.back();
        EXPECT_EQ(seen.method, "POST");
        // Path and query arrive with their percent signs untouched. Decoded, %2F would become a
        // slash and "sale/1 a" would look like two path segments.
        EXPECT_EQ(seen.path, "/v1/batches/sale%2F1%20a");
        EXPECT_EQ(seen.query, "wait=5&x=%41");
        ASSERT_NE(seen.Header("x-mixed-case"), nullptr);
        EXPECT_EQ(*seen.Header("x-mixed-case"), "spaced value");
        EXPECT_EQ(seen.Header("X-Mixed-Case"), nullptr);  // names are lower case
        EXPECT_EQ(seen.body, c.body);
        // The peer is address and port; the system picks the client's port, so just the address
        // part is compared.
        EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
    }
}

TEST(HttpServer, KeepAliveServesRequestsInTurnOnOneConnection) {
    Recorder recorder;
    auto server = StartOrFail(HttpLimits{}, recorder.Handler());
    ASSERT_NE(server, nullptr);
    RawClient client(server->Port());
    // Both requests go out in one write, so the server may receive the second along with the first
    // and must keep it until the first is answered.
    ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
    EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
    ASSERT_TRUE(client.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string last = client.ReadToEnd();  // ends: the client asked for it
    EXPECT_EQ(StatusOf(last), 200);
    EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
    ASSERT_EQ(recorder.Count(), 3u);
    // Index 1 is the second request handled, which shows that the pipelined pair kept its order.
    EXPECT_EQ(recorder.seen[1].path, "/b");
}

// What the server answers by itself: the handler never runs, the connection
// ends, and the next client is served as usual.
TEST(HttpServer, RefusesBadRequestsWithoutTheHandler) {
    Recorder recorder;
    HttpLimits limits;
    // Limits this small are passed by short requests: a body of 65 bytes against 64, a header of
    // 2000 against 1024.
    limits.maxBodyBytes = 64;
    limits.maxHeaderBytes = 1024;
    auto server = StartOrFail(limits, recorder.Handler());
    ASSERT_NE(server, nullptr);

    struct Case {
        const char* what;
        std::string request;
        // Equal bounds demand one exact status. A wide range such as 400 to 499 accepts whichever
        // client error the server picks.
        int lowest, highest;  // the status expected, as a range
    };
    const std::string big(65, 'x');
    // In the chunked case the first chunk is hexadecimal 40, that is 64 bytes, and fills the limit
    // exactly. The second adds one byte and makes 65, so it is the sum over the chunks that must
    // be checked, not the size of one.
    const Case cases[] = {
        {"declared body over the limit", "POST /v1/batches HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + big,
         413, 413},
        {"declared body far over, not sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
         413, 413},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + big.substr(0, 64) +
             "\r\n1\r\nx\r\n0\r\n\r\n",
         413, 413},
        // civetweb 1.15 tells headers over its buffer from garbage only as 400.
        {"headers over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 400,
         431},
        {"no request line", "\x01\x02garbage\r\n\r\n", 400, 499},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400, 505},
        {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400, 499},
        {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, 499},
        {"broken chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400, 499},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(server->Port());
        ASSERT_TRUE(client.Send(c.request));
        const std::string response = client.ReadToEnd();
        const int status = StatusOf(response);
        EXPECT_GE(status, c.lowest) << response;
        EXPECT_LE(status, c.highest) << response;
        EXPECT_TRUE(HasContentLength(response)) << response;
        EXPECT_NE(response.find("application/problem+json"), std::string::npos) << response;
        // The status in the JSON body must equal the one in the status line, whatever the range
        // above allowed.
        EXPECT_NE(BodyOf(response).find("\"status\":" + std::to_string(status)), std::string::npos) << response;

        RawClient next(server->Port());
        ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(StatusOf(next.ReadResponse()), 200);
    }
    for (const HttpRequest& seen : recorder.seen) EXPECT_EQ(seen.method, "GET");  // only the next clients'
}

// Where a body ends has one reading or the request is refused.
TEST(RequestFraming, OneReadingOfTheBodysEnd) {
    struct Case {
        const char* what;
        RawHeaders headers;
        const char* version;
        // True when FramingFault must return an empty text, which means that it found no fault.
        bool sound;
    };
    // Names and the word "chunked" match in either case, and a blank after a length is accepted.
    // Repetition is refused even when the values agree, as with two lengths of 9. The port's upper
    // bound is tested one past its end, with 65536, and a list of exactly kMostHeaderLines lines
    // is already too long.
    const Case cases[] = {
        {"no body", {{"Host", "x"}}, "1.1", true},
        {"one length", {{"Host", "x"}, {"content-length", "12 "}}, "1.1", true},
        {"chunked", {{"Host", "x"}, {"Transfer-Encoding", "Chunked"}}, "1.1", true},
        {"no Host (the routes answer it)", {}, "1.0", true},
        {"Host with port", {{"Host", "127.0.0.1:8411"}}, "1.1", true},
        {"Host with an empty port", {{"Host", "localhost:"}}, "1.1", true},
        {"IPv6 Host", {{"Host", "[::1]:8411"}}, "1.1", true},
        {"two equal lengths", {{"Host", "x"}, {"Content-Length", "9"}, {"Content-Length", "9"}}, "1.1", false},
        {"two lengths", {{"Host", "x"}, {"Content-Length", "9"}, {"content-length", "24"}}, "1.1", false},
        {"a list of lengths", {{"Host", "x"}, {"Content-Length", "9, 24"}}, "1.1", false},
        {"a length with a sign", {{"Host", "x"}, {"Content-Length", "+9"}}, "1.1", false},
        {"an empty length", {{"Host", "x"}, {"Content-Length", ""}}, "1.1", false},
        {"length and chunked", {{"Host", "x"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}}, "1.1",
         false},
        {"identity", {{"Host", "x"}, {"Transfer-Encoding", "identity"}}, "1.1", false},
        {"gzip, chunked", {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, "1.1", false},
        {"two codings", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, "1.1",
         false},
        {"chunked on HTTP/1.0", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, "1.0", false},
        {"two Host", {{"Host", "x"}, {"host", "y"}}, "1.1", false},
        {"a port that is no number", {{"Host", "x:84a1"}}, "1.1", false},
        {"a port beyond 65535", {{"Host", "x:65536"}}, "1.1", false},
        {"a bracket left open", {{"Host", "[::1:8411"}}, "1.1", false},
        {"text after the brackets", {{"Host", "[::1]x"}}, "1.1", false},
        {"as many header lines as the library keeps",
         RawHeaders(static_cast<size_t>(kMostHeaderLines), {"X-Pad", "p"}), "1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = FramingFault(c.headers, c.version);
        EXPECT_EQ(why.empty(), c.sound) << why;
    }
}

// A request refused for its framing ends its connection: the request
// pipelined behind it in the same write is never handled.
TEST(HttpServer, AmbiguousFramingEndsTheConnection) {
    Recorder recorder;
    auto server = StartOrFail(HttpLimits{}, recorder.Handler());
    ASSERT_NE(server, nullptr);
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
    // What follows the head reads differently by each rule. "0\r\n\r\n" is 5 bytes: as chunks it
    // is a complete empty body and /hidden is the next request, while a length of 8 also takes
    // "GET" from it. The last head adds a second Host to the one already sent.
    for (const std::string& head :
         {std::string("Content-Length: 3\r\nContent-Length: 3\r\n"),
          std::string("Content-Length: 8\r\nTransfer-Encoding: chunked\r\n"), std::string("Host: y\r\n")}) {
        SCOPED_TRACE(head);
        RawClient client(server->Port());
        ASSERT_TRUE(client.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + head + "\r\n0\r\n\r\n" + hidden));
        const std::string answer = client.ReadToEnd();
        EXPECT_EQ(StatusOf(answer), 400) << answer;
        // The search starts at 1 to step over the first answer's own "HTTP/1.1" at position 0.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        std::string after;
        // ReadToEnd also returns when kPatience runs out, so the end is confirmed here: a closed
        // connection is readable at once and gives 0 bytes.
        EXPECT_TRUE(client.Readable(0) && client.ReadSome(after) == 0) << "the connection stays open";
    }
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(HttpServer, HandlerFailureIsAProblemNotACrash) {
    auto server = StartOrFail(HttpLimits{}, [](const HttpRequest& request) -> HttpResponse {
        // The quotes in the message show that the text of an exception is escaped before it goes
        // into the JSON detail.
        if (request.path == "/throw") throw std::runtime_error("disk \"full\"");
        return HttpResponse{204, {}, ""};
    });
    ASSERT_NE(server, nullptr);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string failed = client.ReadResponse();
    EXPECT_EQ(StatusOf(failed), 500);
    EXPECT_NE(BodyOf(failed).find(R"("detail":"the server failed: disk \"full\"")"), std::string::npos) << failed;
    // Sent on the same client: an exception in the handler costs one answer, not the connection,
    // unlike the requests the server refuses by itself.
    ASSERT_TRUE(client.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string fine = client.ReadResponse();
    EXPECT_EQ(StatusOf(fine), 204);
    // ReadResponse takes a missing Content-Length for 0, so the header's presence on an empty
    // answer needs its own check.
    EXPECT_TRUE(HasContentLength(fine)) << fine;
}

// A client that sends a byte now and then is cut off once the whole request
// has taken longer than requestTimeoutMs, in the headers and in the body.
TEST(HttpServer, SlowClientIsCutOff) {
    Recorder recorder;
    HttpLimits limits;
    limits.requestTimeoutMs = 300;
    auto server = StartOrFail(limits, recorder.Handler());
    ASSERT_NE(server, nullptr);

    struct Case {
        const char* what;
        std::string head;
        std::string dribble;  // sent one byte at a time, again and again
    };
    // None of these requests is ever finished. The header lines repeat without a blank line, and
    // 100000 bytes (hexadecimal 186a0) at 20 ms each would take some 2000 seconds. As a byte keeps
    // coming every 20 ms, a limit on the silence between reads would not trip at 300 ms; a limit
    // on the whole request does.
    const Case cases[] = {
        {"headers dribbled", "GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: y\r\n"},
        {"body dribbled", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "z"},
        {"chunked body dribbled", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n", "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(server->Port());
        ASSERT_TRUE(client.Send(c.head));
        bool ended = false;
        std::string answer;
        const auto giveUp = Clock::now() + kPatience;
        for (size_t i = 0; !ended && Clock::now() < giveUp; ++i) {
            if (!client.Send(std::string(1, c.dribble[i % c.dribble.size()]))) break;  // reset: cut off
            // The pace of the dribble: a byte every 20 ms unless the server speaks.
            if (client.Readable(20)) ended = client.ReadSome(answer) == 0;
        }
        if (!ended) answer += client.ReadToEnd();
        EXPECT_LT(Clock::now(), giveUp) << "still connected";
        // The connection may end without an answer, or a reset may discard one under way, so the
        // status is checked just when something arrived.
        if (!answer.empty()) {
            EXPECT_GE(StatusOf(answer), 400) << answer;
        }
    }
    EXPECT_EQ(recorder.Count(), 0u);
}

// The handler blocks (as a POST waiting for its batch does): the clients
// beyond maxConnections wait and are served once a worker is free.
TEST(HttpServer, ClientsOverTheLimitAreServedOnceOthersEnd) {
    // Guards blocked and release. The handler holds these locals by reference, so they are
    // declared before the server and destroyed after it.
    std::mutex lock;
    std::condition_variable changed;
    int blocked = 0;
    bool release = false;
    HttpLimits limits;
    limits.maxConnections = 2;
    auto server = StartOrFail(limits, [&](const HttpRequest& request) {
        if (request.path == "/block") {
            std::unique_lock<std::mutex> hold(lock);
            ++blocked;
            changed.notify_all();
            // The predicate covers a release that came before the wait as well as spurious
            // wake-ups. The time bound lets a worker go even when a failed assertion leaves the
            // test before release is set.
            changed.wait_for(hold, kPatience, [&] { return release; });
        }
        return HttpResponse{200, {}, request.path};
    });
    ASSERT_NE(server, nullptr);

    RawClient first(server->Port()), second(server->Port());
    ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
        std::unique_lock<std::mutex> hold(lock);
        // Both workers must be held before the third client sends; otherwise /quick might find a
        // free one and the test would show nothing about waiting.
        ASSERT_TRUE(changed.wait_for(hold, kPatience, [&] { return blocked == 2; }));
    }
    RawClient third(server->Port());
    ASSERT_TRUE(third.Connected());
    ASSERT_TRUE(third.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
        // Set under the lock so that a handler cannot test the predicate, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(BodyOf(first.ReadResponse()), "/block");
    EXPECT_EQ(BodyOf(second.ReadResponse()), "/block");
    EXPECT_EQ(BodyOf(third.ReadResponse()), "/quick");
}

// A body that comes slowly holds back neither a request without a body nor
// another body, even when it declares all the room there is: each holds
// only what it has sent.
TEST(HttpServer, SlowBodyHoldsBackNoOne) {
    Recorder recorder;
    HttpLimits limits;
    // With a single worker, a slow body that occupied it would stop the other two requests from
    // being served.
    limits.maxConnections = 1;
    limits.maxBodyBytes = 1024;
    limits.requestTimeoutMs = 60000;  // the slow body stays within its time
    auto server = StartOrFail(limits, recorder.Handler());
    ASSERT_NE(server, nullptr);

    RawClient slow(server->Port());
    // Declares 1024 bytes, the full maxBodyBytes, but sends 2. If room were set aside by
    // declaration, the 2 bytes of /small would find none.
    ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\nab"));
    for (const std::string& request : {std::string("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"),
                                       std::string("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok")}) {
        SCOPED_TRACE(request);
        RawClient other(server->Port());
        ASSERT_TRUE(other.Send(request));
        EXPECT_EQ(StatusOf(other.ReadResponse()), 200);
    }
    ASSERT_TRUE(slow.Send(std::string(1022, 'c')));  // the slow body ends: it is served too
    EXPECT_EQ(StatusOf(slow.ReadResponse()), 200);
    ASSERT_EQ(recorder.Count(), 3u);
    // The slow request connected first but is recorded third, because the handler runs once the
    // body is complete: 2 + 1022 = 1024 bytes.
    EXPECT_EQ(recorder.seen[2].body, "ab" + std::string(1022, 'c'));
}

TEST(HttpServer, SecondServerOnTheSamePortSaysWhichAddress) {
    auto first = StartOrFail(HttpLimits{}, Recorder().Handler());
    ASSERT_NE(first, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(first->Port());
    std::string why;
    // The port is held by the first server, so Start must return null and explain itself through
    // why.
    auto second = HttpServer::Start(address, HttpLimits{}, Recorder().Handler(), why);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(why.find(address), std::string::npos) << why;
}

TEST(HttpServer, RefusesWhatIsNotOneAddress) {
    for (const char* listen : {"", "8411", "127.0.0.1:8411,0.0.0.0:8412", "127.0.0.1:8411s", "127.0.0.1:99999",
                               "127.0.0.1:"}) {
        SCOPED_TRACE(listen);
        std::string why;
        EXPECT_EQ(HttpServer::Start(listen, HttpLimits{}, Recorder().Handler(), why), nullptr);
        EXPECT_NE(why.find(listen), std::string::npos) << why;
    }
}

TEST(HttpServer, StopsWithASlowClientConnected) {
    auto server = StartOrFail(HttpLimits{}, Recorder().Handler());
    ASSERT_NE(server, nullptr);
    RawClient client(server->Port());
    // Sends 3 of the 10 declared bytes, so the server is still waiting for the body when it is
    // destroyed.
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    server.reset();  // returns (bounded by the test's own time-out), the client's connection ends
    // Status 0 means that no answer came before the end: the unfinished request is dropped, not
    // answered.
    EXPECT_EQ(StatusOf(client.ReadToEnd()), 0);
}

TEST(ProblemJson, EscapesTheDetail) {
    EXPECT_EQ(ProblemJson(409, "batch \"a\\b\"\n\x01"),
              R"({"type":"about:blank","title":"Conflict","status":409,"detail":"batch \"a\\b\"\n\u0001"})");
    // UTF-8 passes; bytes of another code page (a header echoed in a
    // detail) become U+FFFD, so the body stays JSON.
    const struct {
        const char* detail;
        const char* shown;
    } texts[] = {{"caf\xc3\xa9", "caf\xc3\xa9"},
                 {"idempoten\xe3y", "idempoten\\ufffdy"},
                 {"\xc0\xaf overlong", "\\ufffd\\ufffd overlong"},
                 {"\xed\xa0\x80 surrogate", "\\ufffd\\ufffd\\ufffd surrogate"},
                 {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
                 {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}};
    // Replacement goes byte by byte, not by sequence: the three bytes ED A0 80 give three U+FFFD
    // and the cut E2 82 gives two. Well-formed sequences, the four-byte one included, pass through
    // unescaped.
    for (const auto& t : texts) {
        EXPECT_EQ(ProblemJson(400, t.detail),
                  std::string(R"({"type":"about:blank","title":"Bad Request","status":400,"detail":")") + t.shown +
                      "\"}")
            << t.detail;
    }
    EXPECT_STREQ(ReasonPhrase(421), "Misdirected Request");
    EXPECT_STREQ(ReasonPhrase(431), "Request Header Fields Too Large");
}

}  // namespace
}  // namespace tillwire::http
