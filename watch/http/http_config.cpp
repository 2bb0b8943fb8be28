/*
 * Reads the [Http] section of the configuration text into an HttpConfig, all or nothing. The
 * values are gathered in a local copy that replaces the caller's only at the end. A bad address, a
 * malformed token hash or an open address without a token stops the reading with a message, but
 * only while HTTP is on; a bad number quietly gives way to its default.
 */
#include "http_config.h"

#include "http_setting_forms.h"
#include "ini_file.h"
#include "sha256.h"
#include "text_helpers.h"

namespace tillwire::http {

namespace {

constexpr char kHttp[] = "Http";

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "a;b, c d": the items, lower-case.
std::vector<std::string> List(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    // Runs one step past the end, where a made-up ';' closes the last item. Separators in a row,
    // as in "b, c", yield no empty item.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ';';
        if (c == ';' || c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) items.push_back(Lower(item));
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

// The bounds are inclusive, and a value outside them is not clamped: MaxConnections=0 gives the
// default, not 1.
long long Number(const IniText& ini, const char* key, long long fallback, long long low, long long high) {
    const auto text = ini.Read(kHttp, key);
    if (!text) return fallback;
    const auto value = ParseWholeNumber(*text);
    return value && *value >= low && *value <= high ? *value : fallback;
}

}  // namespace

bool ReadHttpConfig(const Bytes& configurationText, HttpConfig& config, std::string& why) {
    HttpConfig c;
    // Carried over because the messages name it and the move at the end would otherwise wipe it.
    c.source = config.source;
    const std::string where = "[Http] of " + (c.source.empty() ? std::string("the configuration") : c.source);
    const IniText ini(configurationText);

    // A missing Listen keeps the struct's default, whereas an empty one overwrites it and so turns
    // HTTP off.
    if (const auto listen = ini.Read(kHttp, "Listen")) {
        c.listen = *listen;
        c.listenGiven = true;
    }
    c.on = !c.listen.empty();
    const auto address = http_forms::ParseListenAddress(c.listen);
    if (c.on && !address) {
        why = "Listen=" + c.listen + " in " + where +
              " is no address and port: write Listen=127.0.0.1:8411 (this computer only), "
              "Listen=0.0.0.0:8411 with a Token= (every network), or Listen= to turn HTTP off";
        return false;
    }
    if (address) {
        c.listenHost = address->host;
        c.listenPort = address->port;
        c.loopbackOnly = address->loopback;
    }

    const std::string token = ini.Read(kHttp, "Token").value_or("");
    if (http_forms::IsHashedTokenForm(token)) {
        const auto hash = http_forms::TokenHashOf(token);
        // A malformed hash is refused and never taken as a token in clear. With HTTP off it is
        // merely dropped, leaving no token.
        if (c.on && !hash) {
            why = "Token=sha256: in " + where +
                  " needs the 64 hexadecimal digits of the token's SHA-256 after it: write the line "
                  "tillwire-watch --hash-token prints";
            return false;
        }
        c.tokenHash = hash.value_or("");
    } else if (!token.empty()) {
        // Both ways of writing a token end up as tokenHash, so later code handles a single form.
        c.tokenHash = Sha256Hex(token);
        c.tokenInClear = true;
    }
    if (c.on && !c.loopbackOnly && c.tokenHash.empty()) {
        why = "HTTP listens on " + c.listen + ", which other computers can reach, but has no Token=; set Token= in " +
              where + " (see tillwire-watch --hash-token) or listen on 127.0.0.1";
        return false;
    }

    c.allowOrigins = List(ini.Read(kHttp, "AllowOrigins").value_or(""));
    // Browsers send an Origin without a trailing slash, so an entry written with one would never
    // match.
    for (std::string& origin : c.allowOrigins) {
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
    }
    c.hosts = List(ini.Read(kHttp, "Hosts").value_or(""));
    c.limits.maxBodyBytes = static_cast<size_t>(Number(
        ini, "MaxBodyBytes", static_cast<long long>(c.limits.maxBodyBytes), kSmallestBodyLimit, kLargestBodyLimit));
    c.limits.maxConnections =
        static_cast<int>(Number(ini, "MaxConnections", c.limits.maxConnections, 1, kMostConnections));
    config = std::move(c);
    return true;
}

}  // namespace tillwire::http
