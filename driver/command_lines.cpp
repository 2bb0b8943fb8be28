/*
 * Reads a command file's text line by line and builds the answer line for each line the run has
 * treated. LineCursor walks the text without copying it, and CommandText counts what the cursor
 * passes so that line indexes stay right. AnswerPieces fills the placeholders as a chain of views,
 * so the line and the values must outlive it. CommandText stores only the facts of an answer,
 * while LineList writes the finished line into its list at once.
 */
#include "command_lines.h"

#include <algorithm>
#include <cstring>

namespace tillwire {

LineCursor::LineCursor(std::string_view text) : text_(text.substr(0, std::min(text.find('\0'), text.size()))) {}

// The LF is sought first, and the CR only in front of it, so a text without any CR is not scanned
// to its end for every line. For "ab\r\ncd" the result is 2, the CR; the caller steps over the LF.
size_t LineCursor::FindLineEnd(size_t from) const {
    const char* data = text_.data();
    const size_t size = text_.size();
    const void* lf = std::memchr(data + from, '\n', size - from);
    const size_t lfAt = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
    const void* cr = std::memchr(data + from, '\r', lfAt - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : lfAt;
}

// On success the position is the start of the line found, leading blanks included, so the
// following Next returns it whole. With " \r\n\n  S" skipped grows by 2 and the position becomes
// 4.
bool LineCursor::SkipBlankLines(size_t& skipped) {
    const char* data = text_.data();
    const size_t size = text_.size();
    size_t lineStart = position_;
    for (size_t i = position_; i < size; ++i) {
        const auto c = static_cast<uint8_t>(data[i]);
        if (c == '\n' || c == '\r') {
            ++skipped;
            if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
            lineStart = i + 1;
        } else if (c > 32) {
            position_ = lineStart;  // a line with something on it
            return true;
        }
    }
    // A text that ends right after a line end has no further line, which matches how Next counts.
    if (lineStart < size) ++skipped;  // a last blank line without a line end
    position_ = size;
    return false;
}

AnswerPieces::AnswerPieces(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok) {
    pieces_.push_back(lineAsRead);
    if (lineAsRead.find('_') == std::string_view::npos) return;  // nothing to fill
    // The longest placeholder goes first, else the shorter ones would eat into it. With series
    // AB12, status 7 and ok, "______ _ __" becomes "AB12 _ __", then "AB12 7 __", then "AB12 7
    // Ok".
    FillFirst(6, series);
    FillFirst(1, statusValue);
    FillFirst(2, ok ? std::string_view("Ok") : std::string_view("Er"));
}

// Leaves the pieces as they are when no run is long enough.
void AnswerPieces::FillFirst(size_t length, std::string_view value) {
    size_t run = 0;  // underscores in a row so far, across pieces
    for (size_t k = 0; k < pieces_.size(); ++k) {
        const std::string_view piece = pieces_[k];
        size_t i = 0;
        while (i < piece.size()) {
            // Jumping ahead is right only outside a run; within one, the very next byte decides
            // whether it goes on.
            if (run == 0) {
                const void* next = std::memchr(piece.data() + i, '_', piece.size() - i);
                if (!next) break;
                i = static_cast<size_t>(static_cast<const char*>(next) - piece.data());
            }
            if (piece[i] != '_') {
                run = 0;
                ++i;
                continue;
            }
            ++i;
            if (++run < length) continue;
            // The run ends before byte i of piece k; find where it starts.
            size_t first = k;
            size_t offset = i;
            size_t need = length;
            // Walks back over the pieces the run spans. For "a_" and "_b" with length 2, offset is
            // 1 in the second piece; one underscore is still needed, so the run starts at offset 1
            // of the first, leaving "a" and "b".
            while (need > offset) {
                need -= offset;
                offset = pieces_[--first].size();
            }
            offset -= need;
            const std::string_view head = pieces_[first].substr(0, offset);
            const std::string_view tail = piece.substr(i);
            std::vector<std::string_view> filled(pieces_.begin(), pieces_.begin() + static_cast<long>(first));
            if (!head.empty()) filled.push_back(head);
            // A 0 byte in the value ends the line there, as ReplaceText cuts
            // its result.
            const size_t zero = value.find('\0');
            if (zero != std::string_view::npos) {
                if (zero > 0) filled.push_back(value.substr(0, zero));
                pieces_.swap(filled);
                return;
            }
            if (!value.empty()) filled.push_back(value);
            if (!tail.empty()) filled.push_back(tail);
            filled.insert(filled.end(), pieces_.begin() + static_cast<long>(k) + 1, pieces_.end());
            // Head and tail view the underlying text, not the old vector, so they stay valid after
            // the swap.
            pieces_.swap(filled);
            return;
        }
    }
}

Bytes AnswerPieces::Joined() const {
    size_t size = 0;
    for (std::string_view piece : pieces_) size += piece.size();
    Bytes joined;
    joined.reserve(size);
    for (std::string_view piece : pieces_) joined.append(piece);
    return joined;
}

Bytes AnswerLine(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok) {
    return AnswerPieces(lineAsRead, series, statusValue, ok).Joined();
}

// The index must come in as that of the line read last, since each line read adds one to it, blank
// or not.
bool CommandLines::NextNonBlank(std::string_view& line, size_t& index) {
    while (Next(line)) {
        ++index;
        for (char c : line) {
            if (static_cast<uint8_t>(c) > 32) return true;
        }
    }
    return false;
}

bool LineList::Next(std::string_view& line) {
    if (next_ >= lines_.size()) return false;
    line = lines_[next_++];
    return true;
}

// lineAsRead may be a view of this very element: the answer is built in full before the assignment
// replaces it. Such a view must not be used afterwards.
void LineList::Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                      bool ok) {
    lines_[index] = AnswerLine(lineAsRead, series, statusValue, ok);
}

bool CommandText::Next(std::string_view& line) {
    if (!cursor_.Next(line)) return false;
    ++lines_;
    return true;
}

// The index comes from the running count, not from the caller's value. After one line read and two
// blank ones passed, the count is 4 and the index 3.
bool CommandText::NextNonBlank(std::string_view& line, size_t& index) {
    size_t skipped = 0;
    const bool found = cursor_.SkipBlankLines(skipped) && cursor_.Next(line);
    lines_ += skipped + (found ? 1 : 0);
    index = lines_ - 1;
    return found;
}

// The id is a position in statusValues_, where nothing is ever removed. A value seen longer ago is
// simply stored again under a new id.
uint32_t CommandText::StatusId(const Bytes& value) {
    // Lines in a row share their status value; a line confirmed after the
    // fact brings back one seen shortly before.
    for (size_t back = 0; back < statusValues_.size() && back < 4; ++back) {
        const size_t at = statusValues_.size() - 1 - back;
        if (statusValues_[at] == value) return static_cast<uint32_t>(at);
    }
    statusValues_.push_back(value);
    return static_cast<uint32_t>(statusValues_.size() - 1);
}

void CommandText::Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                         bool ok) {
    // Every placeholder is made of "_": a line without one is its own answer.
    if (lineAsRead.find('_') == std::string_view::npos) return;
    if (series_ != series) series_ = series;  // one series for the whole run
    const Answered entry{index, StatusId(statusValue), ok};
    // Lines are mostly answered in file order, so appending keeps the list sorted without a
    // search.
    if (answered_.empty() || answered_.back().index < index) {
        answered_.push_back(entry);
        return;
    }
    // WriteAnswers walks this list once beside the text, so it must stay sorted with one entry per
    // line. With entries for 3, 5 and 8, an answer for 5 replaces its entry and one for 6 goes in
    // before 8.
    const auto place = std::lower_bound(answered_.begin(), answered_.end(), index,
                                        [](const Answered& a, size_t i) { return a.index < i; });
    if (place != answered_.end() && place->index == index) {
        *place = entry;
    } else {
        answered_.insert(place, entry);
    }
}

}  // namespace tillwire
