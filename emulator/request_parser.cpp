/*
 * A state machine that turns single bytes into requests, returning kind None until one is
 * complete. DC1 opens a select and LF a command frame; wake-ups, acknowledgements and stray bytes
 * complete at once. Each completed request leaves through Reset, which puts the machine back in
 * Idle for the next byte.
 */
#include "request_parser.h"

#include <utility>

#include "ecr_link.h"

namespace tillwire {
namespace {

bool IsAddressChar(uint8_t byte, const Bytes& sofar) {
    return (byte >= '0' && byte <= '9') || (byte == '-' && sofar.empty());
}

}  // namespace

// The text comes by value, so a caller can pass text_ itself: the copy exists before the clear.
// bodyLength_ is left alone, as the overlong case reads it afterwards.
Request RequestParser::Reset(Request::Kind kind, Bytes text) {
    state_ = Idle;
    text_.clear();
    Request request;
    request.kind = kind;
    request.text = std::move(text);
    return request;
}

Request RequestParser::Feed(uint8_t byte) {
    const char c = static_cast<char>(byte);
    switch (state_) {
        case Idle:
            if (c == kFill) return {};
            // The three DC3 of one wake-up make one request.
            if (c == kDc3 && inWake_) return {};
            // Fill bytes returned earlier, so they do not split a wake-up; any other byte ends it.
            inWake_ = c == kDc3;
            if (c == kDc3) return Reset(Request::Wake, {});
            if (c == kAck) return Reset(Request::Ack, {});
            if (c == kDc1) {
                state_ = SelectAddress;
                text_.clear();
                return {};
            }
            if (c == kLf) {
                state_ = FrameBody;
                text_.clear();
                bodyLength_ = 0;
                return {};
            }
            return Reset(Request::Stray, Bytes(1, c));
        case SelectAddress:
            if (c == kDc1 && text_.empty()) return {};  // the second DC1
            if (IsAddressChar(byte, text_)) {
                text_ += c;
                return {};
            }
            // The select is complete with the first fill byte after its digits.
            if (c == kFill && !text_.empty() && text_ != "-") return Reset(Request::Select, text_);
            // A fill byte after no digits, or after "-" alone, also ends here.
            return Reset(Request::Stray, Bytes(1, kDc1) + text_ + c);
        case FrameBody:
            if (c == kCr) {
                state_ = FrameCheckHigh;
                return {};
            }
            // Past the bound the frame goes on to its CR, but its bytes are
            // no longer kept: bytes of a command are never requests.
            if (++bodyLength_ <= maxBodyLength_) {
                text_ += c;
            } else if (text_.size() > kOverlongShown) {
                // At the default limit, byte 1048577 of the body cuts the kept text to 64 bytes.
                text_.resize(kOverlongShown);
                text_.shrink_to_fit();
            }
            return {};
        case FrameCheckHigh:
            checkHigh_ = byte;
            state_ = FrameCheckLow;
            return {};
        case FrameCheckLow: {
            if (bodyLength_ > maxBodyLength_) {
                Request request = Reset(Request::Overlong, text_);
                request.length = bodyLength_;
                return request;
            }
            // The check covers the body and its CR, but not the LF, and must be computed before
            // Reset empties text_.
            const CheckCode expected = FrameCheckCode(text_ + kCr);
            const bool ok = expected.High == checkHigh_ && expected.Low == byte;
            Request request = Reset(Request::Command, text_);
            request.checkOk = ok;
            return request;
        }
    }
    return {};
}

}  // namespace tillwire
