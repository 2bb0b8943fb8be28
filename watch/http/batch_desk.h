#pragma once
// What the HTTP routes ask of the watcher: take a batch under a key, tell a
// batch's state, tell the register's. The watcher's side (watch/http_desk.h)
// keeps the keys on disk and the batches in its one queue; the routes only
// turn requests into these calls and the answers into JSON.
#include <cstddef>
#include <string>
#include <vector>

namespace tillwire::http {

struct LineView {
    std::string text;     // the line as sent
    std::string answer;   // the line as answered (placeholders filled)
    std::string outcome;  // "Ok", "Er", or "" for a line that sends nothing
    std::string series;
    std::string status;
};

struct BatchView {
    std::string key;     // the Idempotency-Key (HTTP batches)
    std::string source;  // "http" or "folder"
    std::string name;    // the dropped file's name (folder batches)
    // "queued", "printing", "waiting", "done", "failed"
    std::string state;
    std::string accepted, finished;  // UTC, ISO 8601; finished empty until then
    size_t position = 0;             // queued: batches before it
    std::string waitingReason;       // waiting: "port", "no-answer", "in-doubt", "other"
    std::string waitingText;         // waiting: in words
    size_t waitingLine = 0;          // in-doubt: the line sent and not confirmed; no-answer: where it stopped
    std::string waitingSince;        // waiting: since when (UTC, ISO 8601)
    std::vector<LineView> lines;     // done: one per line of the batch
    std::string answer;              // done: the whole answer text
    std::string why;                 // failed: why nothing was printed
    bool Finished() const { return state == "done" || state == "failed"; }
};

struct RegisterView {
    bool ready = true;
    std::string text;    // "ready", or why not, in words
    std::string series;  // as last read ("" before the first batch)
    std::string status;
};

struct DeskStatus {
    RegisterView reg;
    size_t queued = 0;               // batches not finished
    std::vector<BatchView> batches;  // the last ones, newest first
};

enum class Submitted {
    Accepted,   // new: queued, durably
    Known,      // the same key and body: `view` is that batch (finished or not)
    OtherBody,  // the same key with another body
    Failed,     // it could not be queued (why): nothing was kept
};

class BatchDesk {
public:
    virtual ~BatchDesk() = default;
    // scope keeps keys apart per token. commandText has CR LF line ends.
    virtual Submitted Submit(const std::string& scope, const std::string& key, const std::string& commandText,
                             BatchView& view, std::string& why) = 0;
    // False when the key is unknown in that scope.
    virtual bool Find(const std::string& scope, const std::string& key, BatchView& view) = 0;
    // Waits until the batch has finished or waitMs have passed (or the
    // program stops); view is its state then. False when the key is unknown.
    virtual bool AwaitFinished(const std::string& scope, const std::string& key, int waitMs, BatchView& view) = 0;
    virtual DeskStatus Status() = 0;
};

}  // namespace tillwire::http
