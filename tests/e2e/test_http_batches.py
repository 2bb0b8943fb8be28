"""The watcher's HTTP way in, end to end: the real tillwire-watch process
against the emulator, batches posted with Python's own HTTP client and raw
sockets. Every line is executed exactly once (the emulator's journal says so),
a repeated request never prints again, a kill in the middle of a batch loses
and repeats nothing, folder files and HTTP batches share one queue, and
hostile or broken requests are refused without printing anything while the
service goes on serving."""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DIST_DIR, on_wine, wait_for  # noqa: E402
from test_watch import Shop  # noqa: E402

SERIES = "AB1234"
SERVING = re.compile(r"tillwire-watch: serving http://([^/\s]+):(\d+)/")
EXIT_WRONG_PARAMETERS = 5
ORIGIN = "https://pos.example.com"
# A problem's title is the status's reason phrase as HTTP names it today.
TITLES = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
          409: "Conflict", 413: "Content Too Large", 415: "Unsupported Media Type", 421: "Misdirected Request",
          422: "Unprocessable Content", 431: "Request Header Fields Too Large"}
MAX_BODY = 2048


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sale(tag, count):
    """count command lines, each with a text of its own: the journal tells
    every line from every other."""
    return ["F,1,_ __;%s-%d" % (tag, n) for n in range(1, count + 1)]


def text_of(lines, eol="\r\n"):
    return "".join(line + eol for line in lines).encode()


def bodies_of(lines):
    """What the emulator's journal shows for the lines that send something."""
    return ["F;" + line.split(";", 1)[1].upper() for line in lines if line.startswith("F,")]


class Answer:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def header(self, name):
        return self.headers.get(name)

    def __repr__(self):
        return "<%d %s %r>" % (self.status, self.reason, self.body[:400])


def call(port, method, path, body=None, headers=None, timeout=90):
    """One request on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return Answer(response.status, response.reason, response.headers, response.read())
    finally:
        connection.close()


def raw_exchange(port, data, timeout=30):
    """Sends data as it is and reads one answer, or until the server closes
    (or the timeout): the answer's status code, None when none came."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may answer and close before reading it all
        received = b""
        try:
            while True:
                head, ends, rest = received.partition(b"\r\n\r\n")
                if ends:
                    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                    if len(rest) >= (int(length.group(1)) if length else 0):
                        break
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    found = re.match(rb"HTTP/1\.[01] (\d{3}) ", received)
    return int(found.group(1)) if found else None


class HttpShop(Shop):
    """Shop (a program folder with tillwire-watch) whose Tillwire.ini has an
    [Http] section; port() reads the port each start says it serves on."""

    def __init__(self, device, http_keys):
        super().__init__(device)
        with open(os.path.join(self.root, "Tillwire.ini"), "a", newline="") as f:
            f.write("[Http]\r\n" + "".join("%s=%s\r\n" % kv for kv in http_keys.items()))

    def start(self):
        watcher = super().start()
        wait_for(lambda: self.serving(len(self.watchers) - 1) or watcher.poll() is not None,
                 "the watcher to serve HTTP")
        if watcher.poll() is not None:
            raise AssertionError("the watcher ended (%s): %s" % (watcher.returncode, self.log()))
        return watcher

    def serving(self, start):
        with open(os.path.join(self.root, "watch-%d.log" % start), "rb") as f:
            found = SERVING.search(f.read().decode(errors="replace"))
        return found and int(found.group(2))

    def port(self):
        return self.serving(len(self.watchers) - 1)

    def kill(self):
        watcher = self.watchers[-1]
        watcher.kill()
        watcher.wait(timeout=60)


class HttpCase(unittest.TestCase):
    """One emulator, one watcher with [Http] per test."""

    http_keys = {}
    token = None

    def setUp(self):
        self.ecr = Emulator(status=417, series=SERIES).__enter__()
        self.addCleanup(self.ecr.__exit__, None, None, None)
        self.shop = HttpShop(self.ecr.port, self.http_keys)
        self.addCleanup(self.shop.close)

    def auth(self, headers=None):
        headers = dict(headers or {})
        if self.token:
            headers.setdefault("Authorization", "Bearer " + self.token)
        return headers

    def post(self, key, lines=None, body=None, wait=None, content_type="text/plain; charset=utf-8", headers=None,
             port=None):
        """POST /v1/batches; key is quoted as a string unless None (no key)."""
        if body is None:
            body = text_of(lines)
        headers = self.auth(headers)
        if key is not None:
            headers.setdefault("Idempotency-Key", '"%s"' % key)
        if content_type is not None:
            headers.setdefault("Content-Type", content_type)
        path = "/v1/batches" + ("" if wait is None else "?wait=%s" % wait)
        return call(port or self.shop.port(), "POST", path, body=body, headers=headers)

    def get(self, path, headers=None, port=None):
        return call(port or self.shop.port(), "GET", path, headers=self.auth(headers))

    def batch(self, key):
        return self.get("/v1/batches/" + quote(key, safe=""))

    def journal_bodies(self):
        return [body for _, body, _, _ in self.ecr.journal()]

    def assert_problem(self, answer, status, what=""):
        """An error answer: the status (or one of a tuple), and a problem
        document that says it."""
        statuses = status if isinstance(status, tuple) else (status,)
        self.assertIn(answer.status, statuses, "%s: %r" % (what, answer))
        self.assertTrue(answer.header("Content-Type").startswith("application/problem+json"), what)
        problem = answer.json()
        self.assertEqual(problem["status"], answer.status, what)
        self.assertEqual(problem["type"], "about:blank", what)
        self.assertEqual(problem["title"], TITLES[answer.status], what)
        self.assertIsInstance(problem["detail"], str, what)

    def assert_done(self, answer, key, lines):
        """A finished batch whose lines were each executed once, answered
        from the emulator's own statuses."""
        self.assertEqual(answer.status, 200, answer)
        batch = answer.json()
        self.assertEqual((batch["key"], batch["source"], batch["state"], batch["why"]), (key, "http", "done", None))
        before = {body: b for _, body, b, _ in self.ecr.journal()}
        expected_text = ""
        self.assertEqual(len(batch["lines"]), len(lines), batch)
        for line, got in zip(lines, batch["lines"]):
            self.assertEqual(got["text"], line)
            if line.startswith("F,"):
                status = before[bodies_of([line])[0]]
                answered = line.replace("_ __", "%d Ok" % status, 1)
                self.assertEqual((got["answer"], got["outcome"], got["series"], int(got["status"])),
                                 (answered, "Ok", SERIES, status))
            else:
                answered = line
                self.assertEqual(got["outcome"], "", "a line that sends nothing")
            expected_text += answered + "\r\n"
        self.assertEqual(batch["answer"], expected_text)
        self.assertIsNotNone(batch["finished"])
        return batch

    def assert_only_printed(self, expected_bodies, tag="END"):
        """Nothing else was printed, and nothing queued is left behind: a
        last batch is posted and answered, and the journal holds exactly the
        expected lines, then that batch's."""
        last = sale(tag, 1)
        self.assert_done(self.post("last-" + tag, last, wait=60), "last-" + tag, last)
        self.assertEqual(self.journal_bodies(), list(expected_bodies) + bodies_of(last))
        self.assertEqual(self.get("/v1/status").json()["queue"], 0)


@unittest.skipIf(on_wine(), "the Linux watcher")
class Batches(HttpCase):
    """Batches posted to a watcher on a fixed port, as a shop sets it up
    (its key records live under the port's folder, so restarts find them)."""

    def setUp(self):
        self.http_keys = {"Listen": "127.0.0.1:%d" % free_port(), "MaxBodyBytes": MAX_BODY}
        super().setUp()

    def test_a_batch_is_printed_once_however_often_it_is_asked_for(self):
        self.shop.start()
        lines = sale("a", 2) + ["", "F,1,_ __;a-3"]
        first = self.assert_done(self.post("sale-1001", lines), "sale-1001", lines)
        printed = bodies_of(lines)
        self.assertEqual(self.journal_bodies(), printed)

        # Asked again in every form of the same bytes: the stored result.
        same_bytes = [
            ("the same text", {"body": text_of(lines)}),
            ("LF line ends", {"body": text_of(lines, "\n")}),
            ("JSON lines", {"body": json.dumps({"lines": lines}).encode(), "content_type": "application/json"}),
            ("a bare key", {"body": text_of(lines), "headers": {"Idempotency-Key": "sale-1001"}}),
        ]
        for what, form in same_bytes:
            with self.subTest(what):
                again = self.post("sale-1001", **form)
                self.assertEqual(again.status, 200, again)
                self.assertEqual(again.json(), first)
        self.assertEqual(self.batch("sale-1001").json(), first)
        self.assert_problem(self.post("sale-1001", sale("other", 1)), 422, "the key with another body")

        # A new key with the same lines is a new sale: printed again.
        self.assert_done(self.post("sale-1002", lines), "sale-1002", lines)
        printed += bodies_of(lines)

        # After a restart the keys are still known.
        self.shop.stop()
        self.shop.start()
        again = self.post("sale-1001", lines)
        self.assertEqual((again.status, again.json()), (200, first))
        self.assert_problem(self.post("sale-1001", sale("other", 1)), 422, "after a restart, another body")
        self.assertEqual(self.batch("sale-1001").json(), first)
        self.assert_problem(self.batch("sale-1003"), 404, "a key never posted")
        self.assert_only_printed(printed)

    def test_killed_while_a_batch_prints_the_client_repeats_and_each_line_prints_once(self):
        lines = sale("k", 6)
        for killed_after in (1, 4):
            with self.subTest(killed_after_command=killed_after):
                self.doCleanups()
                self.setUp()
                self.shop.start()
                key = "kill-%d" % killed_after
                client = RepeatingClient(self.shop.port(), key, text_of(lines))
                wait_for(lambda: len(self.ecr.journal()) >= killed_after, "command %d" % killed_after)
                self.shop.kill()
                self.shop.start()
                client.join()
                self.assertEqual(client.final.status, 200, client.seen)
                self.assertTrue(set(client.seen) <= {"no connection", 200, 409}, client.seen)
                self.assert_done(client.final, key, lines)
                self.assertEqual(self.journal_bodies(), bodies_of(lines), "each line once")
                self.assertEqual(self.post(key, lines).json(), client.final.json(), "the stored result")

    def test_refused_requests_print_nothing(self):
        self.shop.start()
        lines = sale("r", 1)
        good = text_of(lines)
        cases = [
            ("no key", 400, {"key": None}),
            ("an empty key", 400, {"key": ""}),
            ("a key of 129 characters", 400, {"key": "k" * 129}),
            ("a key with a blank", 400, {"key": "sale 1"}),
            ("a key with a backslash", 400, {"key": "sale\\1"}),
            ("a key with a quote", 400, {"key": None, "headers": {"Idempotency-Key": '"sa"le"'}}),
            ("a key with a control byte", 400, {"key": "sale\x7f1"}),
            ("a form post", 400, {"key": None, "body": b"lines=F%2C1%2C_+__%3Bform-1",
                                  "content_type": "application/x-www-form-urlencoded"}),
            ("a form post with a key", 415, {"key": "form-2", "body": b"lines=F%2C1%2C_+__%3Bform-2",
                                             "content_type": "application/x-www-form-urlencoded"}),
            ("no content type", (400, 415), {"key": "type-1", "content_type": None}),
            ("XML", 415, {"key": "type-2", "content_type": "application/xml"}),
            ("an empty body", 400, {"key": "empty-1", "body": b""}),
            ("only blank lines", 400, {"key": "empty-2", "body": b"\r\n\r\n"}),
            ("broken JSON", 400, {"key": "json-1", "body": b'{"lines": ["F,1,_ __;j-1"', "content_type":
                                  "application/json"}),
            ("JSON lines that are no strings", 400, {"key": "json-2", "body": b'{"lines": [1, 2]}',
                                                     "content_type": "application/json"}),
            ("a JSON line with a line end", 400, {"key": "json-3", "body": json.dumps(
                {"lines": ["F,1,_ __;j-3\r\nF,1,_ __;j-4"]}).encode(), "content_type": "application/json"}),
            ("a JSON line with a 0 byte", 400, {"key": "json-4", "body": json.dumps(
                {"lines": ["F,1,_ __;j-5\u0000"]}).encode(), "content_type": "application/json"}),
            ("JSON without lines", 400, {"key": "json-5", "body": b'{"line": ["F,1,_ __;j-6"]}',
                                         "content_type": "application/json"}),
            ("wait over 60", 400, {"key": "wait-1", "wait": 61}),
            ("a negative wait", 400, {"key": "wait-2", "wait": -1}),
            ("a wait that is no number", 400, {"key": "wait-3", "wait": "soon"}),
            ("a body over MaxBodyBytes", 413, {"key": "big-1", "body": good * (MAX_BODY // len(good) + 1)}),
        ]
        for what, status, form in cases:
            with self.subTest(what):
                form = dict(form)
                key = form.pop("key")
                form.setdefault("body", good)
                self.assert_problem(self.post(key, **form), status, what)

        wrong_routes = [
            ("an unknown path", "GET", "/v1/batch", 404),
            ("an unknown key", "GET", "/v1/batches/never-posted", 404),
            ("a key in a path with dot segments", "GET", "/v1/batches/../../etc/passwd", (400, 404)),
            ("DELETE of a batch", "DELETE", "/v1/batches/sale-1", 405),
            ("PUT of the status", "PUT", "/v1/status", 405),
            ("GET of the batches", "GET", "/v1/batches", 405),
        ]
        for what, method, path, status in wrong_routes:
            with self.subTest(what):
                answer = call(self.shop.port(), method, path, headers={"Content-Length": "0"})
                self.assert_problem(answer, status, what)
                if answer.status == 405:
                    self.assertTrue(answer.header("Allow"), what)
        self.assert_only_printed([])

    def test_any_visible_key_is_only_a_key_never_a_path(self):
        self.shop.start()
        keys = ["../../etc/passwd", "k" * 128, "!#$%&'()*+,-./:;<=>?@[]^_`{|}~", "..", "/", "%2F%2e%2e"]
        printed = []
        for n, key in enumerate(keys):
            with self.subTest(key=key):
                lines = sale("p%d" % n, 1)
                self.assert_done(self.post(key, lines), key, lines)
                self.assertEqual(self.batch(key).json()["key"], key)
                printed += bodies_of(lines)
        self.assertEqual(self.get("/v1/batches/..%2F..%2Fetc%2Fpasswd").json()["key"], keys[0])
        self.assert_problem(self.get("/v1/batches/..%2F..%2Fetc%2Fshadow"), 404, "a key never posted")
        self.assert_problem(self.get("/v1/batches/..%2F..%2F..%2F..%2Fetc%2Fpasswd"), 404, "another key")
        # Other programs (a test making its user) may rewrite /etc/passwd
        # meanwhile: what matters is that nothing of a batch went into it.
        with open("/etc/passwd", "rb") as passwd:
            self.assertNotIn(b";p0-1", passwd.read())
        for place, _, names in os.walk(self.shop.root):
            self.assertFalse([n for n in names if "passwd" in n], place)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.shop.root), "etc")))
        self.assert_only_printed(printed)

    def test_the_register_off_then_on(self):
        # Off as an unplugged adapter (the port's device is gone) and as a
        # register that froze right after a line; the batch waits, the same
        # key is told it still runs, and once the register is back each line
        # is printed once.
        links = tempfile.mkdtemp(prefix="tillwire-link-")
        self.addCleanup(shutil.rmtree, links, True)
        link = os.path.join(links, "ecr-port")
        cases = [
            ("the port is gone", {"link": link}, 0, ("port",)),
            ("frozen after line 2", {"die_after": 2}, 2, ("in-doubt", "no-answer")),
        ]
        lines = sale("w", 4)
        for what, options, printed_before, reasons in cases:
            with self.subTest(what):
                self.shop.close()
                self.ecr.__exit__(None, None, None)
                self.ecr = Emulator(status=417, series=SERIES, **options).__enter__()
                self.addCleanup(self.ecr.__exit__, None, None, None)
                self.shop = HttpShop(link if "link" in options else self.ecr.port, self.http_keys)
                self.addCleanup(self.shop.close)
                if "link" in options:
                    self.ecr.stop()
                self.shop.start()

                answer = self.post("off-1", lines, wait=1)
                self.assertEqual(answer.status, 202, answer)
                self.assertEqual(answer.header("Location"), "/v1/batches/off-1")
                self.assertEqual(answer.header("Retry-After"), "1")
                self.assertIn(answer.json()["state"], ("queued", "printing", "waiting"))
                waiting = lambda: self.batch("off-1").json()["state"] == "waiting"
                wait_for(waiting, "the batch to wait for the register", timeout=180)
                batch = self.batch("off-1").json()
                self.assertIn(batch["waiting"]["reason"], reasons, batch)
                self.assertTrue(batch["waiting"]["text"], batch)
                self.assertFalse(batch.get("lines"), "no lines before the batch is done")

                conflict = self.post("off-1", lines)
                self.assert_problem(conflict, 409, "the same key while it waits")
                self.assertEqual(conflict.header("Location"), "/v1/batches/off-1")
                self.assertEqual(conflict.header("Retry-After"), "1")
                self.assert_problem(self.post("off-1", sale("other", 1)), 422, "another body while it waits")
                self.assertEqual(len(self.ecr.journal()), printed_before)

                if "link" in options:
                    self.ecr = Emulator(status=417, series=SERIES, link=link).__enter__()
                    self.addCleanup(self.ecr.__exit__, None, None, None)
                else:
                    self.ecr.revive()
                wait_for(lambda: self.batch("off-1").json()["state"] == "done", "the batch done", timeout=180)
                self.assert_done(self.batch("off-1"), "off-1", lines)
                self.assert_only_printed(bodies_of(lines))

    def test_folder_files_and_http_batches_print_in_arrival_order(self):
        # With the register off, each batch arrives after the one before has
        # joined the queue (a folder file joins it when it is claimed); once
        # the register is on, the journal shows them in that order.
        link = os.path.join(self.shop.root, "ecr-port")
        self.ecr.stop()
        self.shop = HttpShop(link, self.http_keys)
        self.addCleanup(self.shop.close)
        self.shop.start()
        arrivals = []
        for n in range(2):
            name = "f%d.inp" % n
            self.shop.drop(name, text_of(sale("f%d" % n, 2)))
            wait_for(lambda: any(c.endswith("-" + name) for c in self.shop.folder("Printing")),
                     "%s to join the queue after %s" % (name, " and ".join(arrivals) or "nothing"), timeout=30)
            key = "h%d" % n
            answer = self.post(key, sale(key, 2), wait=0)
            self.assertEqual(answer.status, 202, answer)
            self.assertEqual(answer.json()["position"], len(arrivals) + 1, "batches queued before it")
            arrivals += ["f%d" % n, key]
        self.assertEqual(self.get("/v1/status").json()["queue"], 4)

        with Emulator(status=417, series=SERIES, link=link) as ecr:
            wait_for(lambda: self.batch("h1").json()["state"] == "done", "the last batch", timeout=180)
            wait_for(lambda: self.shop.answered("f0.inp", "f1.inp"), "the files answered")
            self.assertEqual([body for _, body, _, _ in ecr.journal()],
                             [b for tag in arrivals for b in bodies_of(sale(tag, 2))])
        status = self.get("/v1/status").json()
        newest = [(b["source"], b.get("key") if b["source"] == "http" else b.get("name"))
                  for b in status["batches"][:4]]
        self.assertEqual(newest, [("http", "h1"), ("folder", "f1.inp"), ("http", "h0"), ("folder", "f0.inp")])
        self.assertEqual(status["queue"], 0)


class RepeatingClient(threading.Thread):
    """A shop's program that repeats its request (same key, same body) until
    it gets a final answer: through a kill of the watcher and its restart."""

    def __init__(self, port, key, body, timeout=300):
        super().__init__(daemon=True)
        self.port, self.key, self.body, self.timeout = port, key, body, timeout
        self.seen = []
        self.final = None
        self.start()

    def run(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                answer = call(self.port, "POST", "/v1/batches?wait=60", body=self.body,
                              headers={"Idempotency-Key": '"%s"' % self.key, "Content-Type": "text/plain"})
            except (OSError, http.client.HTTPException):
                self.seen.append("no connection")
                time.sleep(0.05)  # the watcher is starting again
                continue
            self.seen.append(answer.status)
            if answer.status == 200 or answer.status not in (202, 409):
                self.final = answer
                return
            time.sleep(float(answer.header("Retry-After") or 1))

    def join(self, timeout=None):
        super().join(self.timeout + 30 if timeout is None else timeout)
        if self.final is None:
            raise AssertionError("the client got no final answer: %r" % self.seen)


@unittest.skipIf(on_wine(), "the Linux watcher")
class Guarded(HttpCase):
    """A watcher with a token (in its hashed form), a foreign origin allowed,
    an extra host name and a small body limit, on a port of its choosing."""

    token = "till-token-7Qx"

    def setUp(self):
        hashed = subprocess.run([os.path.join(DIST_DIR, "tillwire-watch"), "--hash-token"],
                                input=(self.token + "\n").encode(), capture_output=True, timeout=60)
        self.assertEqual(hashed.returncode, 0, hashed)
        self.hashed_line = hashed.stdout.decode().strip()
        self.http_keys = {"Listen": "127.0.0.1:0", "Token": self.hashed_line.split("=", 1)[1],
                          "AllowOrigins": "http://localhost:3000; " + ORIGIN, "Hosts": "till.local",
                          "MaxBodyBytes": MAX_BODY}
        super().setUp()
        self.shop.start()

    def test_the_token_is_kept_hashed(self):
        digest = hashlib.sha256(self.token.encode()).hexdigest()
        self.assertEqual(self.hashed_line.lower(), "token=sha256:" + digest)

    def test_requests_that_fail_a_check_are_refused_and_print_nothing(self):
        port = self.shop.port()
        host = "127.0.0.1:%d" % port
        lines = sale("s", 1)
        post = {"Idempotency-Key": '"guard"', "Content-Type": "text/plain"}
        bearer = "Bearer " + self.token
        cases = [
            # (what, method, path, headers, expected status)
            ("a foreign host", "POST", "/v1/batches", dict(post, Host="evil.example:8411", Authorization=bearer), 421),
            ("a foreign host, status", "GET", "/v1/status", {"Host": "evil.example", "Authorization": bearer}, 421),
            ("a name that ends like ours", "GET", "/v1/status", {"Host": "evil.till.local", "Authorization": bearer},
             421),
            ("no token", "POST", "/v1/batches", post, 401),
            ("a wrong token", "POST", "/v1/batches", dict(post, Authorization="Bearer till-token-7Qy"), 401),
            ("the token's hash as the token", "POST", "/v1/batches",
             dict(post, Authorization="Bearer " + self.http_keys["Token"]), 401),
            ("a token in another scheme", "GET", "/v1/status", {"Authorization": "Basic " + self.token}, 401),
            ("no token, status", "GET", "/v1/status", {}, 401),
            ("no token, a batch", "GET", "/v1/batches/guard", {}, 401),
            ("another origin", "POST", "/v1/batches", dict(post, Origin="https://evil.example", Authorization=bearer),
             403),
            ("another port of our host", "GET", "/v1/status", {"Origin": "http://127.0.0.1:1", "Authorization": bearer},
             403),
            ("another origin's preflight", "OPTIONS", "/v1/batches",
             {"Origin": "https://evil.example", "Access-Control-Request-Method": "POST"}, 403),
        ]
        for what, method, path, headers, status in cases:
            with self.subTest(what):
                answer = call(port, method, path, body=text_of(lines) if method == "POST" else None, headers=headers)
                self.assert_problem(answer, status, what)
                if status == 401:
                    self.assertEqual(answer.header("WWW-Authenticate").split()[0], "Bearer", what)
                self.assertFalse([h for h in answer.headers if h.lower().startswith("access-control-")], what)
                self.assertIsNone(answer.header("Location"), what)

        served = [
            ("our loopback name", {"Host": "localhost:%d" % port}),
            ("the Listen address", {"Host": host}),
            ("an extra host name, any port, any case", {"Host": "TILL.local:8000"}),
            ("[::1]", {"Host": "[::1]:%d" % port}),
            ("our own origin", {"Origin": "http://" + host}),
        ]
        for what, headers in served:
            with self.subTest(what):
                answer = self.get("/v1/status", headers=headers)
                self.assertEqual(answer.status, 200, what)
                self.assertEqual(answer.json()["program"], "tillwire-watch")
        page = call(port, "GET", "/")
        self.assertEqual(page.status, 200, "the page without a token")
        self.assertTrue(page.header("Content-Type").startswith("text/html"))

        preflight = call(port, "OPTIONS", "/v1/batches", headers={
            "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type, idempotency-key"})
        self.assertEqual(preflight.status, 204, preflight)
        self.assertEqual(preflight.header("Access-Control-Allow-Origin"), ORIGIN)
        self.assertEqual(preflight.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS")
        self.assertEqual(preflight.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, Idempotency-Key")
        self.assertEqual(preflight.header("Access-Control-Max-Age"), "600")
        self.assertEqual(preflight.header("Access-Control-Expose-Headers"), "Location, Retry-After")

        # The allowed origin prints, with CORS headers on the answer.
        allowed = self.post("from-pos", lines, headers={"Origin": ORIGIN})
        self.assert_done(allowed, "from-pos", lines)
        self.assertEqual(allowed.header("Access-Control-Allow-Origin"), ORIGIN)
        self.assertIn("Origin", allowed.header("Vary"))
        self.assert_only_printed(bodies_of(lines))
        self.assertNotIn(self.token, self.shop.log(), "the token is never logged")

    def test_broken_and_slow_clients_leave_the_service_serving(self):
        port = self.shop.port()
        auth = "Authorization: Bearer %s\r\n" % self.token
        post_head = ("POST /v1/batches HTTP/1.1\r\nHost: 127.0.0.1\r\n%sIdempotency-Key: \"broken\"\r\n"
                     "Content-Type: text/plain\r\n" % auth)
        body = text_of(sale("b", 1))
        cases = [
            ("a garbage request line", b"HELLO THERE\r\n\r\n", (400,)),
            ("a request line without a version", b"GET /v1/status\r\n\r\n", (400, None)),
            ("a header without a colon", ("GET /v1/status HTTP/1.1\r\nHost 127.0.0.1\r\n%s\r\n" % auth).encode(), (400,)),
            ("headers over 16 KiB", ("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n%sX-Pad: %s\r\n\r\n"
                                     % (auth, "p" * 17000)).encode(), (431, 400)),
            ("a length that is no number", (post_head + "Content-Length: many\r\n\r\n").encode() + body, (400,)),
            ("a body shorter than its length", (post_head + "Content-Length: %d\r\nConnection: close\r\n\r\n"
                                                % (len(body) + 10)).encode() + body, (400, 408, None)),
            ("a body over MaxBodyBytes", (post_head + "Content-Length: %d\r\n\r\n" % (MAX_BODY + 1)).encode()
             + b"F" * (MAX_BODY + 1), (413,)),
            ("a TLS greeting", bytes.fromhex("16030100a5010000a10303") + os.urandom(160), (400, None)),
        ]
        for what, data, statuses in cases:
            with self.subTest(what):
                self.assertIn(raw_exchange(port, data), statuses, what)
                self.assertEqual(self.get("/v1/status").status, 200, "still serving after " + what)
        self.assert_only_printed([])

    def test_a_slow_client_is_cut_off_while_others_are_served(self):
        port = self.shop.port()
        slow = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.addCleanup(slow.close)
        slow.sendall(b"POST /v1/batches HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        others_served = False
        cut_off = False
        deadline = time.monotonic() + 40  # far beyond the 10 s a request may take
        n = 0
        while time.monotonic() < deadline and not cut_off:
            try:
                slow.sendall(b"X-Slow-%d: x\r\n" % n)
            except OSError:
                cut_off = True
                break
            n += 1
            if not others_served:
                self.assertEqual(self.get("/v1/status").status, 200, "another client is served meanwhile")
                others_served = True
            # Waits up to half a second for the server's close (or its 408).
            slow.settimeout(0.5)
            try:
                data = slow.recv(65536)
                cut_off = data == b"" or data.startswith(b"HTTP/1.1 408")
                while data and not cut_off:
                    data = slow.recv(65536)
                    cut_off = data == b""
            except socket.timeout:
                pass
            except OSError:
                cut_off = True
        self.assertTrue(cut_off, "the slow client was never cut off")
        self.assertEqual(self.get("/v1/status").status, 200)
        self.assert_only_printed([])


@unittest.skipIf(on_wine(), "the Linux watcher")
class Starting(unittest.TestCase):
    """[Http] values the watcher refuses to start with."""

    def run_watcher(self, http_keys, timeout=60):
        shop = HttpShop("/nonexistent/ecr", http_keys)
        self.addCleanup(shop.close)
        return subprocess.run([shop.program], cwd=shop.root, capture_output=True, timeout=timeout)

    def test_a_bad_listen_refuses_to_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            cases = [
                ("any address without a token", {"Listen": "0.0.0.0:0"}, ["Token=", "[Http]"]),
                ("a LAN address without a token", {"Listen": "192.168.1.5:8411"}, ["Token=", "[Http]"]),
                ("an empty token", {"Listen": "0.0.0.0:0", "Token": ""}, ["Token=", "[Http]"]),
                ("a port that is no number", {"Listen": "127.0.0.1:eighty"}, ["Listen=", "[Http]"]),
                ("a port out of range", {"Listen": "127.0.0.1:70000"}, ["Listen=", "[Http]"]),
                ("a port in use", {"Listen": "127.0.0.1:%d" % busy}, ["Listen=", "127.0.0.1:%d" % busy]),
            ]
            for what, keys, said in cases:
                with self.subTest(what):
                    result = self.run_watcher(keys)
                    self.assertEqual(result.returncode, EXIT_WRONG_PARAMETERS, result)
                    for text in said:
                        self.assertIn(text, result.stderr.decode(errors="replace"), what)

    def test_without_listen_a_taken_port_leaves_the_folder_watched(self):
        # The built-in address may be another watcher's on the same computer
        # (two registers, two inboxes): this one says so and watches its folder.
        holder = socket.socket()
        try:
            holder.bind(("127.0.0.1", 8411))
            holder.listen(1)
        except OSError:
            pass  # taken already: the same case
        with holder, Emulator(status=417, series=SERIES) as ecr:
            shop = Shop(ecr.port)  # no [Http]: the built-in Listen
            self.addCleanup(shop.close)
            watcher = shop.start()
            wait_for(lambda: "not serving HTTP" in shop.log() or watcher.poll() is not None, "the watcher's word on HTTP")
            self.assertIsNone(watcher.poll(), shop.log())
            self.assertIn("Listen=", shop.log())
            shop.drop("a.inp", text_of(sale("a", 2)))
            wait_for(lambda: shop.answered("a.inp"), "the dropped file answered")
            self.assertEqual(len(ecr.journal()), 2)

    def test_any_address_with_a_token_serves(self):
        shop = HttpShop("/nonexistent/ecr", {"Listen": "0.0.0.0:0", "Token": "clear-token"})
        self.addCleanup(shop.close)
        shop.start()
        answer = call(shop.port(), "GET", "/v1/status", headers={"Authorization": "Bearer clear-token"})
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(call(shop.port(), "GET", "/v1/status").status, 401)


if __name__ == "__main__":
    unittest.main()
