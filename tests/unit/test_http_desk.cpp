// The watcher's HTTP desk and routes without a socket: keys kept on disk,
// the same key answered from its record, a batch whose file never reached
// the queue queued again, old records pruned; the routes' answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "batch_api.h"
#include "http_desk.h"
#include "sha256.h"
#include "own_test_folder.h"
#include "temp_dir.h"

namespace tillwire::watch {
namespace {

using http::BatchView;
using http::Submitted;
using nlohmann::json;
using testing::TempDir;

// Already has a CR LF after each line, the form that ReadBatchBody produces, so the file in the
// queue can be compared with it byte for byte.
constexpr char kBatch[] = "S,1,______,_,__;1;1;1;0\r\nF,1,______,_,__;ITEM;1;1;1\r\n";

std::unique_ptr<OwnFolder> Folder(const TempDir& dir, const std::string& name) {
    return testing::OwnTestFolder(dir, name);
}

// The desk over the watcher's queue, as the watcher opens them at its start.
struct Desk {
    // Declared before the desk, which is built on it: members are destroyed in reverse order, so
    // at the end of a test the desk goes first.
    std::unique_ptr<BatchQueue> queue;
    std::unique_ptr<HttpDesk> desk;
    HttpDesk* operator->() { return desk.get(); }
    HttpDesk& operator*() { return *desk; }
};

// The order matters. The desk reads its key records first, because the queue asks it through
// Claims about a batch while loading. The other way round no key would be known yet, and a copy
// without a queue record could not be matched to its key.
Desk NewDesk(const TempDir& dir) {
    Desk opened;
    opened.queue = std::make_unique<BatchQueue>(Folder(dir, "Batches"), Folder(dir, "Queue"));
    opened.desk = std::make_unique<HttpDesk>(Folder(dir, "Keys"), *opened.queue);
    std::vector<std::string> notes;
    opened.desk->Load(notes);
    HttpDesk& desk = *opened.desk;
    opened.queue->Load([&desk](const std::string& id) { return desk.Claims(id); }, notes);
    // front() is evaluated only when the check fails, and then there is at least one note.
    EXPECT_TRUE(notes.empty()) << notes.front();
    return opened;
}

// Lists the batch copies in Batches, not the records in the folder Queue. A file's name is also
// the id that Find, Printing and Print take. The order of a directory listing is unspecified, so
// callers pick an entry only where they expect a single one.
std::vector<std::string> Queue(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("Batches"))) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// What the watcher's loop does with a printed batch: its result under the key.
void Print(Desk& desk, const TempDir& dir, const std::string& claimed) {
    // One result for each line of kBatch: the first succeeded with status 0041, the second failed
    // with 0042.
    RunReport report;
    report.lines = {{0, true, "AB1234", "0041"}, {1, false, "AB1234", "0042"}};
    std::string why;
    // Done comes before Remove because it is given the batch's text, which is read from the very
    // file that Remove takes away. The ASSERTs leave only this helper; the calling test goes on
    // after a failure.
    ASSERT_TRUE(desk->Done(claimed, dir.Read("Batches/" + claimed),
                           "S,1,AB1234,0041,Ok;1;1;1;0\r\nF,1,AB1234,0042,Er;ITEM;1;1;1\r\n", report, why))
        << why;
    ASSERT_TRUE(desk.queue->Remove(claimed, why)) << why;
}

TEST(HttpDesk, AKeyPrintsOnceAndIsAnsweredFromItsRecordAfterARestart) {
    TempDir dir;
    auto desk = NewDesk(dir);
    BatchView view;
    std::string why;
    ASSERT_EQ(desk->Submit("", "sale-1", kBatch, view, why), Submitted::Accepted) << why;
    EXPECT_EQ(view.state, "queued");
    const std::vector<std::string> queued = Queue(dir);
    ASSERT_EQ(queued.size(), 1u);
    BatchRecord batch;
    ASSERT_TRUE(desk.queue->Find(queued[0], batch));
    EXPECT_EQ(batch.source, BatchSource::Http);
    EXPECT_EQ(batch.key, "sale-1");
    EXPECT_EQ(dir.Read("Batches/" + queued[0]), kBatch);

    // While it waits: the same request is that batch, another body is refused,
    // and another token's scope is another key.
    EXPECT_EQ(desk->Submit("", "sale-1", kBatch, view, why), Submitted::Known);
    EXPECT_FALSE(view.Finished());
    EXPECT_EQ(desk->Submit("", "sale-1", "F,1,______,_,__;OTHER;1;1;1\r\n", view, why), Submitted::OtherBody);
    EXPECT_EQ(Queue(dir).size(), 1u);

    desk->Printing(queued[0]);
    ASSERT_TRUE(desk->Find("", "sale-1", view));
    EXPECT_EQ(view.state, "printing");
    Print(desk, dir, queued[0]);

    // A new program (a restart) knows the result and queues nothing.
    desk = NewDesk(dir);
    ASSERT_EQ(desk->Submit("", "sale-1", kBatch, view, why), Submitted::Known);
    EXPECT_EQ(view.state, "done");
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[0].outcome, "Ok");
    EXPECT_EQ(view.lines[1].outcome, "Er");
    EXPECT_EQ(view.lines[1].status, "0042");
    // The answer is the second line of the text given to Done, without its line end.
    EXPECT_EQ(view.lines[1].answer, "F,1,AB1234,0042,Er;ITEM;1;1;1");
    EXPECT_TRUE(Queue(dir).empty());
    EXPECT_EQ(desk->Submit("other-token-hash", "sale-1", kBatch, view, why), Submitted::Accepted);
}

TEST(HttpDesk, ABatchCutOffOnItsWayIntoTheQueueIsQueuedOnceByTheRetry) {
    // Cut off after the key's record: before the batch's copy (nothing of it
    // queued: the retry queues it), or after the copy and before its queue
    // record (the copy is taken in at the start as the key's batch: the retry
    // finds it queued).
    const struct {
        const char* cut;
        bool copyKept;
    } cases[] = {{"before the copy", false}, {"before the queue record", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        TempDir dir;
        auto desk = NewDesk(dir);
        BatchView view;
        std::string why;
        ASSERT_EQ(desk->Submit("", "sale-2", kBatch, view, why), Submitted::Accepted);
        const std::vector<std::string> queued = Queue(dir);
        ASSERT_EQ(queued.size(), 1u);
        // A batch's queue record has the same file name as its copy in Batches, so removing one or
        // both of them recreates the state after each kind of cut.
        std::filesystem::remove(dir.File("Queue/" + queued[0]));
        if (!c.copyKept) std::filesystem::remove(dir.File("Batches/" + queued[0]));
        desk = NewDesk(dir);
        EXPECT_EQ(desk->Submit("", "sale-2", kBatch, view, why),
                  c.copyKept ? Submitted::Known : Submitted::Accepted);
        EXPECT_EQ(desk->Submit("", "sale-2", kBatch, view, why), Submitted::Known);
        EXPECT_EQ(Queue(dir).size(), 1u);
        BatchRecord batch;
        // With the queue record gone, only the desk's claim can tell that the kept copy came over
        // HTTP.
        ASSERT_TRUE(desk.queue->Next(batch));
        EXPECT_EQ(batch.source, BatchSource::Http);
    }
}

TEST(HttpDesk, RecordsGoSevenDaysAfterTheirBatchFinished) {
    TempDir dir;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The limit of seven days is tried from both sides with 8 and 6, and a failed batch ages like
    // a finished one. A 0 stands for not finished: that record was accepted ten days ago and stays
    // all the same, as its age counts from the finish.
    const struct {
        const char* key;
        const char* state;
        long long finishedDaysAgo;
        bool kept;
    } cases[] = {{"old", "done", 8, false}, {"recent", "done", 6, true}, {"old-failed", "failed", 9, false},
                 {"unfinished", "queued", 0, true}};
    std::filesystem::create_directory(dir.File("Keys"));
    for (const auto& c : cases) {
        const json record = {{"format", 1}, {"scope", ""}, {"key", c.key}, {"body", "x"}, {"claimed", "c"},
                             {"accepted", now - 10 * 86400}, {"finished", c.finishedDaysAgo ? now - c.finishedDaysAgo * 86400 : 0},
                             {"state", c.state}, {"why", ""}, {"answer", ""}, {"lines", json::array()}};
        // Writes the record where the desk looks for it: with the empty scope, the name is the
        // hash of a line feed and the key, cut to 40 of its 64 digits.
        dir.Write("Keys/" + http::Sha256Hex(std::string("\n") + c.key).substr(0, 40) + ".json", record.dump());
    }
    auto desk = NewDesk(dir);
    desk->Prune();
    for (const auto& c : cases) {
        BatchView view;
        EXPECT_EQ(desk->Find("", c.key, view), c.kept) << c.key;
    }
    // A fresh desk knows only what is on disk; the two left are "recent" and "unfinished".
    EXPECT_EQ(NewDesk(dir)->Status().batches.size(), 2u);  // gone from the disk too
}

// The routes, on a real desk.
class Routes : public ::testing::Test {
protected:
    // Splits the target at the first question mark as a server would. Without one, find gives
    // npos, so substr takes the whole target as path and the query stays empty.
    http::HttpResponse Ask(const std::string& method, const std::string& target, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::HttpRequest request;
        request.method = method;
        const size_t query = target.find('?');
        request.path = target.substr(0, query);
        request.query = query == std::string::npos ? "" : target.substr(query + 1);
        request.headers = {{"host", "127.0.0.1:8411"}};
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());
        request.body = body;
        return http::AnswerRequest(config_, *desk_, request, "9.9.9");
    }
    // Gives "" both for a missing header and for an empty one.
    static std::string Header(const http::HttpResponse& response, const std::string& name) {
        for (const auto& [key, value] : response.headers) {
            if (key == name) return value;
        }
        return "";
    }
    std::pair<std::string, std::string> Key(const std::string& key) { return {"idempotency-key", key}; }
    std::pair<std::string, std::string> Text() { return {"content-type", "text/plain; charset=utf-8"}; }

    // The order of these members matters: desk_ is opened in dir_, so the folder must be created
    // before it, and it is destroyed after it.
    TempDir dir_;
    http::HttpConfig config_;
    Desk desk_ = NewDesk(dir_);
};

TEST_F(Routes, ABatchsWayThroughTheApi) {
    EXPECT_EQ(Ask("POST", "/v1/batches?wait=0", kBatch, {Text()}).status, 400);  // no key
    EXPECT_EQ(Ask("POST", "/v1/batches?wait=x", kBatch, {Key("\"a\""), Text()}).status, 400);
    EXPECT_TRUE(Queue(dir_).empty());

    http::HttpResponse first = Ask("POST", "/v1/batches?wait=0", kBatch, {Key("\"sale/1 ü\""), Text()});
    ASSERT_EQ(first.status, 400) << first.body;  // a key is visible ASCII
    // wait=0 asks for an answer at once. Nothing prints in the background here, so a longer wait
    // would only hold up the test.
    first = Ask("POST", "/v1/batches?wait=0", kBatch, {Key("\"sale/1\""), Text()});
    ASSERT_EQ(first.status, 202) << first.body;
    const std::string location = Header(first, "Location");
    EXPECT_EQ(location, "/v1/batches/sale%2F1");
    EXPECT_EQ(json::parse(first.body)["state"], "queued");

    // The key without quotes is the same key. As its batch is still waiting to be printed, the
    // repeat gets 409; a different body under the key gets 422 instead.
    EXPECT_EQ(Ask("POST", "/v1/batches?wait=0", kBatch, {Key("sale/1"), Text()}).status, 409);
    const http::HttpResponse other = Ask("POST", "/v1/batches", "F;OTHER\r\n", {Key("sale/1"), Text()});
    EXPECT_EQ(other.status, 422);
    EXPECT_EQ(Header(other, "Content-Type"), "application/problem+json");
    EXPECT_EQ(Ask("GET", location).status, 200);

    Print(desk_, dir_, Queue(dir_).at(0));
    // The same request again (LF this time: the same lines) gets the stored result.
    std::string lf = kBatch;
    // Each pass turns one CR LF into LF, so the loop ends when none is left.
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
    const http::HttpResponse again = Ask("POST", "/v1/batches", lf, {Key("sale/1"), Text()});
    ASSERT_EQ(again.status, 200) << again.body;
    const json done = json::parse(again.body);
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["lines"][1]["outcome"], "Er");
    EXPECT_TRUE(Queue(dir_).empty());

    const json status = json::parse(Ask("GET", "/v1/status").body);
    EXPECT_EQ(status["queue"], 0);
    EXPECT_EQ(status["register"]["series"], "AB1234");
    EXPECT_EQ(status["batches"][0]["key"], "sale/1");
}

TEST_F(Routes, WhatIsNotAnAddressOrMethodOfTheService) {
    // A malformed escape is a bad request (400), while ..%2F decodes to a valid key that nobody
    // used and is simply not found. A known address with the wrong method gives 405, an unknown
    // one 404.
    const struct {
        const char* method;
        const char* target;
        int status;
    } cases[] = {{"GET", "/v1/batches/nothing-here", 404},
                 {"GET", "/v1/batches/%zz", 400},
                 {"GET", "/v1/batches/..%2F..%2Fetc%2Fpasswd", 404},
                 {"PUT", "/v1/batches", 405},
                 {"DELETE", "/v1/batches/x", 405},
                 {"POST", "/v1/status", 405},
                 {"GET", "/../../etc/passwd", 404},
                 {"GET", "/nothing", 404}};
    for (const auto& c : cases) {
        const http::HttpResponse response = Ask(c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(Header(response, "Content-Type"), "application/problem+json") << c.target;
    }
    EXPECT_EQ(Header(Ask("PUT", "/v1/batches"), "Allow"), "POST");
    const http::HttpResponse page = Ask("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(Header(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_TRUE(Queue(dir_).empty());
}

}  // namespace
}  // namespace tillwire::watch
