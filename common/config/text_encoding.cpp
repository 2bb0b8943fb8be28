/*
 * Converts ini text between three forms: the file's bytes, the decoded text its lines are edited
 * in, and the 8-bit text of the programs. The encoding that DetectEncoding reads from the first
 * bytes goes to DecodeFileText and later to EncodeFileText, which remove and restore the mark.
 * UTF-16 is held as UTF-8 in between, so line breaks and "=" are single bytes in every encoding.
 * AppendUtf8 and NextChar must agree on lone surrogates, which both let through. No conversion
 * reports an error: what has no counterpart becomes a substitute character.
 */
#include "text_encoding.h"

#include <cstdint>

namespace tillwire {
namespace {

const Bytes kUtf8Mark = "\xEF\xBB\xBF";
const Bytes kUtf16LeMark = "\xFF\xFE";
const Bytes kUtf16BeMark = "\xFE\xFF";

// Bytes 80..9F of Windows-1252; the unassigned ones map to themselves.
// clang-format off
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
// clang-format on

char32_t CharOfByte(uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte; }

// The reverse of CharOfByte. Characters 80..9F must go through the table, because most of those
// bytes stand for something else: U+20AC is found at index 0 and gives byte 80, U+0081 finds
// itself and gives 81, but U+0080 has no byte and gives "?".
char ByteOfChar(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

// compare stops at the end of text, so a file shorter than the mark is unequal rather than read
// out of range.
bool StartsWith(const Bytes& text, const Bytes& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The branch sets the sequence length, and each byte after the first carries six bits: U+20AC
// becomes E2 82 AC. Surrogates are not refused, which lets a lone one survive a load and save.
void AppendUtf8(Bytes& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lies above 10FFFF, so no decoded character equals it. It also passes a test for c >= 0x10000, so
// callers must rule it out first.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The character at text[i], moving i past it. The three-byte sequence of a
// lone surrogate (what DecodeFileText keeps) is taken as that code unit. A
// malformed byte gives kInvalid and i moves by one.
char32_t NextChar(const Bytes& text, size_t& i) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = at(i);
    size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    // The lead byte gives the length, its own payload bits and the least value that needs this
    // length. C0, C1 and F5..FF never start a valid sequence and fall to the last branch with
    // stray continuation bytes.
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        ++i;
        return kInvalid;
    }
    if (i + length > text.size()) {
        ++i;
        return kInvalid;
    }
    for (size_t k = 1; k < length; ++k) {
        // Only the lead byte is given up, so E2 41 42 yields kInvalid and then "A" and "B" intact.
        if ((at(i + k) & 0xC0) != 0x80) {
            ++i;
            return kInvalid;
        }
        c = (c << 6) | (at(i + k) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 AF for 2F, and values past the last character, such as
    // F4 90 80 80 for 110000.
    if (c < least || c > 0x10FFFF) {
        ++i;
        return kInvalid;
    }
    i += length;
    return c;
}

void AppendUtf16(Bytes& out, char16_t unit, bool bigEndian) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
}

}  // namespace

TextEncoding DetectEncoding(const Bytes& file) {
    if (StartsWith(file, kUtf8Mark)) return TextEncoding::Utf8Bom;
    if (StartsWith(file, kUtf16LeMark)) return TextEncoding::Utf16Le;
    if (StartsWith(file, kUtf16BeMark)) return TextEncoding::Utf16Be;
    return TextEncoding::Ansi;
}

// encoding must be the one detected for this same file: the mark is skipped by length, without
// being checked again.
Bytes DecodeFileText(const Bytes& file, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Ansi:
            return file;
        case TextEncoding::Utf8Bom:
            return file.substr(kUtf8Mark.size());
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            break;
    }
    const bool bigEndian = encoding == TextEncoding::Utf16Be;
    const auto unit = [&](size_t k) -> char16_t {
        const auto first = static_cast<uint8_t>(file[k]), second = static_cast<uint8_t>(file[k + 1]);
        return static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    Bytes out;
    out.reserve(file.size());
    for (size_t k = 2; k + 1 < file.size(); k += 2) {
        const char16_t u = unit(k);
        // A high surrogate counts as half of a pair only if a whole unit follows it.
        if (u >= 0xD800 && u <= 0xDBFF && k + 3 < file.size()) {
            const char16_t next = unit(k + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600. The
                // extra step of k then passes the second half.
                AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(next) - 0xDC00));
                k += 2;
                continue;
            }
        }
        AppendUtf8(out, u);  // a lone surrogate too
    }
    return out;
}

Bytes EncodeFileText(const Bytes& text, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Ansi:
            return text;
        case TextEncoding::Utf8Bom:
            return kUtf8Mark + text;
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            break;
    }
    const bool bigEndian = encoding == TextEncoding::Utf16Be;
    Bytes out = bigEndian ? kUtf16BeMark : kUtf16LeMark;
    // Enough for any input: no UTF-8 byte yields more than one 16-bit unit.
    out.reserve(2 + 2 * text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = NextChar(text, i);
        if (c == kInvalid) c = 0xFFFD;  // only text we did not decode ourselves
        // Splits what DecodeFileText joined: 1F600 less 10000 is F600, giving D83D and DE00. A
        // lone surrogate takes the other branch and is written as the unit it was.
        if (c >= 0x10000) {
            AppendUtf16(out, static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), bigEndian);
            AppendUtf16(out, static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), bigEndian);
        } else {
            AppendUtf16(out, static_cast<char16_t>(c), bigEndian);
        }
    }
    return out;
}

Bytes AnsiFromUtf8(const Bytes& utf8) {
    Bytes out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        // A lone surrogate (kept from a UTF-16 file) is one "?"; a character
        // beyond 16 bits is two, one for each UTF-16 code unit.
        const char32_t c = NextChar(utf8, i);
        // This is the first of the two; ByteOfChar adds the second, as the table has nothing that
        // high.
        if (c != kInvalid && c >= 0x10000) out += '?';
        out += c == kInvalid ? '?' : ByteOfChar(c);
    }
    return out;
}

Bytes Utf8FromAnsi(const Bytes& ansi) {
    Bytes out;
    out.reserve(ansi.size());
    for (char byte : ansi) AppendUtf8(out, CharOfByte(static_cast<uint8_t>(byte)));
    return out;
}

}  // namespace tillwire
