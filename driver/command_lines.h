#pragma once
// The lines of a command file as the run sees them: read one after another
// as views into the text that was loaded, and answered where the run fills
// in placeholders. The text is held once; a line that sends nothing is never
// copied, and the answer file is written from the text and the few facts of
// each answered line rather than from a second copy of the whole text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace tillwire {

// Splits text into lines: each CR LF, lone CR and lone LF ends a line, a
// final line end is optional, and a 0 byte ends the text.
class LineCursor {
public:
    explicit LineCursor(std::string_view text);
    bool Next(std::string_view& line);

private:
    std::string_view text_;
    size_t position_ = 0;
};

// The answer line: the line as read with its placeholders filled, each
// first occurrence only and in this order: "______" the fiscal series, "_"
// the status value, "__" "Ok" or "Er". A 0 byte brought in by a value ends
// the line there. The single "_" goes before "__", so a "__" left of it
// loses its first underscore.
Bytes AnswerLine(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok);

// What a run needs of its lines.
class CommandLines {
public:
    virtual ~CommandLines() = default;
    // The next line as read; false after the last one.
    virtual bool Next(std::string_view& line) = 0;
    // Line `index` (from 0) is answered; a later call for the same line
    // replaces the answer (a line confirmed after the fact).
    virtual void Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                        bool ok) = 0;
};

// Lines held in a list, answered in place (unit tests, small callers).
class LineList : public CommandLines {
public:
    explicit LineList(std::vector<Bytes>& lines) : lines_(lines) {}
    bool Next(std::string_view& line) override;
    void Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                bool ok) override;

private:
    std::vector<Bytes>& lines_;
    size_t next_ = 0;
};

// The loaded text of a command file and the facts of its answered lines.
class CommandText : public CommandLines {
public:
    explicit CommandText(const Bytes& text) : text_(text), cursor_(text) {}
    bool Next(std::string_view& line) override;
    void Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                bool ok) override;

    // Writes every line, answered or as read, each followed by CR LF, in
    // pieces of a bounded size; false as soon as write fails.
    template <typename WriteFn>
    bool WriteAnswers(WriteFn write) const;
    size_t Lines() const { return lines_; }

private:
    // An answered line: which line, and which of the status values seen.
    struct Answered {
        size_t index;
        uint32_t status;
        bool ok;
    };

    uint32_t StatusId(const Bytes& value);

    const Bytes& text_;
    LineCursor cursor_;
    size_t lines_ = 0;
    Bytes series_;
    std::vector<Bytes> statusValues_;  // in the order first seen
    std::vector<Answered> answered_;   // by line index
};

template <typename WriteFn>
bool CommandText::WriteAnswers(WriteFn write) const {
    constexpr size_t kPiece = 1 << 16;
    Bytes buffer;
    buffer.reserve(kPiece);
    auto put = [&](std::string_view bytes) {
        if (buffer.size() + bytes.size() > kPiece && !buffer.empty()) {
            if (!write(buffer.data(), buffer.size())) return false;
            buffer.clear();
        }
        if (bytes.size() >= kPiece) return write(bytes.data(), bytes.size());
        buffer.append(bytes);
        return true;
    };
    LineCursor cursor(text_);
    std::string_view line;
    auto next = answered_.begin();
    for (size_t index = 0; cursor.Next(line); ++index) {
        bool ok = true;
        if (next != answered_.end() && next->index == index) {
            ok = put(AnswerLine(line, series_, statusValues_[next->status], next->ok));
            ++next;
        } else {
            ok = put(line);
        }
        if (!ok || !put("\r\n")) return false;
    }
    return buffer.empty() || write(buffer.data(), buffer.size());
}

}  // namespace tillwire
