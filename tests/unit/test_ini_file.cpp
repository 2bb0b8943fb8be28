// The ini text itself, from strings: lookups, value rules, in-place writes.
#include <gtest/gtest.h>

#include "ini_file.h"

using namespace tillwire;

TEST(IniRead, ValueRules) {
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
    const IniText ini("[S]\nK=" + std::string(5000, 'v') + "\n");
    EXPECT_EQ(ini.Read("S", "K")->size(), IniText::kMaxValueLength);
}

TEST(IniRead, SectionListsEachKeyOnceFirstOneWins) {
    std::string text = "[Ports]\n";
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
    ini.Write("Communication", "Port", "3");
    ini.Write("Communication", "Retry", "100");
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
