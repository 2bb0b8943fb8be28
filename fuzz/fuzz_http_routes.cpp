// The watcher's HTTP routes with any request the library could hand them,
// after the server's check of how the body is framed: a request it lets
// through has one reading of where its body ends and one Host; every
// answer is a status from 200 to 599, a JSON answer parses, a refused
// request never reaches the desk, and nothing is queued without a key.
// Input: one byte of settings (bit 0: a token is set, bit 1: an origin is
// allowed, bit 2: the request is HTTP/1.0), then "METHOD TARGET", header
// lines "name: value", an empty line and the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_api.h"
#include "fuzz_check.h"
#include "request_framing.h"
#include "sha256.h"

namespace {

using namespace tillwire::http;
using tillwire::fuzzing::Check;

// A desk in memory: what the routes ask of the watcher, without a disk.
class MemoryDesk : public BatchDesk {
public:
    Submitted Submit(const std::string& scope, const std::string& key, const std::string& text, BatchView& view,
                     std::string&) override {
        Check(!key.empty() && key.size() <= 128, "a batch is queued only under a key of 1 to 128 characters");
        Check(text.find('\0') == std::string::npos, "a queued batch holds no 0 byte");
        Check(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, "a queued batch ends in CR LF");
        auto [place, fresh] = batches_.emplace(scope + "\n" + key, std::make_pair(text, BatchView{}));
        if (!fresh && place->second.first != text) return Submitted::OtherBody;
        place->second.second.key = key;
        place->second.second.source = "http";
        place->second.second.state = key.size() % 2 ? "done" : "queued";
        view = place->second.second;
        return fresh ? Submitted::Accepted : Submitted::Known;
    }
    bool Find(const std::string& scope, const std::string& key, BatchView& view) override {
        auto place = batches_.find(scope + "\n" + key);
        if (place == batches_.end()) return false;
        view = place->second.second;
        return true;
    }
    bool AwaitFinished(const std::string& scope, const std::string& key, int, BatchView& view) override {
        return Find(scope, key, view);
    }
    DeskStatus Status() override { return DeskStatus{}; }
    size_t Queued() const { return batches_.size(); }

private:
    std::map<std::string, std::pair<std::string, BatchView>> batches_;
};

// What a reader that takes the first or the last header of a name would
// make of the request: both readings agree on a request the server lets
// through.
struct Readings {
    std::vector<std::string> lengths, codings, hosts;
};

std::string LowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

std::string Bare(const std::string& value) {
    const size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
}

Readings ReadingsOf(const RawHeaders& headers) {
    Readings readings;
    for (const auto& [name, value] : headers) {
        const std::string lower = LowerAscii(name);
        if (lower == "content-length") readings.lengths.push_back(Bare(value));
        if (lower == "transfer-encoding") readings.codings.push_back(LowerAscii(Bare(value)));
        if (lower == "host") readings.hosts.push_back(Bare(value));
    }
    return readings;
}

RawHeaders RawHeadersOf(const std::string& input) {
    RawHeaders headers;
    size_t at = input.find('\n');
    while (at != std::string::npos) {
        const size_t end = input.find('\n', at + 1);
        const std::string line = input.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        if (line.empty()) break;
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers.emplace_back(line.substr(0, colon), value);
    }
    return headers;
}

HttpRequest RequestOf(const std::string& input) {
    HttpRequest request;
    size_t at = input.find('\n');
    const std::string first = input.substr(0, at);
    const size_t blank = first.find(' ');
    request.method = first.substr(0, blank);
    const std::string target = blank == std::string::npos ? std::string() : first.substr(blank + 1);
    const size_t query = target.find('?');
    request.path = target.substr(0, query);
    request.query = query == std::string::npos ? std::string() : target.substr(query + 1);
    while (at != std::string::npos) {
        const size_t end = input.find('\n', at + 1);
        const std::string line = input.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        if (line.empty()) break;
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(name, value);
    }
    if (at != std::string::npos) request.body = input.substr(at + 1);
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    HttpConfig config;
    if (data[0] & 1) config.tokenHash = Sha256Hex("secret");
    if (data[0] & 2) config.allowOrigins = {"https://pos.example.com"};
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const RawHeaders raw = RawHeadersOf(input);
    const std::string version = (data[0] & 4) ? "1.0" : "1.1";
    const std::string fault = FramingFault(raw, version);
    const Readings readings = ReadingsOf(raw);
    if (!fault.empty()) return 0;  // answered 400 by the server, the connection closed
    Check(raw.size() < static_cast<size_t>(kMostHeaderLines), "fewer header lines than the library keeps");
    Check(readings.lengths.size() <= 1, "one Content-Length at most");
    Check(readings.lengths.empty() ||
              readings.lengths[0].find_first_not_of("0123456789") == std::string::npos,
          "a length is digits only");
    Check(readings.codings.empty() || (readings.codings.size() == 1 && readings.codings[0] == "chunked" &&
                                       readings.lengths.empty() && version == "1.1"),
          "chunked alone, on HTTP/1.1");
    Check(readings.hosts.size() <= 1, "one Host at most");
    if (!readings.hosts.empty()) {
        const std::string& host = readings.hosts[0];
        const size_t close = host.rfind(']');
        const size_t colon = host.find(':', close == std::string::npos ? 0 : close);
        if (host[0] != '[' && colon != std::string::npos) {
            Check(host.find_first_not_of("0123456789", colon + 1) == std::string::npos, "a port is a number");
        }
    }

    const HttpRequest request = RequestOf(input);
    MemoryDesk desk;
    const HttpResponse response = AnswerRequest(config, desk, request, "0.0.0");
    Check(response.status >= 200 && response.status <= 599, "the status is an HTTP status");
    std::string type;
    for (const auto& [name, value] : response.headers) {
        if (name == "Content-Type") type = value;
    }
    if (type == "application/json" || type == "application/problem+json") {
        Check(nlohmann::json::accept(response.body), "a JSON answer parses");
    }
    if (request.Header("idempotency-key") == nullptr) Check(desk.Queued() == 0, "nothing is queued without a key");
    if (response.status == 401 || response.status == 403 || response.status == 421) {
        Check(desk.Queued() == 0, "a refused request queues nothing");
    }
    return 0;
}
