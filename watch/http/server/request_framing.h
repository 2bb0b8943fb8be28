#pragma once
// Where a request's body ends, judged from its raw headers before a byte of
// the body is read. Two readings of one request (a proxy's and ours, or two
// Content-Length values) would let a body carry a second, hidden request:
// such a request is answered 400 and its connection closed, never handled.
// Without a socket, so that the fuzz target and the unit tests drive it.
#include <string>
#include <utility>
#include <vector>

namespace tillwire::http {

// The headers as the client sent them: names as written, values as the
// library gives them (leading blanks dropped).
using RawHeaders = std::vector<std::pair<std::string, std::string>>;

// The most header lines the library keeps; a request with as many may have
// had more that it dropped unseen (a Content-Length among them).
constexpr int kMostHeaderLines = 64;

// Empty when the framing is unambiguous: at most one Content-Length holding
// only digits; Transfer-Encoding only as exactly "chunked" on HTTP/1.1 and
// never beside a Content-Length; exactly one Host whose port, when given,
// is a number up to 65535. Otherwise why, in words for the client.
// httpVersion is the request line's ("1.1", "1.0").
std::string FramingFault(const RawHeaders& headers, const std::string& httpVersion);

}  // namespace tillwire::http
