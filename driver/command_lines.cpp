#include "command_lines.h"

#include <algorithm>
#include <cstring>

namespace tillwire {

namespace {

// The first occurrence of pattern in line, replaced; a 0 byte in the value
// ends the line there, as ReplaceText cuts its result. line holds no 0 byte.
void FillFirst(Bytes& line, std::string_view pattern, const Bytes& value) {
    const size_t at = line.find(pattern);
    if (at == Bytes::npos) return;
    line.replace(at, pattern.size(), value);
    const size_t zero = value.find('\0');
    if (zero != Bytes::npos) line.resize(at + zero);
}

}  // namespace

LineCursor::LineCursor(std::string_view text) : text_(text.substr(0, std::min(text.find('\0'), text.size()))) {}

bool LineCursor::Next(std::string_view& line) {
    if (position_ >= text_.size()) return false;
    const char* start = text_.data() + position_;
    const size_t left = text_.size() - position_;
    // memchr for each kind of line end is far quicker than a byte loop.
    const void* lf = std::memchr(start, '\n', left);
    const void* cr = std::memchr(start, '\r', lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : left);
    const char* end = static_cast<const char*>(cr ? cr : lf);
    if (!end) {
        line = std::string_view(start, left);
        position_ = text_.size();
        return true;
    }
    line = std::string_view(start, static_cast<size_t>(end - start));
    position_ += line.size() + 1;
    if (*end == '\r' && position_ < text_.size() && text_[position_] == '\n') ++position_;
    return true;
}

Bytes AnswerLine(std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue, bool ok) {
    Bytes answer;
    answer.reserve(lineAsRead.size() + series.size() + statusValue.size() + 2);
    answer.assign(lineAsRead.data(), lineAsRead.size());
    if (answer.find('_') == Bytes::npos) return answer;  // every placeholder is made of "_"
    FillFirst(answer, "______", series);
    FillFirst(answer, "_", statusValue);
    FillFirst(answer, "__", ok ? Bytes("Ok") : Bytes("Er"));
    return answer;
}

bool LineList::Next(std::string_view& line) {
    if (next_ >= lines_.size()) return false;
    line = lines_[next_++];
    return true;
}

void LineList::Answer(size_t index, std::string_view lineAsRead, const Bytes& series, const Bytes& statusValue,
                      bool ok) {
    lines_[index] = AnswerLine(lineAsRead, series, statusValue, ok);
}

bool CommandText::Next(std::string_view& line) {
    if (!cursor_.Next(line)) return false;
    ++lines_;
    return true;
}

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
    if (answered_.empty() || answered_.back().index < index) {
        answered_.push_back(entry);
        return;
    }
    const auto place = std::lower_bound(answered_.begin(), answered_.end(), index,
                                        [](const Answered& a, size_t i) { return a.index < i; });
    if (place != answered_.end() && place->index == index) {
        *place = entry;
    } else {
        answered_.insert(place, entry);
    }
}

}  // namespace tillwire
