/*
 * Answers one HTTP request at a time and keeps no state of its own: whatever is known about a
 * batch comes from the desk. AnswerRequest runs CheckRequest first, and a request refused there
 * never reaches Route or the desk. Route picks a handler by path, then by method, and the handler
 * turns the request into a desk call and the BatchView it gets back into JSON. Batches are looked
 * up under the configured token hash together with the key, so both have to match.
 */
#include "batch_api.h"

#include <nlohmann/json.hpp>

#include "request_checks.h"

namespace tillwire::http {

namespace {

using nlohmann::json;

constexpr char kBatches[] = "/v1/batches";
// The longest a single POST may hold its server thread while it waits for a result.
constexpr int kLongestWaitMs = 60 * 1000;

// Texts from command files need not be UTF-8 (a register's code page):
// what is not comes out replaced, never as an error.
std::string Dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json NullOr(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The fields depend on the state: "position" is there only while queued, "lines" and "answer" only
// when done, while "finished", "waiting" and "why" are present in every state and null when they
// do not apply. The result is a JSON value and not text, so that StatusAnswer can nest it in its
// own body.
json BatchObject(const BatchView& batch) {
    json object = {{"source", batch.source}, {"state", batch.state}, {"accepted", batch.accepted},
                   {"finished", NullOr(batch.finished)}};
    if (batch.source == "http") object["key"] = batch.key;
    if (!batch.name.empty()) object["name"] = batch.name;
    if (batch.state == "queued") object["position"] = batch.position;
    if (batch.state == "waiting") {
        json waiting = {{"reason", batch.waitingReason},
                        {"text", batch.waitingText},
                        {"since", NullOr(batch.waitingSince)}};
        // 0 means that no line is concerned, so the field is left out.
        if (batch.waitingLine > 0) waiting["line"] = batch.waitingLine;
        object["waiting"] = waiting;
    } else {
        object["waiting"] = nullptr;
    }
    if (batch.state == "done") {
        json lines = json::array();
        for (const LineView& line : batch.lines) {
            lines.push_back({{"text", line.text},
                             {"answer", line.answer},
                             {"outcome", line.outcome},
                             {"series", line.series},
                             {"status", line.status}});
        }
        object["lines"] = lines;
        object["answer"] = batch.answer;
    }
    object["why"] = NullOr(batch.why);
    return object;
}

// The body must be serialised already. no-store matters because the same address gives another
// answer as a batch moves on: a cached "queued" would mislead a client that asks again.
HttpResponse Json(int status, const std::string& body) {
    HttpResponse response;
    response.status = status;
    response.headers.push_back({"Content-Type", "application/json"});
    response.headers.push_back({"Cache-Control", "no-store"});
    response.body = body;
    return response;
}

HttpResponse Problem(int status, const std::string& detail) {
    HttpResponse response;
    response.status = status;
    response.headers.push_back({"Content-Type", "application/problem+json"});
    response.headers.push_back({"Cache-Control", "no-store"});
    response.body = ProblemJson(status, detail);
    return response;
}

// The key is escaped to stay one piece of the path; GetBatch undoes this with PercentDecode.
std::string LocationOf(const std::string& key) { return std::string(kBatches) + "/" + PercentEncode(key); }

// A batch not finished yet: where to ask again, and when.
void PointAt(HttpResponse& response, const std::string& key) {
    response.headers.push_back({"Location", LocationOf(key)});
    response.headers.push_back({"Retry-After", "1"});
}

HttpResponse StatusPage() {
    HttpResponse response;
    response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    response.headers.push_back({"Cache-Control", "no-store"});
    // The page needs nothing but itself and its own service.
    response.headers.push_back({"Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; img-src data:; frame-ancestors 'none'; base-uri 'none'; "
                                "form-action 'none'"});
    response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    response.headers.push_back({"Referrer-Policy", "no-referrer"});
    response.body = StatusPageHtml();
    return response;
}

// The desk is asked once, so the register, the count and the list come from one DeskStatus.
// "queue" counts unfinished batches only, while "batches" may hold finished ones too, so the two
// need not agree.
HttpResponse StatusAnswer(BatchDesk& desk, const std::string& version) {
    const DeskStatus status = desk.Status();
    json batches = json::array();
    for (const BatchView& batch : status.batches) batches.push_back(BatchObject(batch));
    const json body = {{"program", "tillwire-watch"},
                       {"version", version},
                       {"register",
                        {{"ready", status.reg.ready},
                         {"text", status.reg.text},
                         {"series", status.reg.series},
                         {"status", status.reg.status}}},
                       {"queue", status.queued},
                       {"batches", batches}};
    return Json(200, Dumped(body));
}

// Key, wait and body are all checked before Submit, so a malformed request leaves nothing in the
// queue.
HttpResponse PostBatch(const HttpConfig& config, BatchDesk& desk, const HttpRequest& request) {
    std::string key, why;
    if (!ReadIdempotencyKey(request.Header("idempotency-key"), key, why)) return Problem(400, why);
    int waitSeconds = 0;
    if (!ReadWaitSeconds(request.query, waitSeconds, why)) return Problem(400, why);
    std::string text;
    // Stands for a refused body unless ReadBatchBody sets another status.
    int status = 400;
    if (!ReadBatchBody(request, text, status, why)) return Problem(status, why);

    BatchView batch;
    switch (desk.Submit(config.tokenHash, key, text, batch, why)) {
    case Submitted::OtherBody:
        return Problem(422, "the key " + key + " was used for another batch; a new batch needs a new key");
    case Submitted::Failed:
        return Problem(503, "the batch could not be queued: " + why + "; nothing will be printed, try again");
    case Submitted::Known:
        // Finished covers "failed" as well as "done": a 200 says that the outcome is known, not
        // that the batch was printed. The client has to read "state".
        if (batch.Finished()) return Json(200, BatchJson(batch));
        {
            // A repeated POST for an unfinished batch is answered at once, whatever wait it asked
            // for; only a newly accepted batch is waited for below.
            HttpResponse busy = Problem(409, "batch " + key + " is still " + batch.state +
                                                 "; ask again at its Location for its result");
            PointAt(busy, key);
            return busy;
        }
    case Submitted::Accepted:
        break;
    }
    // Blocks this thread until the batch finishes or the time is up: a wait of 5 gives 5000 ms,
    // and nothing goes above 60000. Without a wait, batch stays as Submit filled it in.
    if (waitSeconds > 0) desk.AwaitFinished(config.tokenHash, key, std::min(waitSeconds * 1000, kLongestWaitMs), batch);
    if (batch.Finished()) return Json(200, BatchJson(batch));
    // Running out of time cancels nothing: the batch stays with the desk, and the client follows
    // it through Location.
    HttpResponse accepted = Json(202, BatchJson(batch));
    PointAt(accepted, key);
    return accepted;
}

// The decoded key passes the same ReadIdempotencyKey as the header of a POST, so both routes
// accept the same keys.
HttpResponse GetBatch(const HttpConfig& config, BatchDesk& desk, const std::string& encodedKey) {
    std::string decoded, key, why;
    // When decoding fails, the second check is not run and why stays empty; the message below
    // relies on that to tell a broken escape from a bad key.
    if (!PercentDecode(encodedKey, decoded) || !ReadIdempotencyKey(&decoded, key, why)) {
        return Problem(400, "the path does not name a batch key: " + (why.empty() ? "a broken %-escape" : why));
    }
    BatchView batch;
    if (!desk.Find(config.tokenHash, key, batch)) return Problem(404, "no batch has the key " + key);
    return Json(200, BatchJson(batch));
}

HttpResponse WrongMethod(const char* allowed) {
    HttpResponse response = Problem(405, std::string("this address answers ") + allowed);
    response.headers.push_back({"Allow", allowed});
    return response;
}

HttpResponse Route(const HttpConfig& config, BatchDesk& desk, const HttpRequest& request, const std::string& version) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (path == "/") return method == "GET" ? StatusPage() : WrongMethod("GET");
    if (path == "/v1/status") return method == "GET" ? StatusAnswer(desk, version) : WrongMethod("GET");
    if (path == kBatches) return method == "POST" ? PostBatch(config, desk, request) : WrongMethod("POST");
    const std::string prefix = std::string(kBatches) + "/";
    // Something must follow the slash: "/v1/batches/a1" gives the key "a1", while "/v1/batches/"
    // alone falls through to the 404.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
        return method == "GET" ? GetBatch(config, desk, path.substr(prefix.size())) : WrongMethod("GET");
    }
    return Problem(404, "nothing here; the service answers /, /v1/status and /v1/batches");
}

}  // namespace

std::string BatchJson(const BatchView& batch) { return Dumped(BatchObject(batch)); }

std::unique_ptr<HttpServer> ServeBatches(const HttpConfig& config, BatchDesk& desk, std::string& why) {
    // The handler can run on several server threads at once and holds only references, so locking
    // what they share is up to the desk.
    return HttpServer::Start(
        config.listen, config.limits,
        [&config, &desk](const HttpRequest& request) { return AnswerRequest(config, desk, request, TILLWIRE_VERSION); },
        why);
}

HttpResponse AnswerRequest(const HttpConfig& config, BatchDesk& desk, const HttpRequest& request,
                           const std::string& version) {
    const Checked checked = CheckRequest(config, request);
    if (!checked.ok) return checked.refusal;
    HttpResponse response = Route(config, desk, request, version);
    // Added after routing, so that 404, 405 and other errors carry the CORS headers too; without
    // them a browser would hide even the error text from a page of another origin. A refusal above
    // goes out just as CheckRequest built it.
    response.headers.insert(response.headers.end(), checked.cors.begin(), checked.cors.end());
    return response;
}

}  // namespace tillwire::http
