// The emulator's request parser on any bytes. The first part of the input is
// a command body: sent as a command frame in front of the rest, it must come
// out as that one command, and the rest must parse as it does on its own (no
// byte of a command is ever read as a request).
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "ecr_link.h"
#include "fuzz_check.h"
#include "request_parser.h"
#include "text_helpers.h"

using namespace tillwire;
using fuzzing::Check;

namespace {

struct Seen {
    Request::Kind kind;
    Bytes text;
    bool checkOk;
    size_t length;
    bool operator==(const Seen& o) const {
        return kind == o.kind && text == o.text && checkOk == o.checkOk && length == o.length;
    }
};

std::vector<Seen> Parse(RequestParser& parser, const Bytes& bytes) {
    std::vector<Seen> out;
    for (char c : bytes) {
        const Request r = parser.Feed(static_cast<uint8_t>(c));
        if (r.kind != Request::None) out.push_back({r.kind, r.text, r.checkOk, r.length});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t bound = in.ConsumeIntegralInRange<size_t>(1, 64);
    Bytes body = in.ConsumeRandomLengthString(256);
    body.erase(std::remove(body.begin(), body.end(), kCr), body.end());  // a CR ends any body
    const Bytes rest = in.ConsumeRemainingBytesAsString();

    // Any bytes: nothing breaks, every request is a whole one.
    RequestParser plain;
    Parse(plain, rest);

    for (size_t limit : {RequestParser::kMaxBodyLength, bound}) {
        RequestParser parser(limit), alone(limit);
        const std::vector<Seen> all = Parse(parser, CommandFrame(body) + rest);
        const std::vector<Seen> tail = Parse(alone, rest);
        Check(!all.empty(), "the command frame gave no request");
        const Seen& first = all.front();
        if (body.size() <= limit) {
            Check(first.kind == Request::Command && first.checkOk && first.text == UpperAscii(body), "command");
        } else {
            Check(first.kind == Request::Overlong && first.length == body.size(), "overlong frame");
        }
        Check(std::vector<Seen>(all.begin() + 1, all.end()) == tail, "bytes after the frame");
    }
    return 0;
}
