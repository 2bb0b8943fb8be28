// The watcher's HTTP way in before any route: the settings of [Http], the
// checks every request passes (Host, Origin, token), the parts of a batch
// request (key, body, wait) and the token's SHA-256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_config.h"
#include "request_checks.h"
#include "sha256.h"

using namespace tillwire::http;

namespace {

// The tests hand over the ini text as a string, so nothing has to exist at this path. It goes into
// HttpConfig::source, and RefusesWhatMustNotStart looks for it word for word in the refusals;
// whoever changes it here must change it there too.
const char kSource[] = "/etc/tillwire/Tillwire.ini";

// Sets source before the read because the reader's messages quote it. The check is EXPECT and not
// ASSERT, since ASSERT macros need a function that returns void: a text that fails to read is
// recorded as a failure with its reason, and the test goes on with whatever the reader had filled
// in.
HttpConfig Config(const std::string& text) {
    HttpConfig config;
    config.source = kSource;
    std::string why;
    EXPECT_TRUE(ReadHttpConfig(text, config, why)) << text << ": " << why;
    return config;
}

// The tests pass header names in lower case ("host", "origin", "authorization"), whereas the
// headers of an answer are looked up as "Content-Type" or "Vary". The body stays empty here; the
// tests that need one set it afterwards.
HttpRequest Request(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    return request;
}

// Compares names exactly, case included, and returns the first match or nullptr. The pointer leads
// into the vector passed in, so that vector has to outlive it: keep the Checked in a local
// variable, as the callers do, rather than calling this on a temporary.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
    for (const auto& [n, value] : headers)
        if (n == name) return &value;
    return nullptr;
}

// rfind with position 0 can match only at the very start, which makes it a prefix test that
// doesn't scan the rest of the name. Vary doesn't count here, as it is no Access-Control header.
bool AnyCorsHeader(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& header : headers)
        if (header.first.rfind("Access-Control-", 0) == 0) return true;
    return false;
}

}  // namespace

// ---- SHA-256 -----------------------------------------------------------------

TEST(Sha256, NistVectors) {
    // SHA-256 appends one marker byte and an eight-byte length. 55 bytes therefore fill a 64-byte
    // block exactly (55 + 1 + 8), while 56 spill into a second one; 63, 64 and 65 step over the
    // edge of the block itself. The million letters are 15625 full blocks, so their padding takes
    // a block of its own.
    struct Case {
        std::string message, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 448 bits: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 896 bits: two blocks of message.
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Either side of the edges of the padding and of a block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    std::string everyByte;
    // Where char is signed, the values from 128 up become negative, so a hash that widened them
    // without going through an unsigned type would fail here. The 0 byte at the front also shows
    // that the length comes from the string's size and not from a terminator.
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    EXPECT_EQ(Sha256Hex(everyByte), "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880");
    for (const Case& c : cases) {
        // Traces the length because the message itself may be a million letters. Two rows are 56
        // bytes long; the expected hash in the failure tells those apart.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(Sha256Hex(c.message), c.hex);
    }
}

TEST(SameSecret, EqualOnlyWhenEveryByteIs) {
    // The rows differ in the first byte, in the last byte, and in length both ways round, so a
    // comparison that stops early or looks only at the shorter text is caught. The last pair needs
    // its explicit count of 3: without it both strings would end at the 0 byte and be an equal
    // "a".
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"s3cret", "s3cret", true},
        {"s3cret", "t3cret", false},
        {"s3cret", "s3cres", false},
        {"s3cret", "s3cre", false},
        {"s3cre", "s3cret", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// ---- [Http] ------------------------------------------------------------------

TEST(ReadHttpConfig, BuiltInValuesWithoutASection) {
    const HttpConfig c = Config("[Watch]\nFolder=Inbox\n");
    EXPECT_TRUE(c.on);
    EXPECT_EQ(c.listen, "127.0.0.1:8411");
    EXPECT_EQ(c.listenHost, "127.0.0.1");
    EXPECT_EQ(c.listenPort, 8411);
    EXPECT_TRUE(c.loopbackOnly);
    EXPECT_EQ(c.tokenHash, "");
    EXPECT_FALSE(c.tokenInClear);
    EXPECT_TRUE(c.allowOrigins.empty());
    EXPECT_TRUE(c.hosts.empty());
    EXPECT_EQ(c.limits.maxBodyBytes, 1024u * 1024u);
    EXPECT_EQ(c.limits.maxConnections, 8);
    // Config set this before the read; the reader has to leave it alone while it fills in the
    // other built-in values.
    EXPECT_EQ(c.source, kSource);
}

TEST(ReadHttpConfig, ListenForms) {
    struct Case {
        std::string listen;
        bool on;
        std::string host;
        int port;
        bool loopback;
    } cases[] = {
        {"Listen=127.0.0.1:8411", true, "127.0.0.1", 8411, true},
        {"Listen=localhost:8411", true, "localhost", 8411, true},
        {"Listen=LocalHost:0", true, "localhost", 0, true},
        {"Listen=[::1]:8411", true, "::1", 8411, true},
        {"Listen=[0:0:0:0:0:0:0:1]:8411", true, "0:0:0:0:0:0:0:1", 8411, true},
        {"Listen=127.5.6.7:65535", true, "127.5.6.7", 65535, true},
        // Reachable from other computers: with a token only.
        {"Listen=0.0.0.0:8411\nToken=s3cret", true, "0.0.0.0", 8411, false},
        {"Listen=192.168.1.5:8411\nToken=s3cret", true, "192.168.1.5", 8411, false},
        {"Listen=[::]:8411\nToken=s3cret", true, "::", 8411, false},
        {"Listen=[FE80::2]:8411\nToken=s3cret", true, "fe80::2", 8411, false},
        {"Listen=Till.Local:8411\nToken=s3cret", true, "till.local", 8411, false},
        {"Listen=128.0.0.1:8411\nToken=s3cret", true, "128.0.0.1", 8411, false},
        // Off: nothing else matters then.
        {"Listen=", false, "", 0, false},
        {"Listen=\"\"\nToken=sha256:12", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        const HttpConfig config = Config("[Http]\n" + c.listen + "\n");
        EXPECT_EQ(config.on, c.on);
        // The host, port and loopback values in the rows that are off are only fillers, so they
        // are not compared.
        if (!c.on) continue;
        EXPECT_EQ(config.listenHost, c.host);
        EXPECT_EQ(config.listenPort, c.port);
        EXPECT_EQ(config.loopbackOnly, c.loopback);
        EXPECT_EQ(config.listen, c.listen.substr(7, c.listen.find('\n') - 7));
    }
}

TEST(ReadHttpConfig, RefusesWhatMustNotStart) {
    // The first row pins the whole message, the others only the part that tells their reason.
    // Without brackets ::1:8411 is itself a valid IPv6 address, so where the port begins could not
    // be told. The token with 63 letters and a g has the right length but a wrong digit; the one
    // with 65 letters has only right digits but one too many.
    struct Case {
        std::string text, why;
    } cases[] = {
        {"Listen=0.0.0.0:8411",
         "HTTP listens on 0.0.0.0:8411, which other computers can reach, but has no Token=; set Token= in [Http] of "
         "/etc/tillwire/Tillwire.ini (see tillwire-watch --hash-token) or listen on 127.0.0.1"},
        {"Listen=192.168.1.5:8411\nToken=", "has no Token="},
        {"Listen=till.local:8411", "has no Token="},
        {"Listen=[::]:8411", "has no Token="},
        {"Listen=127.0.0.1", "is no address and port: write Listen=127.0.0.1:8411"},
        {"Listen=127.0.0.1:", "write Listen=127.0.0.1:8411"},
        {"Listen=127.0.0.1:65536", "write Listen=127.0.0.1:8411"},
        {"Listen=127.0.0.1:84x1", "write Listen=127.0.0.1:8411"},
        {"Listen=127.0.0.1:8411 ; this computer", "write Listen=127.0.0.1:8411"},
        {"Listen=::1:8411", "write Listen=127.0.0.1:8411"},
        {"Listen=[::1]8411", "write Listen=127.0.0.1:8411"},
        {"Listen=[1:2:3]:8411", "write Listen=127.0.0.1:8411"},
        {"Listen=127.1:8411", "write Listen=127.0.0.1:8411"},
        {"Listen=127.0.0.256:8411", "write Listen=127.0.0.1:8411"},
        {"Listen=:8411", "write Listen=127.0.0.1:8411"},
        {"Listen=till..local:8411", "write Listen=127.0.0.1:8411"},
        {"Token=sha256:abc", "needs the 64 hexadecimal digits"},
        {"Token=sha256:" + std::string(63, 'a') + "g", "needs the 64 hexadecimal digits"},
        {"Token=sha256:" + std::string(65, 'a'), "needs the 64 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Built by hand because Config expects the read to succeed.
        HttpConfig config;
        config.source = kSource;
        std::string why;
        // The lines end in CR LF here and in LF in Config, so between them the tests cover both
        // kinds of ini file.
        EXPECT_FALSE(ReadHttpConfig("[Http]\r\n" + c.text + "\r\n", config, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_NE(why.find("[Http] of /etc/tillwire/Tillwire.ini"), std::string::npos) << why;
        // Only the rows with 63 and 65 letters hold this run of characters, so they are the ones
        // that can fail here. A refusal may end up in a log or on a screen, and a mistyped token
        // is often close to the real one.
        EXPECT_EQ(why.find("aaaa"), std::string::npos) << "the token's text is never shown: " << why;
    }
}

TEST(ReadHttpConfig, TokenInClearOrHashed) {
    // The hash is the yardstick for both ways of writing the token: whichever the ini uses, the
    // config ends up with the same lower-case hash and the check of a request needs only one
    // comparison.
    const std::string hash = Sha256Hex("s3cret");
    std::string upper = hash;
    // toupper is undefined for negative values other than EOF; the text here is only hexadecimal
    // digits, so no cast to unsigned char is needed.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        std::string token;
        bool inClear;
    } cases[] = {
        {"Token=s3cret", true},     {"Token=\"s3cret\"", true},  // the ini reader drops one pair of quotes
        {"Token=  s3cret  ", true}, {"Token=sha256:" + hash, false}, {"Token=SHA256:" + upper, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        const HttpConfig config = Config("[Http]\n" + c.token + "\n");
        EXPECT_EQ(config.tokenHash, hash);
        EXPECT_EQ(config.tokenInClear, c.inClear);
    }
}

TEST(ReadHttpConfig, OriginsAndHostsAsLists) {
    // Semicolons, commas, spaces and tabs separate entries, and the empty ones between separators
    // are dropped. An origin loses its closing slash and its capitals, because a browser sends
    // neither and the entry would otherwise match no request. [::1] keeps its brackets, unlike
    // listenHost, since that is how it stands in a Host header.
    const HttpConfig c = Config(
        "[Http]\nAllowOrigins=https://POS.example.com/;http://localhost:3000, http://10.0.0.7:8080\t;;\n"
        "Hosts=Till.Local shop,[::1]\n");
    EXPECT_EQ(c.allowOrigins,
              (std::vector<std::string>{"https://pos.example.com", "http://localhost:3000", "http://10.0.0.7:8080"}));
    EXPECT_EQ(c.hosts, (std::vector<std::string>{"till.local", "shop", "[::1]"}));
}

TEST(ReadHttpConfig, LimitsOutsideTheirRangesKeepTheBuiltInValues) {
    // Each range is tried at both ends and one step outside: 1024 to 67108864 bytes, 1 to 64
    // connections. $10000 is hexadecimal and gives 65536. A value out of range or not a number
    // doesn't make the read fail, as Config expects success in every row. Both limits are compared
    // each time, so a bad line must not disturb the other one.
    struct Case {
        std::string line;
        size_t body;
        int connections;
    } cases[] = {
        {"MaxBodyBytes=1024", 1024, 8},         {"MaxBodyBytes=67108864", 64u * 1024 * 1024, 8},
        {"MaxBodyBytes=1023", 1024 * 1024, 8},  {"MaxBodyBytes=67108865", 1024 * 1024, 8},
        {"MaxBodyBytes=-1", 1024 * 1024, 8},    {"MaxBodyBytes=1MB", 1024 * 1024, 8},
        {"MaxBodyBytes=$10000", 65536, 8},      {"MaxConnections=1", 1024 * 1024, 1},
        {"MaxConnections=64", 1024 * 1024, 64}, {"MaxConnections=0", 1024 * 1024, 8},
        {"MaxConnections=65", 1024 * 1024, 8},  {"MaxConnections=many", 1024 * 1024, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HttpConfig config = Config("[Http]\n" + c.line + "\n");
        EXPECT_EQ(config.limits.maxBodyBytes, c.body);
        EXPECT_EQ(config.limits.maxConnections, c.connections);
    }
}

// ---- the checks every request passes ------------------------------------------

TEST(CheckRequest, HostMustNameThisService) {
    const HttpConfig config = Config("[Http]\nListen=192.168.1.5:8411\nToken=s3cret\nHosts=till.local\n");
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"evil.example.com", false},  // a rebinding name that now leads here
        {"evil.example.com:8411", false},
        {"localhost.evil.example.com", false},
        {"127.0.0.2:8411", false},
        {"::1", false},  // IPv6 in a Host header has its brackets
        {"localhost:8411", true},
        {"LOCALHOST", true},
        {"127.0.0.1:8411", true},
        {"[::1]:8411", true},
        {"[::1]", true},
        {"192.168.1.5:8411", true},
        {"till.local:80", true},
        {"TILL.LOCAL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(no Host)");
        // Every row carries the right token, so the Host alone decides the outcome.
        std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "Bearer s3cret"}};
        // A nullptr leaves the header out, while "" sends it empty; both must be refused.
        if (c.host) headers.emplace_back("host", c.host);
        const Checked checked = CheckRequest(config, Request("GET", "/v1/status", headers));
        EXPECT_EQ(checked.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.refusal.status, 421);
            EXPECT_NE(checked.refusal.body.find("421"), std::string::npos);
            const std::string* type = Find(checked.refusal.headers, "Content-Type");
            // ASSERT, because the next line dereferences the pointer. It ends the whole test, so
            // the remaining rows are not tried after such a failure.
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(*type, "application/problem+json");
        }
    }
}

TEST(CheckRequest, OriginIsOwnOrAllowed) {
    const HttpConfig config = Config("[Http]\nAllowOrigins=https://pos.example.com;http://localhost:3000\n");
    // A status of 0 means the request passes, and a null allowOrigin that no CORS headers are
    // expected. No token is configured, so nothing after the Origin check can refuse and blur the
    // result.
    struct Case {
        const char* origin;
        int status;
        const char* allowOrigin;
    } cases[] = {
        {nullptr, 0, nullptr},
        {"http://127.0.0.1:8411", 0, nullptr},  // the status page itself
        {"HTTP://127.0.0.1:8411", 0, nullptr},
        {"https://pos.example.com", 0, "https://pos.example.com"},
        {"http://localhost:3000", 0, "http://localhost:3000"},
        {"https://evil.example.com", 403, nullptr},
        {"http://pos.example.com", 403, nullptr},  // another scheme is another origin
        {"https://pos.example.com:8443", 403, nullptr},
        {"http://localhost:8411", 403, nullptr},  // not the Host this request came to
        {"null", 403, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(no Origin)");
        std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:8411"}};
        if (c.origin) headers.emplace_back("origin", c.origin);
        const Checked checked = CheckRequest(config, Request("POST", "/v1/batches", headers));
        EXPECT_EQ(checked.ok, c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(checked.refusal.status, c.status);
            EXPECT_FALSE(AnyCorsHeader(checked.refusal.headers));
            EXPECT_TRUE(checked.cors.empty());
            continue;
        }
        // A page of the service's own origin needs no permission from CORS, and a request without
        // an Origin has no page to give it to, so both get no such headers.
        if (!c.allowOrigin) {
            EXPECT_TRUE(checked.cors.empty());
            continue;
        }
        const std::string* allow = Find(checked.cors, "Access-Control-Allow-Origin");
        ASSERT_NE(allow, nullptr);
        EXPECT_EQ(*allow, c.allowOrigin);
        // The allow header names the one origin that asked. Without Vary a cache could hand that
        // answer to a page of another allowed origin, whose browser would then reject it.
        const std::string* vary = Find(checked.cors, "Vary");
        ASSERT_NE(vary, nullptr);
        EXPECT_EQ(*vary, "Origin");
    }
}

TEST(CheckRequest, PreflightFromAnAllowedOriginIsAnsweredBeforeTheToken) {
    // A browser's preflight never carries the token.
    const HttpConfig config = Config("[Http]\nToken=s3cret\nAllowOrigins=https://pos.example.com\n");
    // Sends what a browser sends before the real POST: the method and headers it intends to use,
    // and no authorization header, although this config demands a token.
    const auto preflight = [&](const char* origin) {
        return CheckRequest(config, Request("OPTIONS", "/v1/batches",
                                            {{"host", "localhost:8411"},
                                             {"origin", origin},
                                             {"access-control-request-method", "POST"},
                                             {"access-control-request-headers", "authorization,idempotency-key"}}));
    };
    const Checked allowed = preflight("https://pos.example.com");
    // ok is false even though the preflight is granted. It means only that the request goes no
    // further: refusal then holds the finished answer, be it a 204 or an error, so a caller must
    // not take every refusal for a failure.
    ASSERT_FALSE(allowed.ok);
    EXPECT_EQ(allowed.refusal.status, 204);
    EXPECT_EQ(allowed.refusal.body, "");
    const std::pair<const char*, const char*> expected[] = {
        {"Access-Control-Allow-Origin", "https://pos.example.com"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key"},
        {"Access-Control-Max-Age", "600"},
        {"Access-Control-Expose-Headers", "Location, Retry-After"},
    };
    for (const auto& [name, value] : expected) {
        const std::string* header = Find(allowed.refusal.headers, name);
        ASSERT_NE(header, nullptr) << name;
        EXPECT_EQ(*header, value);
    }
    // Without any Access-Control header the browser doesn't send the POST that was to follow.
    const Checked foreign = preflight("https://evil.example.com");
    ASSERT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.refusal.status, 403);
    EXPECT_FALSE(AnyCorsHeader(foreign.refusal.headers));
}

TEST(CheckRequest, TokenOnEverythingButThePage) {
    // These three are referred to by pointer in the rows below, so they have to live as long as
    // the rows do. An empty ini gives the built-in settings, which ask for no token.
    const HttpConfig clear = Config("[Http]\nToken=s3cret\n");
    const HttpConfig hashed = Config("[Http]\nToken=sha256:" + Sha256Hex("s3cret") + "\n");
    const HttpConfig none = Config("");
    // Held in a variable of its own because a row keeps its c_str(), which would dangle with a
    // temporary. Whoever can read the hash in the ini must not get in with it; the received token
    // therefore has to be hashed before it is compared.
    const std::string hashAsToken = "Bearer " + Sha256Hex("s3cret");
    // The scheme may be in any case and spaces around the token are dropped, but there must be a
    // space between the two. Near misses one character shorter and longer are refused. The
    // exception for the page covers exactly GET on /: POST and HEAD on the same path need the
    // token, and so does /index.html.
    struct Case {
        const HttpConfig* config;
        std::string method, path;
        const char* authorization;
        bool ok;
    } cases[] = {
        {&none, "POST", "/v1/batches", nullptr, true},
        {&none, "GET", "/v1/status", "Bearer anything", true},
        {&clear, "POST", "/v1/batches", nullptr, false},
        {&clear, "POST", "/v1/batches", "Bearer wrong", false},
        {&clear, "POST", "/v1/batches", "Bearer s3cre", false},
        {&clear, "POST", "/v1/batches", "Bearer s3cret2", false},
        {&clear, "POST", "/v1/batches", "Bearer", false},
        {&clear, "POST", "/v1/batches", "Bearers3cret", false},
        {&clear, "POST", "/v1/batches", "Basic czNjcmV0", false},
        {&clear, "POST", "/v1/batches", "s3cret", false},
        {&clear, "POST", "/v1/batches", "Bearer s3cret", true},
        {&clear, "POST", "/v1/batches", "bearer   s3cret ", true},
        {&hashed, "GET", "/v1/batches/sale-1", "Bearer s3cret", true},
        {&hashed, "GET", "/v1/batches/sale-1", hashAsToken.c_str(), false},  // the hash is no token
        {&clear, "GET", "/", nullptr, true},                                 // the page holds no data
        {&clear, "GET", "/v1/status", nullptr, false},
        {&clear, "POST", "/", nullptr, false},
        {&clear, "HEAD", "/", nullptr, false},
        {&clear, "GET", "/index.html", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + (c.authorization ? c.authorization : "(none)"));
        std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:8411"}};
        if (c.authorization) headers.emplace_back("authorization", c.authorization);
        const Checked checked = CheckRequest(*c.config, Request(c.method, c.path, headers));
        EXPECT_EQ(checked.ok, c.ok);
        if (c.ok) continue;
        EXPECT_EQ(checked.refusal.status, 401);
        const std::string* challenge = Find(checked.refusal.headers, "WWW-Authenticate");
        ASSERT_NE(challenge, nullptr);
        EXPECT_EQ(*challenge, "Bearer");
        // Searches for the stem that the right token and its near misses share, so an answer that
        // echoes "s3cre" or "s3cret2" is caught as well.
        EXPECT_EQ(checked.refusal.body.find("s3cre"), std::string::npos) << "no token in an answer";
    }
}

TEST(CheckRequest, ChecksComeInTheirOrder) {
    // Host before Origin before token; an allowed page sees its 401.
    const HttpConfig config = Config("[Http]\nToken=s3cret\nAllowOrigins=https://pos.example.com\n");
    // No row sends a token, and each gets one check further than the row before. The first would
    // fail all three and must show 421, the second the last two and shows 403. The third fails
    // only the token: its 401 carries the CORS headers, without which the page's script could not
    // read the status.
    struct Case {
        std::string host, origin;
        int status;
        bool cors;
    } cases[] = {
        {"evil.example.com", "https://evil.example.com", 421, false},
        {"localhost", "https://evil.example.com", 403, false},
        {"localhost", "https://pos.example.com", 401, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin);
        const Checked checked =
            CheckRequest(config, Request("POST", "/v1/batches", {{"host", c.host}, {"origin", c.origin}}));
        ASSERT_FALSE(checked.ok);
        EXPECT_EQ(checked.refusal.status, c.status);
        EXPECT_EQ(Find(checked.refusal.headers, "Access-Control-Allow-Origin") != nullptr, c.cors);
    }
}

// ---- the parts of a batch request ------------------------------------------------

TEST(ReadIdempotencyKey, QuotedOrBareVisibleAscii) {
    // Blanks around the value and one pair of quotes are taken off, then each character must be
    // visible ASCII other than a quote or a backslash. There are no escapes, so a backslash is
    // refused inside quotes too. A lone or unmatched quote is an error and not part of the key.
    struct Case {
        const char* header;
        bool ok;
        std::string key;
    } cases[] = {
        {"\"sale-1001\"", true, "sale-1001"},
        {"sale-1001", true, "sale-1001"},
        {" sale-1001\t", true, "sale-1001"},
        {"../x", true, "../x"},  // a key like any other: never a file name
        {"%2F..%2F", true, "%2F..%2F"},
        {"a!#$%&'()*+,-./:;<=>?@[]^_`{|}~z", true, "a!#$%&'()*+,-./:;<=>?@[]^_`{|}~z"},
        {nullptr, false, ""},
        {"", false, ""},
        {"\"\"", false, ""},
        {"\"", false, ""},
        {"\"sale-1001", false, ""},
        {"sale 1001", false, ""},
        {"\"sale 1001\"", false, ""},
        {"sale\"1001", false, ""},
        {"sale\\1001", false, ""},
        {"\"sale\\\"1001\"", false, ""},
        {"sale\x01", false, ""},
        {"sale\x7f", false, ""},
        {"caf\xc3\xa9", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(no header)");
        // The function takes a pointer so that a missing header differs from an empty one; this
        // string only gives the pointer something to refer to.
        const std::string header = c.header ? c.header : "";
        std::string key = "unchanged", why;
        EXPECT_EQ(ReadIdempotencyKey(c.header ? &header : nullptr, key, why), c.ok) << why;
        // A refusal must leave the caller's key as it was, and why is filled exactly when the key
        // is refused.
        EXPECT_EQ(key, c.ok ? c.key : "unchanged");
        EXPECT_EQ(why.empty(), c.ok);
    }
    // 1..128 characters, quotes not counted.
    for (const size_t length : {size_t{1}, size_t{128}, size_t{129}}) {
        // With 128 characters the quoted form is 130 long and still passes; with 129 both forms
        // are refused.
        const std::string bare(length, 'k'), quoted = "\"" + bare + "\"";
        std::string key, why;
        EXPECT_EQ(ReadIdempotencyKey(&bare, key, why), length <= 128) << length;
        EXPECT_EQ(ReadIdempotencyKey(&quoted, key, why), length <= 128) << length;
    }
}

TEST(ReadBatchBody, TextAndJsonGiveCrLfLines) {
    // A status of 0 stands for a body that is accepted. Each line comes out ending in CR LF, the
    // last one even if it came without an end, and empty lines stay. Bytes of a plain text pass
    // through unchanged, as 0xB9 does, whereas JSON has to be valid UTF-8. Other members next to
    // "lines" are ignored.
    struct Case {
        std::string type, body;
        int status;
        std::string text;
    } cases[] = {
        {"text/plain", "S,1\nT,2", 0, "S,1\r\nT,2\r\n"},
        {"text/plain", "S,1\r\nT,2\r\n", 0, "S,1\r\nT,2\r\n"},
        {"text/plain", "S,1\rT,2\n", 0, "S,1\r\nT,2\r\n"},  // a lone CR ends a line in a command file too
        {"text/plain; charset=windows-1250", "S,\xb9\n", 0, "S,\xb9\r\n"},
        {"Text/Plain;charset=\"utf-8\"", "S,1\n\n; sale\n", 0, "S,1\r\n\r\n; sale\r\n"},
        {"application/json", R"({"lines":["S,1","T,2"]})", 0, "S,1\r\nT,2\r\n"},
        {"application/json; charset=utf-8", R"({"lines":["S,1","","caf\u00e9"],"note":1})", 0,
         "S,1\r\n\r\ncaf\xc3\xa9\r\n"},
        // No command line at all.
        {"text/plain", "", 400, ""},
        {"text/plain", "\n \r\n\t\n", 400, ""},
        {"application/json", R"({"lines":[]})", 400, ""},
        {"application/json", R"({"lines":[""," "]})", 400, ""},
        // The driver ends a text at a 0 byte; a line holds one command.
        {"text/plain", std::string("S,1\n\0T,2\n", 9), 400, ""},
        {"application/json", R"({"lines":["S,1\r"]})", 400, ""},
        {"application/json", R"({"lines":["S,1\nT,2"]})", 400, ""},
        {"application/json", R"({"lines":["S,1\u0000"]})", 400, ""},
        // Not the JSON asked for.
        {"application/json", "", 400, ""},
        {"application/json", "S,1", 400, ""},
        {"application/json", R"({"lines":["S,1"])", 400, ""},
        {"application/json", R"({"lines":["S,1"]} x)", 400, ""},
        {"application/json", R"(["S,1"])", 400, ""},
        {"application/json", R"({"lines":"S,1"})", 400, ""},
        {"application/json", R"({"lines":["S,1",2]})", 400, ""},
        {"application/json", R"({"line":["S,1"]})", 400, ""},
        {"application/json", "{\"lines\":[\"S,\xff\"]}", 400, ""},  // not UTF-8
        // Other types, among them what a cross-site form sends.
        {"application/x-www-form-urlencoded", "lines=S,1", 415, ""},
        {"multipart/form-data; boundary=x", "S,1", 415, ""},
        {"text/html", "S,1", 415, ""},
        {"", "S,1", 415, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.body);
        HttpRequest request = Request("POST", "/v1/batches", {});
        // An empty type means that the header is missing, which is refused with 415 just like a
        // wrong one.
        if (!c.type.empty()) request.headers.emplace_back("content-type", c.type);
        request.body = c.body;
        std::string text = "unchanged", why;
        int status = 0;
        EXPECT_EQ(ReadBatchBody(request, text, status, why), c.status == 0) << why;
        if (c.status == 0) {
            EXPECT_EQ(text, c.text);
            continue;
        }
        EXPECT_EQ(status, c.status);
        // On a refusal only status and why are written; the text stays as the caller had it.
        EXPECT_EQ(text, "unchanged");
        EXPECT_FALSE(why.empty());
    }
}

TEST(ReadBatchBody, TheSameLinesAreTheSameBytesWhateverTheForm) {
    // A repeated key compares bodies by these bytes.
    const std::string forms[][2] = {
        {"text/plain", "S,1,______\nT,2\n\n"},
        {"text/plain", "S,1,______\r\nT,2\r\n\r\n"},
        {"text/plain", "S,1,______\nT,2\r\n\r"},
        {"application/json", R"({"lines": ["S,1,______", "T,2", ""]})"},
    };
    std::string first;
    for (const auto& [type, body] : forms) {
        HttpRequest request = Request("POST", "/v1/batches", {{"content-type", type}});
        request.body = body;
        std::string text, why;
        int status = 0;
        ASSERT_TRUE(ReadBatchBody(request, text, status, why)) << why;
        // The first form's result becomes the measure for the others. An empty string can mark
        // "not set yet" because a body without a command is refused and so cannot succeed with an
        // empty text.
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << body;
    }
    // Pins the bytes themselves, so the test also fails when all the forms agree on something
    // wrong.
    EXPECT_EQ(first, "S,1,______\r\nT,2\r\n\r\n");
}

TEST(ReadWaitSeconds, ZeroToSixtyDefaultTen) {
    // Only plain digits count, after percent-decoding: %33%30 is "30", and 007 is 7. A sign, a
    // blank or an exponent is refused, and so is a number too big for an int, which must not wrap
    // into the range. The default applies only when there is no wait at all; a bare wait, an empty
    // one or a second one is an error.
    struct Case {
        std::string query;
        bool ok;
        int seconds;
    } cases[] = {
        {"", true, 10},
        {"wait=0", true, 0},
        {"wait=60", true, 60},
        {"wait=007", true, 7},
        {"wait=%33%30", true, 30},
        {"x=1&wait=5&y", true, 5},
        {"waiting=5", true, 10},
        {"wait=61", false, 0},
        {"wait=-1", false, 0},
        {"wait=+5", false, 0},
        {"wait= 5", false, 0},
        {"wait=1e1", false, 0},
        {"wait=abc", false, 0},
        {"wait=", false, 0},
        {"wait", false, 0},
        {"wait=99999999999999999999", false, 0},
        {"wait=%3", false, 0},
        {"wait=5&wait=6", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // No valid answer is -7, so the value shows whether a refused query left the variable
        // alone.
        int seconds = -7;
        std::string why;
        EXPECT_EQ(ReadWaitSeconds(c.query, seconds, why), c.ok) << why;
        EXPECT_EQ(seconds, c.ok ? c.seconds : -7);
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(PercentEncoding, KeysSurviveTheRoundTrip) {
    // Letters, digits and - . _ ~ stay as they are, and every other byte becomes % with two
    // upper-case digits. The slash in ../x turns into %2F, which keeps a key within one segment of
    // a path.
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"sale-1001", "sale-1001"},   {"A.b_c~9", "A.b_c~9"},       {"../x", "..%2Fx"},
        {"a b?#%", "a%20b%3F%23%25"}, {"caf\xc3\xa9", "caf%C3%A9"}, {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PercentEncode(c.text), c.encoded);
        std::string decoded;
        ASSERT_TRUE(PercentDecode(c.encoded, decoded)) << c.encoded;
        EXPECT_EQ(decoded, c.text);
    }
    // Decoding is more lenient than encoding and takes lower-case digits too. A plus stays a plus,
    // as the rule that turns it into a space belongs to form data.
    struct Decode {
        std::string text;
        bool ok;
        std::string out;
    } decodes[] = {
        {"%2f%2F", true, "//"}, {"a+b", true, "a+b"}, {"", true, ""},      {"%", false, ""},
        {"%4", false, ""},      {"%zz", false, ""},   {"a%g1", false, ""},
    };
    for (const Decode& d : decodes) {
        std::string out = "unchanged";
        EXPECT_EQ(PercentDecode(d.text, out), d.ok) << d.text;
        // a%g1 starts with a good character and fails later; the output must still be untouched,
        // so a result has to be built aside and handed over only at the end.
        EXPECT_EQ(out, d.ok ? d.out : "unchanged") << d.text;
    }
}
