#pragma once
// The lines of a command file as the run sees them: read one after another
// as views into the text that was loaded, and answered where the run fills
// in placeholders. The text is held once; a line that sends nothing is never
// copied, and the answer file is written from the text and the few facts of
// each answered line rather than from a second copy of the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace tillwire {

// Splits text into lines: each CR LF, lone CR and lone LF ends a line, a
// final line end is optional, and a 0 byte ends the text.
class LineCursor {
public:
    explicit LineCursor(std::string_view text);

    // The next line; false after the last one. crLf tells whether the line
    // ended in exactly CR LF (it can be written back as it stands).
    bool Next(std::string_view& line) {
        bool crLf = false;
        return Next(line, crLf);
    }
    bool Next(std::string_view& line, bool& crLf) {
        const size_t size = text_.size();
        if (position_ >= size) return false;
        const char* data = text_.data();
        // Most lines are short: a plain loop finds their end sooner than a
        // library search would start; a long line goes to memchr.
        size_t end = position_;
        const size_t quick = std::min(size, position_ + 64);
        while (end < quick && data[end] != '\n' && data[end] != '\r') ++end;
        if (end == quick && end < size) end = FindLineEnd(end);
        line = std::string_view(data + position_, end - position_);
        crLf = false;
        position_ = end;
        if (end < size) {
            ++position_;
            if (data[end] == '\r' && position_ < size && data[position_] == '\n') {
                ++position_;
                crLf = true;
            }
        }
        return true;
    }

    // Passes over empty lines that end in a lone LF (a run of bare line
    // ends) and returns how many there were.
    size_t SkipEmptyLfLines() {
        const size_t start = position_;
        while (position_ < text_.size() && text_[position_] == '\n') ++position_;
        return position_ - start;
    }

    // Passes over lines with nothing but bytes 0 to 32 on them; the count of
    // lines passed is added to skipped. False at the end of the text.
    bool SkipBlankLines(size_t& skipped);

private:
    size_t FindLineEnd(size_t from) const;

    std::string_view text_;
    size_t position_ = 0;
};

// The answer line: the line as read with its placeholders filled, each
// first occurrence only and in this order: "______" the fiscal series, "_"
// the status value, "__" "Ok" or "Er". A 0 byte brought in by a value ends
// the line there. The single "_" goes before "__", so a "__" left of it
// loses its first underscore.
Bytes AnswerLine(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok);

// The same answer line as pieces: views into the line as read and into the
// values, so that a long line is written out without a copy of it.
class AnswerPieces {
public:
    AnswerPieces(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok);
    const std::vector<std::string_view>& Pieces() const { return pieces_; }
    Bytes Joined() const;

private:
    // Every placeholder is a run of underscores: replaces the first run of
    // `length` of them, wherever the pieces split it.
    void FillFirst(size_t length, std::string_view value);

    std::vector<std::string_view> pieces_;
};

// What a run needs of its lines.
class CommandLines {
public:
    virtual ~CommandLines() = default;
    // The next line as read; false after the last one.
    virtual bool Next(std::string_view& line) = 0;
    // The next line that is not blank (nothing but bytes 0 to 32) and its
    // index (from 0); false when none is left.
    virtual bool NextNonBlank(std::string_view& line, size_t& index);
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
    explicit CommandText(std::string_view text) : text_(text), cursor_(text) {}
    bool Next(std::string_view& line) override;
    bool NextNonBlank(std::string_view& line, size_t& index) override;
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

    std::string_view text_;
    LineCursor cursor_;
    size_t lines_ = 0;  // lines handed out or passed over so far
    Bytes series_;
    std::vector<Bytes> statusValues_;  // in the order first seen
    std::vector<Answered> answered_;   // by line index
};

template <typename WriteFn>
bool CommandText::WriteAnswers(WriteFn write) const {
    // Lines that end in CR LF and keep their text go out straight from the
    // text, as long runs; the others (answered, or with another line end)
    // pass through a small buffer.
    constexpr size_t kPiece = 1 << 16;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    size_t used = 0;
    auto flush = [&]() {
        if (used == 0) return true;
        const bool ok = write(buffer.get(), used);
        used = 0;
        return ok;
    };
    auto put = [&](std::string_view bytes) {
        if (used + bytes.size() + 2 > kPiece) {
            if (!flush()) return false;
            if (bytes.size() + 2 > kPiece) return write(bytes.data(), bytes.size()) && write("\r\n", 2);
        }
        if (!bytes.empty()) std::memcpy(buffer.get() + used, bytes.data(), bytes.size());
        used += bytes.size();
        buffer[used++] = '\r';
        buffer[used++] = '\n';
        return true;
    };
    const char* run = nullptr;  // start of the text going out unchanged
    size_t runSize = 0;
    LineCursor cursor(text_);
    std::string_view line;
    bool crLf = false;
    auto next = answered_.begin();
    for (size_t index = 0; cursor.Next(line, crLf); ++index) {
        const bool answered = next != answered_.end() && next->index == index;
        if (!answered && crLf) {
            if (runSize == 0) {
                if (!flush()) return false;
                run = line.data();
            }
            runSize += line.size() + 2;
            continue;
        }
        if (runSize > 0) {
            if (!write(run, runSize)) return false;
            runSize = 0;
        }
        if (answered) {
            const AnswerPieces answer(line, series_, statusValues_[next->status], next->ok);
            ++next;
            for (std::string_view piece : answer.Pieces()) {
                if (used + piece.size() + 2 > kPiece) {
                    if (!flush()) return false;
                    if (piece.size() + 2 > kPiece) {
                        if (!write(piece.data(), piece.size())) return false;
                        continue;
                    }
                }
                std::memcpy(buffer.get() + used, piece.data(), piece.size());
                used += piece.size();
            }
            if (!put(std::string_view())) return false;
        } else if (!put(line)) {
            return false;
        }
        // A run of empty lines behind bare LFs (never an answered line: that
        // one holds an underscore) goes out as CR LF pairs in large pieces.
        if (line.empty() && !crLf) {
            size_t empties = cursor.SkipEmptyLfLines();
            index += empties;
            while (empties > 0) {
                if (used + 2 > kPiece && !flush()) return false;
                const size_t fit = std::min(empties, (kPiece - used) / 2);
                for (size_t i = 0; i < fit; ++i) {
                    buffer[used++] = '\r';
                    buffer[used++] = '\n';
                }
                empties -= fit;
            }
        }
    }
    if (runSize > 0 && !write(run, runSize)) return false;
    return flush();
}

}  // namespace tillwire
