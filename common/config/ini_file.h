#pragma once
// Our own reader/writer of ini-style text. It keeps the file as a list of
// lines so that a save changes only the lines of the keys it writes, and
// writes it back in the encoding it came in (see text_encoding.h).
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "text_encoding.h"

namespace tillwire {

// Blanks around names and values of an ini file are spaces and tabs, as the
// Windows profile service takes them; nothing else is trimmed.
bool IsIniBlank(char c);
std::string TrimIniBlanks(const std::string& s);

class IniText {
public:
    IniText() = default;
    // The file's bytes: a byte-order mark makes it UTF-8 or UTF-16 text.
    explicit IniText(const Bytes& file);

    // The value of key in section: text after the first "=", blanks at both
    // ends removed, cut at a 0 byte, one pair of enclosing double or single
    // quotes removed, at most 2047 characters, in the 8-bit code page. Names
    // match without regard to ASCII letter case and end at a 0 byte too.
    std::optional<std::string> Read(const std::string& section, const std::string& key) const;

    // Every key of a section with its value, in file order (first one wins).
    std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& section) const;

    // Replaces the key's line in place, or adds "key=value" at the end of its
    // section; a missing section is added at the end of the text. Names and
    // value are 8-bit text.
    void Write(const std::string& section, const std::string& key, const std::string& value);

    // All lines, each followed by CR LF, in the encoding the file came in.
    Bytes Text() const;

    static constexpr size_t kMaxValueLength = 2047;

private:
    struct Found {
        size_t sectionLine = 0;  // index of the header line
        size_t endLine = 0;      // one past the section's last line
    };
    std::optional<Found> FindSection(const std::string& section) const;
    std::optional<size_t> FindKey(const Found& where, const std::string& key) const;

    // 8-bit text into the lines' form, and back.
    std::string Stored(const std::string& text) const;
    std::string Shown(const std::string& text) const;

    TextEncoding encoding_ = TextEncoding::Ansi;
    std::vector<Bytes> lines_;  // as in the file, or UTF-8 for a Unicode file
};

}  // namespace tillwire
