#pragma once
// Splits the byte stream the driver sends into the requests an ECR reacts to.
// It works byte by byte so that the ECR can answer a request the moment it is
// complete, whatever else is still queued behind it.
#include <cstdint>

#include "bytes.h"

namespace tillwire {

struct Request {
    enum Kind { None, Wake, Select, Ack, Command, Stray };
    Kind kind = None;
    Bytes text;            // Select: the address digits; Command: the body; Stray: the bytes
    bool checkOk = false;  // Command: the check code matched
};

class RequestParser {
public:
    // Feeds one received byte; returns the request it completes, if any.
    Request Feed(uint8_t byte);

private:
    enum State { Idle, SelectAddress, FrameBody, FrameCheckHigh, FrameCheckLow };
    Request Reset(Request::Kind kind, Bytes text);

    State state_ = Idle;
    Bytes text_;
    uint8_t checkHigh_ = 0;
    bool inWake_ = false;  // the last byte other than a fill byte was DC3
};

}  // namespace tillwire
