// The ini text itself, from strings: lookups, value rules, in-place writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "ini_file.h"

using namespace tillwire;

TEST(IniRead, ValueRules) {
    // One line per rule. Blanks around a value go, a matching pair of quotes goes but keeps the
    // blanks inside, and a lone quote stays. The first "=" splits, so "Eq=a=b" gives "a=b". Line
    // ends are mixed on purpose: CR LF, LF and CR alone.
    const IniText ini(
        "[Answer]\r\n"
        "FilePath=  out.txt  \r\n"
        "DQ=\"  spaced  \"\r\n"
        "SQ='single'\r\n"
        "Half=\"open\r\n"
        "Eq=a=b\r\n"
        "Empty=\r\n"
        "; Comment=1\r\n"
        "Dup=first\r\n"
        "Dup=second\n"
        "[Other]\rKey=x");
    // An empty value and a missing key are different results: "" for Empty, nullopt for Missing.
    // Key exists, but in the next section, so a lookup in Answer must not reach it.
    struct Case { const char* key; std::optional<std::string> expected; } cases[] = {
        {"FilePath", "out.txt"}, {"DQ", "  spaced  "}, {"SQ", "single"}, {"Half", "\"open"},
        {"Eq", "a=b"}, {"Empty", ""}, {"Comment", std::nullopt}, {"; Comment", std::nullopt},
        {"Dup", "first"}, {"Key", std::nullopt}, {"Missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ini.Read("Answer", c.key), c.expected) << c.key;
    EXPECT_EQ(ini.Read("Other", "Key"), "x");
}

TEST(IniRead, NamesIgnoreCase) {
    const IniText ini("[communication]\nport=3\n");
    EXPECT_EQ(ini.Read("Communication", "Port"), "3");
    EXPECT_EQ(ini.Read("COMMUNICATION", "PORT"), "3");
}

TEST(IniRead, LongValuesAreCut) {
    // An overlong value is shortened to exactly kMaxValueLength, neither refused nor returned
    // whole.
    const IniText ini("[S]\nK=" + std::string(5000, 'v') + "\n");
    EXPECT_EQ(ini.Read("S", "K")->size(), IniText::kMaxValueLength);
}

TEST(IniRead, SectionListsEachKeyOnceFirstOneWins) {
    std::string text = "[Ports]\n";
    // The 20000 distinct keys are followed by two repeats in other letter case, so the count must
    // stay 20000. Entry 5 keeps the first spelling and value, COM5 and /dev/a5, and the last entry
    // is still COM19999, in file order.
    for (int i = 0; i < 20000; ++i) text += "COM" + std::to_string(i) + "=/dev/a" + std::to_string(i) + "\n";
    text += "com5=/dev/later\nCom7=/dev/later\n";
    const auto section = IniText(text).ReadSection("ports");
    ASSERT_EQ(section.size(), 20000u);
    EXPECT_EQ(section[5], std::make_pair(std::string("COM5"), std::string("/dev/a5")));
    EXPECT_EQ(section.back().first, "COM19999");
}

TEST(IniWrite, ReplacesInPlaceAddsAtSectionEndAndKeepsOtherLines) {
    IniText ini(
        "; shop till\r\n"
        "[Communication]\r\n"
        "PORT=2\r\n"
        "Custom=keep me\r\n"
        "\r\n"
        "[Vendor]\r\n"
        "x=1\r\n");
    // Finds PORT despite the letter case and changes the value alone; the key keeps the file's
    // spelling.
    ini.Write("Communication", "Port", "3");
    // A new key goes after the section's last line with content, so the blank line before [Vendor]
    // stays where it was.
    ini.Write("Communication", "Retry", "100");
    // A missing section is added at the end of the text, with no blank line before it.
    ini.Write("Answer", "SameFile", "1");
    EXPECT_EQ(ini.Text(),
              "; shop till\r\n"
              "[Communication]\r\n"
              "PORT=3\r\n"
              "Custom=keep me\r\n"
              "Retry=100\r\n"
              "\r\n"
              "[Vendor]\r\n"
              "x=1\r\n"
              "[Answer]\r\n"
              "SameFile=1\r\n");
}

namespace {

// UTF-16 bytes of a text, written out here rather than by the code under test.
Bytes Utf16(const std::u16string& text, bool bigEndian, bool mark = true) {
    Bytes out;
    // U+FEFF in front becomes the byte order mark: FF FE in little-endian, FE FF in big-endian. A
    // unit such as U+20AC is then written AC 20 or 20 AC.
    for (char16_t unit : (mark ? u"\uFEFF" : u"") + text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += bigEndian ? Bytes{high, low} : Bytes{low, high};
    }
    return out;
}
Bytes Le(const std::u16string& text) { return Utf16(text, false); }
Bytes Be(const std::u16string& text) { return Utf16(text, true); }
// The length is passed because a plain literal would end at its first 0 byte.
// "[C]\r\nPort=3\0junk\r\n" counts 5 + 6 + 1 + 4 + 2 = 18.
Bytes B(const char* bytes, size_t n) { return Bytes(bytes, n); }  // text with 0 bytes

}  // namespace

// What the profile service gives for files as editors leave them (compared
// with a second implementation of that service on the same files).
TEST(IniRead, FilesAsEditorsLeaveThem) {
    const auto absent = std::nullopt;
    const struct {
        const char* what;
        // Where a file is joined from several Le() parts, substr(2) drops the later part's own
        // mark, which would otherwise land in the middle of the text.
        Bytes file;
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    } cases[] = {
        {"8-bit text as it is", "[C]\r\nName=caf\xE9\r\n", "C", "Name", "caf\xE9"},
        {"UTF-8 without a mark is 8-bit text", "[C]\r\nName=caf\xC3\xA9\r\n", "C", "Name", "caf\xC3\xA9"},
        {"UTF-8 mark: first section found", "\xEF\xBB\xBF[C]\r\nPort=3\r\n", "C", "Port", "3"},
        {"UTF-8 mark: 1252 text, ? for the rest", "\xEF\xBB\xBF[C]\r\nName=caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\r\n",
         "C", "Name", "caf\xE9 \x80 ?"},
        {"UTF-8 mark: a malformed byte is ?", "\xEF\xBB\xBF[C]\r\nName=a\xE9" "b\xFF\r\n", "C", "Name", "a?b?"},
        {"UTF-8 mark alone", "\xEF\xBB\xBF", "C", "Port", absent},
        {"UTF-16 LE", Le(u"[C]\r\nPort=3\r\n"), "C", "Port", "3"},
        {"UTF-16 LE: 1252 text, ? for the rest", Le(u"[C]\r\nName=caf\u00E9 \u20AC \u4E2D \u0219\r\n"), "C", "Name",
         "caf\xE9 \x80 ? ?"},
        {"UTF-16 LE: the unassigned 1252 bytes", Le(u"[C]\r\nName=\u0081\u008D\u0090\u00A0\u0192\u2013\r\n"), "C",
         "Name", "\x81\x8D\x90\xA0\x83\x96"},
        {"UTF-16 LE: a character beyond 16 bits", Le(u"[C]\r\nName=a\U0001F600b\r\n"), "C", "Name", "a??b"},
        {"UTF-8 mark: a character beyond 16 bits", "\xEF\xBB\xBF[C]\r\nName=a\xF0\x9F\x98\x80" "b\r\n", "C", "Name",
         "a??b"},
        {"UTF-16 LE: a lone surrogate", Le(u"[C]\r\nName=a") + B("\x00\xD8", 2) + Le(u"b\r\n").substr(2), "C",
         "Name", "a?b"},
        {"UTF-16 LE: LF line ends", Le(u"[C]\nPort=3\nAfter=1"), "C", "After", "1"},
        {"UTF-16 LE: an odd last byte", Le(u"[C]\r\nPort=3\r\n") + "A", "C", "Port", "3"},
        {"UTF-16 LE without a mark is not read", Utf16(u"[C]\r\nPort=3\r\n", false, false), "C", "Port", absent},
        {"UTF-16 BE", Be(u"[C]\r\nName=caf\u00E9 \u20AC\r\n"), "C", "Name", "caf\xE9 \x80"},
        {"0 byte ends a value", B("[C]\r\nPort=3\0junk\r\n", 18), "C", "Port", "3"},
        {"0 byte in a UTF-16 value", Le(std::u16string(u"[C]\r\nPort=3") + u'\0' + u"x\r\nAfter=1\r\n"), "C", "Port",
         "3"},
        {"0 byte: the next line still counts", B("[C]\r\nPort=3\0junk\r\nAfter=1\r\n", 27), "C", "After", "1"},
        {"0 byte after a blank keeps the blank", B("[C]\r\nPort=3 \0x\r\n", 16), "C", "Port", "3 "},
        {"0 byte before a closing quote", B("[C]\r\nName=\"q\0\"\r\n", 15), "C", "Name", "\"q"},
        {"0 byte ends a key name", B("[C]\r\nPo\0rt=3\r\n", 13), "C", "Po", "3"},
        {"0 byte first on a line: empty name", B("[C]\r\n\0Port=3\r\n", 14), "C", "Port", absent},
        {"0 byte ends a section name", B("[Co\0m]\r\nPort=3\r\n", 16), "Co", "Port", "3"},
        {"CR alone ends lines", "[C]\rPort=3\rAfter=1\r", "C", "After", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(IniText(c.file).Read(c.section, c.key), c.expected) << c.what;
}

TEST(IniWrite, KeepsTheEncodingAndEveryOtherLine) {
    // Other lines hold text no 8-bit code page has; a write must not touch them.
    const std::u16string before =
        u"; caisse n\u00B0 1 \u2013 \u0219i \u4E2D\r\n[Communication]\r\nPort=1\r\n[Vendor]\r\nName=\u0219\U0001F600\r\n";
    // Differs from before in the digit of Port and in the section added at the end; the characters
    // outside 1252 must survive unchanged.
    const std::u16string after =
        u"; caisse n\u00B0 1 \u2013 \u0219i \u4E2D\r\n[Communication]\r\nPort=3\r\n[Vendor]\r\nName=\u0219\U0001F600\r\n"
        u"[Answer]\r\nFilePath=r\u00E9sum\u00E9\u20AC.out\r\n";
    const auto utf8 = [](const char* text) { return Bytes("\xEF\xBB\xBF") + text; };
    // The lone surrogate DC00 is stored as the bytes 00 DC and has to stay so, as does the
    // malformed FF in the UTF-8 file. Rewriting the whole text through a conversion would turn
    // such bytes into something else.
    const struct {
        const char* what;
        Bytes file, expected;
    } cases[] = {
        {"UTF-16 LE", Le(before), Le(after)},
        {"UTF-16 BE", Be(before), Be(after)},
        {"UTF-16 LE, lone surrogate kept", Le(u"[V]\r\nX=") + B("\x00\xDC", 2) + Le(u"\r\n").substr(2),
         Le(u"[V]\r\nX=") + B("\x00\xDC", 2) + Le(u"\r\n[Communication]\r\nPort=3\r\n[Answer]\r\n"
                                                  u"FilePath=r\u00E9sum\u00E9\u20AC.out\r\n").substr(2)},
        {"UTF-8 mark", utf8("; n\xC2\xB0 \xE4\xB8\xAD bad\xFF\r\n[Communication]\r\nPort=1\r\n"),
         utf8("; n\xC2\xB0 \xE4\xB8\xAD bad\xFF\r\n[Communication]\r\nPort=3\r\n[Answer]\r\n"
              "FilePath=r\xC3\xA9sum\xC3\xA9\xE2\x82\xAC.out\r\n")},
        {"8-bit", "; n\xB0 1\r\n[Communication]\r\nPort=1\r\n",
         "; n\xB0 1\r\n[Communication]\r\nPort=3\r\n[Answer]\r\nFilePath=r\xE9sum\xE9\x80.out\r\n"},
    };
    for (const auto& c : cases) {
        IniText ini(c.file);
        ini.Write("Communication", "Port", "3");
        // The value is given in 1252 bytes and stored in the file's encoding: \x80 becomes AC 20
        // in UTF-16 LE, E2 82 AC in UTF-8, and stays \x80 in an 8-bit file.
        ini.Write("Answer", "FilePath", "r\xE9sum\xE9\x80.out");
        EXPECT_EQ(ini.Text(), c.expected) << c.what;
        // What was written reads back as 8-bit text.
        EXPECT_EQ(IniText(ini.Text()).Read("Answer", "FilePath"), "r\xE9sum\xE9\x80.out") << c.what;
    }
}

TEST(IniWrite, EveryByteValueReadsBackFromAUnicodeFile) {
    Bytes all;
    // Starts at 1 because a 0 byte ends a value. CR and LF are removed next since they end the
    // line, which leaves 253 byte values.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    all.erase(std::remove_if(all.begin(), all.end(), [](char c) { return c == '\r' || c == '\n'; }), all.end());
    // Files made of nothing but a mark: it alone decides the encoding in which Write creates the
    // section and the key.
    for (const Bytes& file : {Le(u""), Be(u""), Bytes("\xEF\xBB\xBF")}) {
        IniText ini(file);
        // The angle brackets take the two ends of the value, where reading strips blanks and
        // quotes, so the bytes between them must return unchanged.
        ini.Write("S", "K", "<" + all + ">");
        EXPECT_EQ(IniText(ini.Text()).Read("S", "K"), "<" + all + ">");
    }
}
