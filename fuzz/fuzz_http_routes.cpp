// The watcher's HTTP routes with any request the library could hand them:
// every answer is a status from 200 to 599, a JSON answer parses, a refused
// request never reaches the desk, and nothing is queued without a key.
// Input: one byte of settings (bit 0: a token is set, bit 1: an origin is
// allowed), then "METHOD TARGET", header lines "name: value", an empty line
// and the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "batch_api.h"
#include "fuzz_check.h"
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
    const HttpRequest request = RequestOf(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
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
