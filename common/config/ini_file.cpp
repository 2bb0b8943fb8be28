#include "ini_file.h"

#include <unordered_set>

#include "text_helpers.h"

namespace tillwire {

bool IsIniBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimIniBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsIniBlank(s[b])) ++b;
    while (e > b && IsIniBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

namespace {

// Names match without regard to ASCII letter case; no copies, as every
// lookup compares against each line of a section.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperAsciiChar(a[i]) != UpperAsciiChar(b[i])) return false;
    return true;
}

// The profile service keeps names and values as 0-terminated strings: a 0
// byte ends them, and the rest of the line is ignored.
std::string CutAtZero(std::string text) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// The section name of a header line "[name]", or nothing.
std::optional<std::string> SectionName(const Bytes& line) {
    const std::string t = TrimIniBlanks(line);
    if (t.size() < 2 || t.front() != '[') return std::nullopt;
    const size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    return CutAtZero(TrimIniBlanks(t.substr(1, close - 1)));
}

bool IsComment(const std::string& trimmed) {
    return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// Splits "key=value" at the first "="; nothing for lines without one.
std::optional<std::pair<std::string, std::string>> KeyValue(const Bytes& line) {
    const std::string t = TrimIniBlanks(line);
    if (t.empty() || IsComment(t)) return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == Bytes::npos) return std::nullopt;
    return std::make_pair(CutAtZero(TrimIniBlanks(line.substr(0, eq))), line.substr(eq + 1));
}

// The value as stored: blanks at the ends go first, then what follows a 0
// byte (so "3 " followed by a 0 byte keeps its blank), then the quotes.
std::string ValueText(const std::string& raw) {
    std::string v = CutAtZero(TrimIniBlanks(raw));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

std::string Limited(std::string value) {
    if (value.size() > IniText::kMaxValueLength) value.resize(IniText::kMaxValueLength);
    return value;
}

}  // namespace

IniText::IniText(const Bytes& file) : encoding_(DetectEncoding(file)) {
    const Bytes text = DecodeFileText(file, encoding_);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines_.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines_.push_back(text.substr(start));
}

std::optional<IniText::Found> IniText::FindSection(const std::string& section) const {
    const std::string wanted = Stored(section);
    for (size_t i = 0; i < lines_.size(); ++i) {
        const auto name = SectionName(lines_[i]);
        if (!name || !SameName(*name, wanted)) continue;
        size_t end = i + 1;
        while (end < lines_.size() && !SectionName(lines_[end])) ++end;
        return Found{i, end};
    }
    return std::nullopt;
}

std::optional<size_t> IniText::FindKey(const Found& where, const std::string& key) const {
    const std::string wanted = Stored(key);
    for (size_t i = where.sectionLine + 1; i < where.endLine; ++i) {
        const auto kv = KeyValue(lines_[i]);
        if (kv && SameName(kv->first, wanted)) return i;
    }
    return std::nullopt;
}

std::optional<std::string> IniText::Read(const std::string& section, const std::string& key) const {
    const auto where = FindSection(section);
    if (!where) return std::nullopt;
    const auto line = FindKey(*where, key);
    if (!line) return std::nullopt;
    return Limited(Shown(ValueText(KeyValue(lines_[*line])->second)));
}

std::vector<std::pair<std::string, std::string>> IniText::ReadSection(const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto where = FindSection(section);
    if (!where) return out;
    // A section may hold tens of thousands of keys: each name is upper-cased
    // once and looked up in a hash set, so reading the section stays linear.
    std::unordered_set<std::string> seen;
    for (size_t i = where->sectionLine + 1; i < where->endLine; ++i) {
        const auto kv = KeyValue(lines_[i]);
        if (!kv) continue;
        if (seen.insert(UpperAscii(kv->first)).second)
            out.emplace_back(Shown(kv->first), Limited(Shown(ValueText(kv->second))));
    }
    return out;
}

void IniText::Write(const std::string& section, const std::string& key, const std::string& text) {
    const std::string value = Stored(text);
    auto where = FindSection(section);
    if (!where) {
        lines_.push_back("[" + Stored(section) + "]");
        where = Found{lines_.size() - 1, lines_.size()};
    }
    if (const auto line = FindKey(*where, key)) {
        // Keep the key as the file spells it.
        lines_[*line] = KeyValue(lines_[*line])->first + "=" + value;
        return;
    }
    // After the section's last non-blank line, so a blank line that
    // separates it from the next section stays where it is.
    size_t at = where->endLine;
    while (at > where->sectionLine + 1 && TrimIniBlanks(lines_[at - 1]).empty()) --at;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Stored(key) + "=" + value);
}

Bytes IniText::Text() const {
    Bytes out;
    for (const auto& line : lines_) {
        out += line;
        out += "\r\n";
    }
    return EncodeFileText(out, encoding_);
}

std::string IniText::Stored(const std::string& text) const {
    return encoding_ == TextEncoding::Ansi ? text : Utf8FromAnsi(text);
}

std::string IniText::Shown(const std::string& text) const {
    return encoding_ == TextEncoding::Ansi ? text : AnsiFromUtf8(text);
}

}  // namespace tillwire
