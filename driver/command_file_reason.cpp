/*
 * Turns the text of a command file whose first line gave no usable address into one sentence for
 * the user. The checks run from the whole text down to the address field, and each relies on the
 * ones before it having passed.
 */
#include "command_file_reason.h"

#include <cstdio>

#include "command_lines.h"
#include "text_helpers.h"

namespace tillwire {

namespace {

// Enough of a line to recognise it; bytes that are no printable ASCII as
// \xNN, so a binary file shows as one.
std::string Shown(std::string_view line) {
    constexpr size_t kLongest = 60;
    std::string out;
    for (size_t i = 0; i < line.size() && i < kLongest; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            // The longest escape, such as \xFF, takes four characters and the closing zero.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    // The limit counts bytes read, so 60 unprintable bytes still show as 240 characters.
    if (line.size() > kLongest) out += "...";
    return "\"" + out + "\"";
}

bool IsBlankLine(std::string_view line) {
    for (char c : line)
        if (static_cast<unsigned char>(c) > 32) return false;
    return true;
}

}  // namespace

std::string UnusableCommandFileReason(const std::string& path, std::string_view text) {
    if (text.empty()) return path + " is empty";
    LineCursor cursor(text);
    std::string_view line;
    // The text is not empty here, so the cursor finds no line only when a leading 0 byte cut
    // everything off.
    if (!cursor.Next(line)) return path + " starts with a 0 byte: it holds no line (it is no text file)";
    const std::string need = ": it must name the ECR's address, as in S,1,______ _ __;1;1.00;1";
    if (IsBlankLine(line)) return "the first line of " + path + " is blank" + need;
    // The fields of a command line: letter "," address "," reference ";" data.
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos)
        return "the first line of " + path + ", " + Shown(line) + ", has no address field" + need;
    // Without a second comma the length stays huge and substr takes all the rest: "S,1;2" gives
    // "1;2".
    const std::string_view address = line.substr(comma + 1, line.find(',', comma + 1) - (comma + 1));
    if (!ParseWholeNumber(Bytes(address)))
        return "the ECR address in the first line of " + path + ", " + Shown(address) + ", is not a whole number" +
               " (the line: " + Shown(line) + ")";
    return "the first line of " + path + " cannot be used: " + Shown(line);
}

}  // namespace tillwire
