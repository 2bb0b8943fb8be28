#pragma once
// What every request to the watcher passes before it reaches a route, and
// the readers of the parts of a batch request, all without a socket.
#include <string>
#include <utility>
#include <vector>

#include "http_config.h"
#include "server/http_server.h"

namespace tillwire::http {

// Host, Origin and token, in that order:
// - the Host header names this service (stops DNS rebinding): else 421;
// - an Origin, when sent, is the service's own or an allowed one: else 403,
//   with no CORS headers, so a foreign page learns nothing;
// - with a token set, "Authorization: Bearer <token>" on everything but
//   "GET /" (the page itself holds no data): else 401.
// ok=false: `refusal` is the whole answer (a problem, or the 204 answer to
// an allowed preflight OPTIONS). ok=true: `cors` holds the headers every
// answer to this request must carry (empty for a same-origin or origin-less
// request).
struct Checked {
    bool ok = false;
    HttpResponse refusal;
    std::vector<std::pair<std::string, std::string>> cors;
};
Checked CheckRequest(const HttpConfig& config, const HttpRequest& request);

// The Idempotency-Key header: a quoted string or a bare token, 1..128
// visible ASCII characters except '"' and '\'. False with why when missing
// or malformed (both 400).
constexpr size_t kLongestKey = 128;
bool ReadIdempotencyKey(const std::string* header, std::string& key, std::string& why);

// The body as command text with CR LF line ends: text/plain (any charset
// parameter; lines end in CR LF, LF or CR, as in a command file; the bytes
// are passed as they are) or application/json {"lines": ["...", ...]}. The
// same lines give the same bytes either way, which the comparison of a
// repeated key's body relies on. False with the status (400 or 415) and why.
bool ReadBatchBody(const HttpRequest& request, std::string& commandText, int& status, std::string& why);

// The wait query parameter: 0..60 seconds, 10 when absent.
constexpr int kDefaultWaitSeconds = 10;
constexpr int kLongestWaitSeconds = 60;
bool ReadWaitSeconds(const std::string& query, int& seconds, std::string& why);

// Every byte but letters, digits and "-._~" as %XX (for a key in Location).
std::string PercentEncode(const std::string& text);
// %XX back to bytes; false for a '%' without two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string& out);

}  // namespace tillwire::http
