#pragma once
// The forms of the [Http] values that both the watcher and the review of
// the configuration read: the Listen address and a token written as its
// hash. Header-only, so that the driver's review reads them exactly as the
// watcher does without linking the watcher's HTTP code.
#include <cstdint>
#include <optional>
#include <string>

namespace tillwire::http_forms {

struct ListenAddress {
    std::string host;       // lower-case, without brackets: "127.0.0.1", "localhost", "::1", "0.0.0.0"
    int port = 0;           // 0: any free port
    bool loopback = false;  // 127.0.0.0/8, ::1, localhost: this computer only
};

namespace detail {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool Digit(char c) { return c >= '0' && c <= '9'; }
inline bool HexDigit(char c) { return Digit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// 1..digits decimal digits, at most high.
inline std::optional<uint32_t> Decimal(const std::string& text, size_t digits, uint32_t high) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    uint32_t n = 0;
    for (const char c : text) {
        if (!Digit(c)) return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    return n <= high ? std::optional<uint32_t>(n) : std::nullopt;
}

// A dotted quad "a.b.c.d"; its first number, or nothing.
inline std::optional<uint32_t> Ipv4FirstNumber(const std::string& text) {
    std::optional<uint32_t> first;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.', start);
        if ((part < 3) == (dot == std::string::npos)) return std::nullopt;
        const auto n = Decimal(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 3, 255);
        if (!n) return std::nullopt;
        if (part == 0) first = n;
        start = dot + 1;
    }
    return first;
}

// Whether text is an IPv6 address in hexadecimal groups ("::1", "fe80::2",
// "0:0:0:0:0:0:0:1"; the dotted tail of a mapped IPv4 address is not taken);
// loopback tells whether it is ::1.
inline bool Ipv6(const std::string& text, bool& loopback) {
    uint32_t groups[8] = {};
    int count = 0, gap = -1;
    size_t i = 0;
    if (text.compare(0, 2, "::") == 0) {
        gap = 0;
        i = 2;
    }
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && HexDigit(text[end])) ++end;
        if (end == i || end - i > 4 || count == 8) return false;
        groups[count++] = static_cast<uint32_t>(std::stoul(text.substr(i, end - i), nullptr, 16));
        if (end == text.size()) break;
        if (text[end] != ':') return false;
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (gap >= 0) return false;
            gap = count;
            i = end + 2;
        } else {
            i = end + 1;
            if (i == text.size()) return false;  // a single ':' at the end
        }
    }
    if (gap < 0 ? count != 8 : count > 7) return false;
    // Spread the groups after the "::" to the end.
    uint32_t full[8] = {};
    for (int g = 0; g < count; ++g) full[gap < 0 || g < gap ? g : 8 - (count - g)] = groups[g];
    loopback = true;
    for (int g = 0; g < 8; ++g) loopback = loopback && full[g] == (g == 7 ? 1u : 0u);
    return true;
}

// A host name: letters, digits, '-' and '.', no empty label.
inline bool HostName(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = Lower(text[i]);
        const bool letter = (c >= 'a' && c <= 'z') || Digit(c) || c == '-';
        if (!letter && !(c == '.' && text[i + 1] != '.')) return false;
    }
    return true;
}

}  // namespace detail

// "127.0.0.1:8411", "localhost:8411", "[::1]:8411", "0.0.0.0:8411",
// "192.168.1.5:8411", "till.local:8411": a host and a port 0..65535. Nothing
// for any other text (no port, an IPv6 address without its brackets, a
// number that is no IPv4 address such as "127.1").
inline std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
    std::string host, port;
    bool bracketed = false;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || text.compare(close, 2, "]:") != 0) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        bracketed = true;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    ListenAddress address;
    for (char& c : host) c = detail::Lower(c);
    const auto portNumber = detail::Decimal(port, 5, 65535);
    if (!portNumber || host.empty()) return std::nullopt;
    address.host = host;
    address.port = static_cast<int>(*portNumber);
    if (bracketed) {
        if (!detail::Ipv6(host, address.loopback)) return std::nullopt;
        return address;
    }
    const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric) {
        const auto first = detail::Ipv4FirstNumber(host);
        if (!first) return std::nullopt;
        address.loopback = *first == 127;
        return address;
    }
    if (!detail::HostName(host)) return std::nullopt;
    address.loopback = host == "localhost";
    return address;
}

// A token may be written as "sha256:" (any letter case) and the SHA-256 of
// the token in hexadecimal.
constexpr size_t kTokenHashDigits = 64;
inline bool IsHashedTokenForm(const std::string& value) {
    static const char kPrefix[] = "sha256:";
    if (value.size() < sizeof kPrefix - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kPrefix; ++i)
        if (detail::Lower(value[i]) != kPrefix[i]) return false;
    return true;
}
// The hash of a hashed token in lower case, or nothing when it is not 64
// hexadecimal digits.
inline std::optional<std::string> TokenHashOf(const std::string& value) {
    if (!IsHashedTokenForm(value)) return std::nullopt;
    std::string hex = value.substr(7);
    if (hex.size() != kTokenHashDigits) return std::nullopt;
    for (char& c : hex) {
        if (!detail::HexDigit(c)) return std::nullopt;
        c = detail::Lower(c);
    }
    return hex;
}

}  // namespace tillwire::http_forms
