/*
 * Byte-string helpers for splitting, padding, trimming, replacing, letter case and number parsing,
 * all with fixed ASCII rules that no locale can change. TakeToken and ReplaceText alter the
 * caller's string; the others leave their input alone. UpperAsciiChar is the single rule for
 * letter case, and bytes above 7F pass through it unchanged.
 */
#include "text_helpers.h"

#include <algorithm>
#include <cstring>

namespace tillwire {

namespace {

// Without the cast, bytes 80..FF would be negative where char is signed and would be trimmed as
// blanks.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Never shortens: "7" to width 3 with "0" gives "007", while "1234" stays whole. Testing width <=
// 0 first keeps a negative width from turning into a huge size.
Bytes PadLeft(const Bytes& text, int width, char fill) {
    if (width <= 0 || text.size() >= static_cast<size_t>(width)) return text;
    return Bytes(static_cast<size_t>(width) - text.size(), fill) + text;
}

// Removes the token and its delimiter from text: "a,b" returns "a" and leaves "b". Without a
// delimiter the whole text is the token. Text ends up empty after both "a" and "a,", so a caller
// cannot tell a trailing delimiter from none.
Bytes TakeToken(Bytes& text, char delimiter) {
    const size_t p = text.find(delimiter);
    if (p == Bytes::npos) {
        Bytes token;
        token.swap(text);
        return token;
    }
    Bytes token = text.substr(0, p);
    text.erase(0, p + 1);
    return token;
}

void ReplaceText(Bytes& text, const Bytes& pattern, const Bytes& replacement, int flags) {
    // An empty pattern would match everywhere without moving the scan forward.
    if (text.empty() || pattern.empty()) return;
    const bool replaceAll = (flags & rfReplaceAll) != 0;
    const bool ignoreCase = (flags & rfIgnoreCase) != 0;
    // Only the needle is upper-cased ahead; same() folds the text's side as it compares.
    const Bytes needle = ignoreCase ? UpperAscii(pattern) : pattern;
    auto same = [ignoreCase](char a, char b) { return (ignoreCase ? UpperAsciiChar(a) : a) == b; };

    const size_t m = needle.size();
    const size_t end = std::min(text.find('\0'), text.size());  // text is read up to its first 0 byte
    auto matchesAt = [&](size_t i) {
        if (i + m > end) return false;
        for (size_t j = 0; j < m; ++j) {
            if (!same(text[i + j], needle[j])) return false;
        }
        return true;
    };

    // Count first, so that the one allocation is exactly the result's size:
    // a long line with few replacements must not ask for more memory than
    // the answer needs.
    size_t matches = 0;
    // Must step exactly as the building loop below does, past each whole match, so both find the
    // same ones: "aa" in "aaa" counts once.
    for (size_t i = 0; i < end;) {
        if (matchesAt(i)) {
            ++matches;
            if (!replaceAll) break;
            i += m;
        } else {
            ++i;
        }
    }
    if (matches == 0) {
        // The cut at the 0 byte applies even when nothing was replaced.
        if (end < text.size()) text.resize(end);
        return;
    }
    Bytes result;
    result.reserve(end - matches * m + matches * replacement.size());
    size_t i = 0;
    size_t done = 0;
    while (i < end && done < matches) {
        if (matchesAt(i)) {
            result.append(replacement);
            i += m;
            ++done;
        } else {
            result.push_back(text[i]);
            ++i;
        }
    }
    // The tail after the last counted match goes over unchanged, including later matches when only
    // the first is to be replaced.
    result.append(text, i, end - i);
    // A 0 byte brought in by the replacement also ends the result.
    const size_t zero = result.find('\0');
    if (zero != Bytes::npos) result.resize(zero);
    text.swap(result);
}

char UpperAsciiChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

Bytes UpperAscii(const Bytes& text) {
    Bytes out(text);
    for (char& c : out) c = UpperAsciiChar(c);
    return out;
}

Bytes TrimControls(const Bytes& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsControlOrBlank(text[begin])) ++begin;
    while (end > begin && IsControlOrBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Takes leading spaces, one sign, then decimal digits or hexadecimal after "$", "x" or "0x".
// Anything left over, even a trailing blank, gives nothing.
std::optional<int32_t> ParseWholeNumber(const Bytes& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Reached with no digits for empty text, a lone sign or a bare "0x".
    if (i >= text.size()) return std::nullopt;

    // Accumulate in 64 bits with a bound check, so no input can overflow.
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // Hexadecimal is a 32-bit pattern, so "$FFFFFFFF" is -1, whereas decimal 4294967295 passes the
    // loop but is refused below.
    if (hex) {
        uint32_t bits = static_cast<uint32_t>(value);
        if (negative) bits = 0u - bits;
        int32_t result;
        std::memcpy(&result, &bits, sizeof result);
        return result;
    }
    if (negative) {
        if (value > 2147483648ull) return std::nullopt;
        // Negated in 64 bits, because 2147483648 has no positive 32-bit form.
        return static_cast<int32_t>(-static_cast<int64_t>(value));
    }
    if (value > 2147483647ull) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace tillwire
