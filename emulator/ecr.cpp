/*
 * Plays the register's side of the protocol one request at a time: Handle passes a parsed request
 * to Select, Command or a log note, and only a select can yield bytes to send. Command raises the
 * status value and arms the scripted failures as flags and a deadline, which later selects read to
 * stay silent or spoil their answer. A command counts only while the ECR is selected, and a
 * wake-up or a select of another address ends the selection. Once dead_ is set, requests are
 * logged and dropped until Revive clears it.
 */
#include "ecr.h"

#include <cstdio>
#include <cstdlib>

#include "ecr_link.h"

namespace tillwire {

// The backslash is doubled so that text and escapes stay distinct in the log: byte 0x0D becomes
// \x0D, while a received backslash followed by x0D becomes \\x0D.
std::string Printable(const Bytes& bytes) {
    std::string text;
    for (char c : bytes) {
        // Where char is signed, 0xE9 would be negative and would not print as two hex digits
        // without this cast.
        const auto byte = static_cast<uint8_t>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            text += hex;
        }
    }
    return text;
}

Ecr::Ecr(const EmulatorOptions& options)
    : options_(options), status_(options.status), noise_(options.seed) {}

Bytes Ecr::Handle(const Request& request, int64_t nowMs) {
    if (dead_) {
        IgnoreWhileDead(request);
        return {};
    }
    switch (request.kind) {
        case Request::Wake:
            Note("rx wake-up");
            if (silentUntilWake_) Note("awake again after the lost answer");
            silentUntilWake_ = false;
            selected_ = false;
            return {};
        case Request::Select:
            return Select(request.text, nowMs);
        case Request::Ack:
            Note("rx ack");
            return {};
        case Request::Command:
            Command(request, nowMs);
            return {};
        case Request::Overlong:
            Note("rx command frame of " + std::to_string(request.length) + " bytes, beginning \"" +
                 Printable(request.text) + "\": too long, ignored");
            return {};
        case Request::Stray:
            Note("rx stray bytes \"" + Printable(request.text) + "\", ignored");
            return {};
        case Request::None:
            break;
    }
    return {};
}

void Ecr::IgnoreWhileDead(const Request& request) {
    switch (request.kind) {
        case Request::Wake:
            Note("rx wake-up: switched off, ignored");
            break;
        case Request::Select:
            Note("rx select " + request.text + ": switched off, no answer");
            break;
        case Request::Ack:
            Note("rx ack: switched off, ignored");
            break;
        case Request::Command:
            Note("rx command \"" + Printable(request.text) + "\": switched off, not executed");
            break;
        case Request::Overlong:
        case Request::Stray:
            Note("rx other bytes: switched off, ignored");
            break;
        case Request::None:
            break;
    }
}

// frames_ is not reset: numbering goes on after the revival, so the frame number of --die-after
// cannot come up a second time.
bool Ecr::Revive() {
    if (!dead_) return false;
    dead_ = false;
    selected_ = false;
    silentUntilWake_ = false;
    busyUntilMs_ = 0;
    return true;
}

Bytes Ecr::Select(const Bytes& digits, int64_t nowMs) {
    const long address = std::strtol(digits.c_str(), nullptr, 10);
    if (address != options_.address) {
        Note("rx select " + digits + ": not this ECR");
        selected_ = false;
        return {};
    }
    // Set before the checks below, so a select that is ignored as busy or whose answer is lost
    // still selects, and a command after it is executed.
    selected_ = true;
    if (options_.silent) {
        Note("rx select " + digits + ": silent");
        return {};
    }
    if (silentUntilWake_) {
        Note("rx select " + digits + ": answer lost (silent until the next wake-up)");
        return {};
    }
    // With --busy 500 and a command at 2000 ms, selects up to 2499 ms are ignored and one at 2500
    // ms is answered.
    if (nowMs < busyUntilMs_) {
        Note("rx select " + digits + ": busy for " + std::to_string(busyUntilMs_ - nowMs) +
             " ms more, ignored");
        return {};
    }
    Bytes answer = StatusAnswer();
    // The note leaves out the frame's first byte and its last three, which leaves the body.
    Note("rx select " + digits + ": answer \"" + Printable(answer.substr(1, answer.size() - 4)) + "\"");
    if (corruptNextAnswer_) {
        corruptNextAnswer_ = false;
        // Inverting every bit guarantees a changed byte: 0x41 becomes 0xBE.
        answer[answer.size() - 1] = static_cast<char>(~static_cast<uint8_t>(answer.back()));
        Note("check code of this answer spoilt");
    }
    // The generator is touched only when noise is on. CR is drawn again rather than counted, so
    // the noise still reaches its length of 1 to 4 bytes.
    if (options_.noisePercent > 0 &&
        std::uniform_real_distribution<double>(0, 100)(noise_) < options_.noisePercent) {
        const int count = std::uniform_int_distribution<int>(1, 4)(noise_);
        Bytes noise;
        while (int(noise.size()) < count) {
            const char byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(noise_));
            if (byte != kCr) noise += byte;
        }
        Note("line noise \"" + Printable(noise) + "\" before this answer");
        answer = noise + answer;
    }
    return answer;
}

// With series "XY 0042" and status 417 the body is "XY 0042;417;0" before any command and "XY
// 0042;418;1" after the first one.
Bytes Ecr::StatusAnswer() {
    const Bytes body = options_.series + ";" + std::to_string(status_) + ";" +
                       std::to_string(executed_.size());
    return AnswerFrame(static_cast<uint8_t>(kLf), body);
}

void Ecr::Command(const Request& request, int64_t nowMs) {
    const std::string shown = "\"" + Printable(request.text) + "\"";
    if (!request.checkOk) {
        Note("rx command " + shown + " with a bad check code: ignored");
        return;
    }
    if (options_.silent) {
        Note("rx command " + shown + ": silent, not executed");
        return;
    }
    if (!selected_) {
        Note("rx command " + shown + " while not selected: ignored");
        return;
    }
    // Counted after the three checks above, so a frame with a bad check code, or one sent while
    // unselected, takes no number and cannot shift the scripted ones.
    const long long frame = ++frames_;
    const std::string label = "rx command #" + std::to_string(frame) + " " + shown;
    // Frame K is dealt with as usual (executed or refused), then the ECR dies.
    const auto dieIfDue = [this, frame] {
        if (frame != options_.dieAfter) return;
        dead_ = true;
        Note("dead after command frame " + std::to_string(frame) + ": answering nothing until SIGUSR1");
    };
    if (frame == options_.vanishOn) {
        vanished_ = true;
        Note(label + ": vanishing, not executed");
        return;
    }
    // Remembering the body makes a repetition fail too: if frame 2 is refused, the same body sent
    // as frame 3 is refused although 3 was never scripted.
    if (options_.refuse.count(frame) || refusedBodies_.count(request.text)) {
        refusedBodies_.insert(request.text);
        ++refused_;
        Note(label + ": refused, status stays " + std::to_string(status_));
        dieIfDue();
        return;
    }
    ExecutedCommand done;
    done.frame = frame;
    done.body = request.text;
    done.statusBefore = status_;
    done.statusAfter = ++status_;
    // Stored before onExecuted runs, because the callback renders the receipt from Executed() and
    // must find this command in it.
    executed_.push_back(done);
    Note(label + ": executed, status " + std::to_string(done.statusBefore) + " -> " +
         std::to_string(done.statusAfter));
    if (onExecuted) onExecuted(done);
    if (options_.loseAnswer.count(frame)) {
        silentUntilWake_ = true;
        Note("losing the answer: silent until the next wake-up");
    }
    // The flag waits for the next answer really built, so selects ignored as busy or silent do not
    // use it up.
    if (options_.corruptAnswer.count(frame)) corruptNextAnswer_ = true;
    if (options_.busyMs > 0) busyUntilMs_ = nowMs + options_.busyMs;
    dieIfDue();
}

}  // namespace tillwire
