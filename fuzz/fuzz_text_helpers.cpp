// The text helpers against plain reference versions that follow the rules
// step by step, with no care for speed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "fuzz_check.h"
#include "text_helpers.h"

using namespace tillwire;
using fuzzing::Check;

namespace {

Bytes ReferencePadLeft(const Bytes& text, int width, char fill) {
    // The cast keeps the comparison signed: a width of -5 adds nothing, and text longer than width
    // is never cut.
    Bytes out = text;
    while (static_cast<long>(out.size()) < width) out.insert(out.begin(), fill);
    return out;
}

// ASCII letters only: 'a' (97) becomes 'A' (65), and bytes above 127 stay as they are in any
// locale.
char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Scans as described: the end of text or a 0 byte stops everything.
Bytes ReferenceReplace(const Bytes& text, const Bytes& pattern, const Bytes& replacement, int flags) {
    // An empty pattern would match everywhere without moving i and, with all set, loop forever.
    // This return also keeps bytes after a 0 byte, which the scan below drops.
    if (text.empty() || pattern.empty()) return text;
    const bool all = flags & 1, fold = flags & 2;
    // Bytes as 0..255; -1 stands for the end of text or a 0 byte.
    const auto byte = [&](char c) -> int { return static_cast<uint8_t>(fold ? Fold(c) : c); };
    // No pattern byte equals -1, so a match cannot run past the end, and a pattern holding a 0
    // byte never matches.
    const auto at = [&](size_t k) -> int { return k < text.size() && text[k] != '\0' ? byte(text[k]) : -1; };
    const auto pat = [&](size_t k) -> int { return byte(pattern[k]); };
    Bytes out;
    size_t i = 0;
    while (at(i) != -1) {
        size_t j = 0;
        while (j < pattern.size() && at(i + j) == pat(j)) ++j;
        if (j == pattern.size()) {
            out += replacement;
            // The scan resumes behind the match and never rereads the replacement: replacing all
            // "aa" by "b" turns "aaa" into "ba".
            i += pattern.size();
            if (!all) {
                while (at(i) != -1) out += text[i++];
                break;
            }
        } else {
            out += text[i++];
        }
    }
    // The copied text holds no 0 byte, but replacement may; the result ends at the first one.
    return out.substr(0, out.find('\0'));
}

std::optional<int32_t> ReferenceNumber(const Bytes& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    int sign = 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
    int base = 10;
    // i may equal the size here; compare allows that and finds no prefix.
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
        base = 16, i += 2;
    } else if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16, i += 1;
    }
    const Bytes digits = text.substr(i);
    if (digits.empty() || digits.size() > 40) return std::nullopt;
    for (char c : digits) {
        const bool ok = base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
    }
    // Leading zeros never change the value; strip them so the digits fit.
    const size_t first = digits.find_first_not_of('0');
    const Bytes significant = first == Bytes::npos ? "0" : digits.substr(first);
    // At most 10 decimal or 8 hex digits reach strtoll, so long long cannot overflow.
    if (significant.size() > (base == 10 ? 10u : 8u)) return std::nullopt;
    const long long value = std::strtoll(significant.c_str(), nullptr, base);
    // Hex fills all 32 bits and wraps: $FFFFFFFF gives -1, and -$FFFFFFFF gives 1.
    if (base == 16) return static_cast<int32_t>(static_cast<uint32_t>(sign * value));
    const long long signedValue = sign * value;
    // The wider type holds 2147483648, so the minus sign can make it INT32_MIN while the bare
    // number is refused.
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(signedValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int width = in.ConsumeIntegralInRange<int>(-5, 300);
    const char fill = in.ConsumeIntegral<char>();
    const char delimiter = in.ConsumeIntegral<char>();
    const int flags = in.ConsumeIntegral<int>();
    const Bytes pattern = in.ConsumeRandomLengthString(8);
    const Bytes replacement = in.ConsumeRandomLengthString(8);
    const Bytes text = in.ConsumeRemainingBytesAsString();

    Check(PadLeft(text, width, fill) == ReferencePadLeft(text, width, fill), "PadLeft");

    // TakeToken walks through the text: the tokens joined by the delimiter
    // give the text back, and no token holds the delimiter.
    Bytes rest = text, joined;
    for (int fields = 0; !rest.empty(); ++fields) {
        const Bytes token = TakeToken(rest, delimiter);
        Check(token.find(delimiter) == Bytes::npos, "TakeToken: delimiter in token");
        joined += (fields ? Bytes(1, delimiter) : Bytes()) + token;
    }
    // With ';' as delimiter, "a;b;" yields just a and b, since rest is empty after the second
    // token; the closing delimiter is added back for the comparison.
    const bool endsWithDelimiter = !text.empty() && text.back() == delimiter;
    Check(joined + (endsWithDelimiter ? Bytes(1, delimiter) : Bytes()) == text, "TakeToken: fields");
    Check(TakeToken(rest, delimiter).empty() && rest.empty(), "TakeToken: empty at the end");

    Bytes replaced = text;
    ReplaceText(replaced, pattern, replacement, flags);
    Check(replaced == ReferenceReplace(text, pattern, replacement, flags), "ReplaceText");

    Bytes upper = text;
    for (char& c : upper) c = Fold(c);
    Check(UpperAscii(text) == upper, "UpperAscii");

    // 24 bytes stay under the 40-digit limit of ReferenceNumber.
    const Bytes number = text.substr(0, 24);
    Check(ParseWholeNumber(number) == ReferenceNumber(number), "ParseWholeNumber");
    return 0;
}
