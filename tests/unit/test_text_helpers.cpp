// PadLeft, TakeToken, ReplaceText and the whole-number parser, byte-exact.
#include <gtest/gtest.h>

#include <string>

#include "text_helpers.h"

using namespace tillwire;
using namespace std::string_literals;

// The width is a minimum: longer text comes back whole, and a width of zero or less adds nothing.
// The fill goes before a sign as before any other character, so "-1" at width 3 becomes "0-1".
TEST(PadLeft, FillsOnTheLeftAndNeverCuts) {
    struct Case { std::string text; int width; std::string expected; } cases[] = {
        {"7", 2, "07"}, {"12", 2, "12"}, {"123", 2, "123"}, {"", 3, "000"},
        {"5", 0, "5"}, {"5", -4, "5"}, {"-1", 3, "0-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(PadLeft(c.text, c.width, '0'), c.expected) << c.text << "/" << c.width;
}

// TakeToken returns the text before the delimiter and cuts both from its argument. The last field
// has no delimiter and leaves the text empty. After that each call returns "", which looks the
// same as an empty field, so a caller has to test the text itself to know the end.
TEST(TakeToken, WalksADelimitedLineFieldByField) {
    std::string text = "A,B,C";
    EXPECT_EQ(TakeToken(text, ','), "A");
    EXPECT_EQ(text, "B,C");
    EXPECT_EQ(TakeToken(text, ','), "B");
    EXPECT_EQ(TakeToken(text, ','), "C");
    EXPECT_EQ(text, "");
    EXPECT_EQ(TakeToken(text, ','), "");
    EXPECT_EQ(TakeToken(text, ','), "");
}

TEST(TakeToken, LeadingDelimiterAndZeroBytesAreOrdinary) {
    std::string text = ",x,y";
    EXPECT_EQ(TakeToken(text, ','), "");
    EXPECT_EQ(text, "x,y");
    // The s suffix keeps the 0 byte in the string; a plain literal would end at "a" and the test
    // would prove nothing.
    std::string withZero = "a\0b;c"s;
    EXPECT_EQ(TakeToken(withZero, ';'), "a\0b"s);
    EXPECT_EQ(withZero, "c");
}

// The flags are two bits: 1 replaces all matches instead of the first, 2 ignores ASCII case, 3
// does both. Matches are taken from the left without overlap, so "aaa" with "aa" to "b" gives
// "ba". A replacement is not searched again: "ab" with "a" to "aa" ends as "aab".
TEST(ReplaceText, TableOfCases) {
    struct Case { std::string text, pattern, replacement; int flags; std::string expected; } cases[] = {
        {"a_b_c", "_", "Ok", 0, "aOkb_c"},
        {"a_b_c", "_", "Ok", 1, "aOkbOkc"},
        {"TOTAL Total total", "tot", "#", 3, "#AL #al #al"},
        {"TOTAL Total total", "tot", "#", 0, "TOTAL Total #al"},
        {"TOTAL", "tot", "x", 2, "xAL"},
        {"\xE9t\xC9", "\xC9", "E", 2, "\xE9tE"},  // bytes from 128 up never fold
        {" a b", " ", "", 0, "a b"},
        {"ab", "abc", "x", 1, "ab"},
        {"aaaa", "aa", "b", 1, "bb"},
        {"aaa", "aa", "b", 1, "ba"},
        {"aab", "ab", "X", 0, "aX"},
        {"ab", "a", "aa", 1, "aab"},
        {"x________y", "______", "SERIES", 0, "xSERIES__y"},
        {"x_____y", "______", "SERIES", 0, "x_____y"},
        {"", "a", "b", 1, ""},
        {"abc", "", "b", 1, "abc"},
        {"a_b", "_", "\0Z"s, 0, "a"},  // a 0 byte from the replacement ends the result
    };
    for (const auto& c : cases) {
        // ReplaceText changes its argument in place, so it works on a copy and the row stays whole
        // for the message.
        std::string text = c.text;
        ReplaceText(text, c.pattern, c.replacement, c.flags);
        EXPECT_EQ(text, c.expected) << "text=" << c.text << " pattern=" << c.pattern << " flags=" << c.flags;
    }
}

TEST(ReplaceText, ZeroByteEndsTheTextWhenBothAreNonEmpty) {
    std::string noMatch = "ab\0cd"s;
    ReplaceText(noMatch, "x", "y", 0);
    EXPECT_EQ(noMatch, "ab");
    std::string match = "a_b\0cd"s;
    ReplaceText(match, "_", "Ok", 0);
    EXPECT_EQ(match, "aOkb");
    std::string afterFirst = "_a\0b_"s;  // the unscanned rest also stops at the 0 byte
    ReplaceText(afterFirst, "_", "-", 0);
    EXPECT_EQ(afterFirst, "-a");
    // An empty pattern leaves the text alone, even the part behind a 0 byte.
    std::string emptyPattern = "ab\0cd"s;
    ReplaceText(emptyPattern, "", "y", 1);
    EXPECT_EQ(emptyPattern, "ab\0cd"s);
}

TEST(ReplaceText, ResultNeverOutgrowsTheOneAllocation) {
    // Every byte a match and a longer replacement: the bound is reached exactly.
    std::string text(1000, '_');
    ReplaceText(text, "_", "Ok", 1);
    EXPECT_EQ(text.size(), 2000u);
    // Seven bytes hold three pairs and one left over: 3 times 3 plus 1 makes ten bytes.
    std::string odd(7, 'a');
    ReplaceText(odd, "aa", "xyz", 1);
    EXPECT_EQ(odd, "xyzxyzxyza");
}

// Hexadecimal takes up to 32 bits and is read as a signed pattern, so $FFFFFFFF is -1, while
// decimal must fit int32_t by value. Blanks may stand before the number but not after it, and a
// sign or prefix without digits is no number.
TEST(ParseWholeNumber, AcceptedAndRejectedForms) {
    struct Case { std::string text; std::optional<int32_t> expected; } cases[] = {
        {"12", 12}, {"  12", 12}, {"+7", 7}, {"-3", -3}, {"0", 0},
        {"0x20", 32}, {"0X20", 32}, {"$20", 32}, {"x20", 32}, {"X1f", 31}, {"-$10", -16},
        {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"$100000000", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {"-", std::nullopt},
        {"$", std::nullopt}, {"0x", std::nullopt}, {"20 tries", std::nullopt}, {"12 ", std::nullopt},
        {"abc", std::nullopt}, {"1.5", std::nullopt}, {"yes", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseWholeNumber(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TrimControlsAndUpperAscii, OnlyAsciiAndControlBytes) {
    EXPECT_EQ(TrimControls("\t\x01 ab c \r\n"), "ab c");
    EXPECT_EQ(TrimControls(" \0 "s), "");
    // The brace follows z directly in ASCII, so it catches a range one too wide; the byte E9 must
    // not fold either.
    EXPECT_EQ(UpperAscii("abz{\xe9~"), "ABZ{\xe9~");
}
