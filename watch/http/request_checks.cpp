/*
 * Decides whether an HTTP request may go on to a route, and turns the header, body and query of a
 * batch request into plain values. The gate looks at the host, then the origin, then the token,
 * and stops at the first that fails, handing back a complete answer. The readers are independent
 * of it and of each other: each returns false with a reason, and writes its result only once the
 * whole input has passed, so a caller's value is untouched after a failure. Nothing is remembered
 * between calls; the configuration and request are only read.
 */
#include "request_checks.h"

#include <nlohmann/json.hpp>

#include "command_lines.h"
#include "sha256.h"
#include "text_helpers.h"

namespace tillwire::http {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Changes A to Z only, whatever the locale, so other bytes of a header value come through
// unaltered.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && Blank(text[begin])) ++begin;
    while (end > begin && Blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Takes the headers by value so that CheckRequest can hand over the CORS headers, which must stand
// on a 401 too; the content type is added after them.
HttpResponse Problem(int status, const std::string& detail, Headers headers = {}) {
    HttpResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.headers.emplace_back("Content-Type", "application/problem+json");
    response.body = ProblemJson(status, detail);
    return response;
}

// "Host: Till.Local:8411", "[::1]:8411", "localhost": the name without its
// port and brackets, lower-case.
std::string HostName(const std::string& value) {
    std::string host = Lower(Trimmed(value));
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        // An address without its closing bracket is returned whole, bracket included, so it does
        // not turn into a valid name. With the bracket, "[::1]:8411" has close at 4 and gives the
        // three characters "::1".
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    const size_t colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// Expects a host already reduced by HostName. Ports play no part: "till.local:9999" is judged as
// "till.local". The configured names go through HostName as well, so an entry may be written with
// a port or in capitals and still match.
bool NamesThisService(const HttpConfig& config, const std::string& host) {
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == config.listenHost) return true;
    for (const std::string& name : config.hosts) {
        if (HostName(name) == host) return true;
    }
    return false;
}

std::string OriginOf(const std::string& value) {
    std::string origin = Lower(Trimmed(value));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

// Hashes what the caller sent and compares digests, so the configuration needs to hold only the
// token's hash. Call it only when tokenHash is set; CheckRequest tests that first.
bool TokenPresented(const HttpConfig& config, const HttpRequest& request) {
    const std::string* authorization = request.Header("authorization");
    if (!authorization) return false;
    const std::string value = Trimmed(*authorization);
    // The scheme's name in any letter case, then blanks, then the token.
    if (value.size() < 7 || Lower(value.substr(0, 6)) != "bearer" || !Blank(value[6])) return false;
    const std::string presented = Trimmed(value.substr(7));
    return !presented.empty() && SameSecret(Sha256Hex(presented), config.tokenHash);
}

// The range leaves out the space (0x20), DEL (0x7F) and every byte from 0x80 up, whether char is
// signed or not: such a byte is either negative or above 0x7E.
bool VisibleKeyCharacter(char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\'; }

// A text body: each line end (CR LF, LF or a lone CR, as the driver reads a
// command file) becomes CR LF, and the last line gets one too.
std::string TextLines(const std::string& body, bool& anyLine) {
    std::string text;
    // The sixteenth is an estimate of the CRs to be added, and the 2 covers a last line without an
    // end; a body of many short lines merely makes the string grow.
    text.reserve(body.size() + body.size() / 16 + 2);
    LineCursor cursor(body);
    std::string_view line;
    anyLine = false;
    while (cursor.Next(line)) {
        text.append(line.data(), line.size());
        text += "\r\n";
        anyLine = anyLine || Trimmed(std::string(line)).size() > 0;
    }
    return text;
}

// Appends to text as it goes, so after a failure text may hold the lines before the bad one.
// ReadBatchBody passes a local string and drops it in that case.
bool JsonLines(const std::string& body, std::string& text, bool& anyLine, std::string& why) {
    // The false turns exceptions off: a syntax error yields a discarded value, tested next,
    // instead of a throw.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        why = "the body is not JSON";
        return false;
    }
    const auto lines = document.is_object() ? document.find("lines") : document.end();
    if (!document.is_object() || lines == document.end() || !lines->is_array()) {
        why = "the JSON body has no \"lines\" array: send {\"lines\": [\"...\", ...]}";
        return false;
    }
    anyLine = false;
    for (size_t i = 0; i < lines->size(); ++i) {
        const nlohmann::json& line = (*lines)[i];
        if (!line.is_string()) {
            why = "line " + std::to_string(i + 1) + " of \"lines\" is not a string";
            return false;
        }
        const std::string& value = line.get_ref<const std::string&>();
        // The length 3 is needed: without it the string would end at the 0 byte and that byte
        // would not be searched for. A line end inside a string would make two commands of one
        // array element.
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            why = "line " + std::to_string(i + 1) + " of \"lines\" holds a CR, LF or 0 byte: one command a string";
            return false;
        }
        text += value;
        text += "\r\n";
        anyLine = anyLine || !Trimmed(value).empty();
    }
    return true;
}

}  // namespace

// The order matters: the origin test compares against the Host header, so that has to be known to
// name this service first. A false ok does not always mean an error, since a preflight leaves here
// with its 204 in refusal.
Checked CheckRequest(const HttpConfig& config, const HttpRequest& request) {
    Checked checked;
    const std::string* host = request.Header("host");
    if (!host || Trimmed(*host).empty()) {
        checked.refusal = Problem(421, "the request has no Host header");
        return checked;
    }
    if (!NamesThisService(config, HostName(*host))) {
        checked.refusal = Problem(421, "this service does not answer for the host " + Trimmed(*host) +
                                           " (Hosts= in [Http] lists more names)");
        return checked;
    }

    const std::string* origin = request.Header("origin");
    const bool preflight = origin && request.method == "OPTIONS";
    if (origin) {
        const std::string sent = OriginOf(*origin);
        const bool own = sent == "http://" + Lower(Trimmed(*host));
        bool allowed = false;
        for (const std::string& o : config.allowOrigins) allowed = allowed || o == sent;
        if (!own && !allowed) {
            checked.refusal = Problem(403, "the origin " + Trimmed(*origin) +
                                               " may not call this service (AllowOrigins= in [Http] lists those that "
                                               "may)");
            return checked;
        }
        if (!own) {
            // The origin goes back as the browser sent it, not in the lower-case form used for
            // comparing, because the browser matches it against its own spelling. Vary keeps a
            // cache from giving one origin's answer to another.
            checked.cors = {{"Access-Control-Allow-Origin", Trimmed(*origin)},
                            {"Vary", "Origin"},
                            // A page reads these of an answer only when they are named.
                            {"Access-Control-Expose-Headers", "Location, Retry-After"}};
        }
    }
    if (preflight) {
        // A browser asks before a request with a token or JSON; the question
        // itself never carries the token.
        checked.refusal.status = 204;
        checked.refusal.headers = checked.cors;
        checked.refusal.headers.insert(
            checked.refusal.headers.end(),
            {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key"},
             {"Access-Control-Max-Age", "600"}});
        if (checked.cors.empty())
            checked.refusal.headers.emplace_back("Access-Control-Expose-Headers", "Location, Retry-After");
        return checked;
    }

    // The path is compared as sent and without its query, so "/?wait=5" is still the page, while
    // any other path or method needs the token.
    const bool page = request.method == "GET" && request.path == "/";
    if (!config.tokenHash.empty() && !page && !TokenPresented(config, request)) {
        // The CORS headers go along so that a page of an allowed origin can read the 401 and its
        // detail.
        Headers headers = checked.cors;
        headers.emplace_back("WWW-Authenticate", "Bearer");
        checked.refusal =
            Problem(401,
                    request.Header("authorization") ? "the token is not this service's token"
                                                    : "this service needs its token: Authorization: Bearer <token>",
                    std::move(headers));
        return checked;
    }
    checked.ok = true;
    return checked;
}

bool ReadIdempotencyKey(const std::string* header, std::string& key, std::string& why) {
    if (!header) {
        why = "no Idempotency-Key header: a batch is printed only under a key of its own";
        return false;
    }
    std::string value = Trimmed(*header);
    // Quotes are taken off before the length is measured, so 128 characters within quotes pass,
    // and "abc" with or without quotes is the same key. A lone quote is too short to be a pair and
    // fails the character test below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > kLongestKey) {
        why = "the Idempotency-Key must have 1 to 128 characters";
        return false;
    }
    for (const char c : value) {
        if (!VisibleKeyCharacter(c)) {
            why = "the Idempotency-Key may hold only visible ASCII characters other than '\"' and '\\'";
            return false;
        }
    }
    key = value;
    return true;
}

bool ReadBatchBody(const HttpRequest& request, std::string& commandText, int& status, std::string& why) {
    const std::string* type = request.Header("content-type");
    // Without a ';' find gives npos and substr keeps the whole value; "Text/Plain; charset=utf-8"
    // becomes "text/plain".
    const std::string mediaType = type ? Lower(Trimmed(type->substr(0, type->find(';')))) : std::string();
    std::string text;
    bool anyLine = false;
    if (mediaType == "text/plain") {
        if (request.body.find('\0') != std::string::npos) {
            status = 400;
            why = "the body holds a 0 byte: command lines are text";
            return false;
        }
        text = TextLines(request.body, anyLine);
    } else if (mediaType == "application/json") {
        if (!JsonLines(request.body, text, anyLine, why)) {
            status = 400;
            return false;
        }
    } else {
        status = 415;
        why = (type ? "the Content-Type " + Trimmed(*type) + " is not taken" : std::string("no Content-Type")) +
              ": send text/plain or application/json";
        return false;
    }
    // Lines holding only spaces or tabs do not count, so an empty body, "\n \n" and {"lines": []}
    // all end here.
    if (!anyLine) {
        status = 400;
        why = "no command lines";
        return false;
    }
    commandText = std::move(text);
    return true;
}

bool ReadWaitSeconds(const std::string& query, int& seconds, std::string& why) {
    bool found = false;
    int value = kDefaultWaitSeconds;
    size_t start = 0;
    // Uses <= so that an empty query, or an empty piece after a final '&', takes one harmless
    // turn; start then moves past the size and the loop ends.
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string parameter = query.substr(start, end - start);
        start = end + 1;
        const size_t equals = parameter.find('=');
        // Names are compared undecoded and other parameters are passed over. A bare "wait" has no
        // '=', so substr keeps it whole: it matches here and is refused below.
        if (parameter.substr(0, equals) != "wait") continue;
        std::string text;
        // The order protects std::stoi: by then the text is 1 to 9 digits, at most 999999999,
        // which fits an int and cannot throw. A second wait is refused even if it repeats the
        // first value.
        if (found || equals == std::string::npos || !PercentDecode(parameter.substr(equals + 1), text) ||
            text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) > kLongestWaitSeconds) {
            why = "wait is a number of seconds from 0 to 60, given once";
            return false;
        }
        found = true;
        value = std::stoi(text);
    }
    seconds = value;
    return true;
}

std::string PercentEncode(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            // Through unsigned char, since a negative char would give a negative index into
            // kDigits. The byte 0xC3 gives 12 and 3, hence "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    return out;
}

bool PercentDecode(const std::string& text, std::string& out) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie within the text: in "%4" i + 2 is 2, not below the size 2, so high
        // is -1 and decoding fails. A '+' is an ordinary character here and stays a '+'.
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) return false;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    out = std::move(decoded);
    return true;
}

}  // namespace tillwire::http
