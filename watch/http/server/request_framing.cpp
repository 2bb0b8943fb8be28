/*
 * Judges whether a request's raw headers leave one reading of where its body ends, and gives the
 * complaint as text or an empty string. FramingFault walks the headers once, counting
 * Content-Length, Transfer-Encoding and Host, then weighs the counts and the last coding and host
 * seen. The helpers hold no state and compare plain ASCII, so the locale plays no part.
 */
#include "request_framing.h"

namespace tillwire::http {
namespace {

// lowerName must already be lower case, since only name is folded. Both must end together, so
// "hosts" is not "host".
bool SameName(const std::string& name, const char* lowerName) {
    size_t i = 0;
    for (; i < name.size() && lowerName[i] != '\0'; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerName[i]) return false;
    }
    return i == name.size() && lowerName[i] == '\0';
}

std::string WithoutBlanks(const std::string& value) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = value.size();
    while (begin < end && isBlank(value[begin])) ++begin;
    while (end > begin && isBlank(value[end - 1])) --end;
    return value.substr(begin, end - begin);
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "name", "name:8411", "[::1]:8411", "name:" (an empty port is allowed):
// false when what follows the name is not a port.
bool PortIsSound(const std::string& host) {
    size_t afterName = 0;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        afterName = close + 1;
    } else {
        // The first colon counts: a bare "::1" leaves ":1" as its port and is refused, so an IPv6
        // address needs its brackets.
        afterName = host.find(':');
        if (afterName == std::string::npos) return true;
    }
    if (afterName == host.size()) return true;
    if (host[afterName] != ':') return false;
    const std::string port = host.substr(afterName + 1);
    if (port.empty()) return true;
    // The length is checked before std::stoul, so the number cannot overflow and throw; "65536"
    // fails the last test and "000080" the second.
    return AllDigits(port) && port.size() <= 5 && std::stoul(port) <= 65535;
}

}  // namespace

std::string FramingFault(const RawHeaders& headers, const std::string& httpVersion) {
    if (headers.size() >= static_cast<size_t>(kMostHeaderLines)) {
        return "the request has " + std::to_string(headers.size()) + " or more header lines; this server reads at most " +
               std::to_string(kMostHeaderLines - 1);
    }
    int lengths = 0, codings = 0, hosts = 0;
    std::string coding, host;
    for (const auto& [name, value] : headers) {
        if (SameName(name, "content-length")) {
            ++lengths;
            // Checked for each one as it is met; an empty value, "+5" and "5, 5" are refused.
            if (!AllDigits(WithoutBlanks(value))) return "Content-Length is not one number: " + WithoutBlanks(value);
        } else if (SameName(name, "transfer-encoding")) {
            ++codings;
            coding = WithoutBlanks(value);
        } else if (SameName(name, "host")) {
            ++hosts;
            host = WithoutBlanks(value);
        }
    }
    if (lengths > 1) return "the request has more than one Content-Length";
    if (codings > 1) return "the request has more than one Transfer-Encoding";
    if (codings == 1) {
        if (lengths == 1) return "the request has both Content-Length and Transfer-Encoding";
        if (httpVersion != "1.1") return "Transfer-Encoding is HTTP/1.1's; this request is HTTP/" + httpVersion;
        // Case does not matter, but a list such as "gzip, chunked" is refused.
        if (!SameName(coding, "chunked")) return "the only transfer coding this server reads is chunked, not " + coding;
    }
    if (hosts > 1) return "the request has more than one Host";
    if (hosts == 1 && !PortIsSound(host)) return "the Host header's port is not a number: " + host;
    return "";
}

}  // namespace tillwire::http
