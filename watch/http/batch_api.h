#pragma once
// The routes of the watcher's HTTP service: a request in, an answer out.
//   GET  /                   the status page
//   GET  /v1/status          the register, the queue and the last batches
//   POST /v1/batches         a batch under an Idempotency-Key
//   GET  /v1/batches/{key}   one batch
// Every request first passes the checks of request_checks.h (Host, Origin,
// token); errors are application/problem+json.
#include <memory>
#include <string>

#include "batch_desk.h"
#include "http_config.h"
#include "http_server.h"

namespace tillwire::http {

HttpResponse AnswerRequest(const HttpConfig& config, BatchDesk& desk, const HttpRequest& request,
                           const std::string& version);

// The service as [Http] sets it, answering from the server's threads through
// the desk; config and desk must outlive it. Null with why when it cannot
// listen.
std::unique_ptr<HttpServer> ServeBatches(const HttpConfig& config, BatchDesk& desk, std::string& why);

// The batch as the API shows it (JSON).
std::string BatchJson(const BatchView& batch);

// The status page (status_page.html, built into the program).
const std::string& StatusPageHtml();

}  // namespace tillwire::http
