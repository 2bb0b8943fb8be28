#pragma once
// Splits the byte stream the driver sends into the requests an ECR reacts to.
// It works byte by byte so that the ECR can answer a request the moment it is
// complete, whatever else is still queued behind it.
#include <cstdint>

#include "bytes.h"

namespace tillwire {

struct Request {
    enum Kind { None, Wake, Select, Ack, Command, Overlong, Stray };
    Kind kind = None;
    Bytes text;            // Select: the address digits; Command: the body; Stray: the bytes;
                           // Overlong: the first bytes of the body
    bool checkOk = false;  // Command: the check code matched
    size_t length = 0;     // Overlong: the body's length
};

class RequestParser {
public:
    // A command body longer than this is not kept: the frame is skipped whole
    // up to its CR and check bytes and reported as Overlong, so that no part
    // of it is ever read as requests of its own.
    static constexpr size_t kMaxBodyLength = 1 << 20;
    static constexpr size_t kOverlongShown = 64;  // bytes of an overlong body kept for the log

    explicit RequestParser(size_t maxBodyLength = kMaxBodyLength) : maxBodyLength_(maxBodyLength) {}

    // Feeds one received byte; returns the request it completes, if any.
    Request Feed(uint8_t byte);

private:
    enum State { Idle, SelectAddress, FrameBody, FrameCheckHigh, FrameCheckLow };
    Request Reset(Request::Kind kind, Bytes text);

    size_t maxBodyLength_;
    State state_ = Idle;
    Bytes text_;
    size_t bodyLength_ = 0;  // the whole body, also past what text_ keeps
    uint8_t checkHigh_ = 0;
    bool inWake_ = false;  // the last byte other than a fill byte was DC3
};

}  // namespace tillwire
