#pragma once
// Our own reader/writer of ini-style text. It keeps the file as a list of
// lines so that a save changes only the lines of the keys it writes.
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace tillwire {

class IniText {
public:
    IniText() = default;
    explicit IniText(const Bytes& text);

    // The value of key in section: text after the first "=", blanks at both
    // ends removed, one pair of enclosing double or single quotes removed, at
    // most 2047 characters. Names match without regard to ASCII letter case.
    std::optional<std::string> Read(const std::string& section, const std::string& key) const;

    // Every key of a section with its value, in file order (first one wins).
    std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& section) const;

    // Replaces the key's line in place, or adds "key=value" at the end of its
    // section; a missing section is added at the end of the text.
    void Write(const std::string& section, const std::string& key, const std::string& value);

    // All lines, each followed by CR LF.
    Bytes Text() const;

    static constexpr size_t kMaxValueLength = 2047;

private:
    struct Found {
        size_t sectionLine = 0;  // index of the header line
        size_t endLine = 0;      // one past the section's last line
    };
    std::optional<Found> FindSection(const std::string& section) const;
    std::optional<size_t> FindKey(const Found& where, const std::string& key) const;

    std::vector<Bytes> lines_;
};

}  // namespace tillwire
