"""The watcher's status page in a real browser: the real tillwire-watch with
HTTP on a free port, batches posted over HTTP and dropped into its folder,
the page loaded in Debian's headless chromium, driven through its DevTools
protocol on a pipe (no extra Python modules). The page must show the
register's state and the finished batches with their lines, refresh by
itself, put every text from the service in as text, and ask for the link
with the token when the service has one.

TILLWIRE_STATUS_PAGE_SHOT=PATH also saves the realistic run's screenshot
there (docs/status-page.png is made so)."""

import base64
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import kill_quietly, on_wine, wait_for  # noqa: E402
from test_watch import Shop  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
NEEDS_LINK = "This page needs the link with the token (ask who set up the till)"
# Markup a shop's program or anyone who may post could send: run as markup,
# it marks the page's body.
HOSTILE_KEY = "<img/src/onerror=document.body.setAttribute('data-owned','key')>"
HOSTILE_FILE = "<img src=x onerror=document.body.setAttribute('data-owned','file')>.inp"
HOSTILE_TEXT = "<img src=x onerror=document.body.setAttribute('data-owned','line')>"


class Browser:
    """Headless chromium driven over --remote-debugging-pipe: commands go in
    on its fd 3, answers and events come out on its fd 4, each a JSON text
    ended by a 0 byte."""

    def __init__(self, width=1024, height=768):
        self.profile = tempfile.mkdtemp(prefix="tillwire-chromium-")
        self.size = (width, height)
        to_browser, self._commands = os.pipe()
        self._answers, from_browser = os.pipe()

        def as_fds_3_and_4():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        self.process = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
             "--hide-scrollbars", "--window-size=%d,%d" % self.size, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=as_fds_3_and_4, pass_fds=(3, 4))
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def close(self):
        try:
            if self.process.poll() is None:
                self._send("Browser.close", timeout=10)
        except (AssertionError, OSError):
            pass
        finally:
            kill_quietly(self.process)
            os.close(self._commands)
            os.close(self._answers)
            shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._answers], [], [], max(left, 0))
            if not ready:
                raise AssertionError("the browser did not answer in time")
            chunk = os.read(self._answers, 65536)
            if not chunk:
                raise AssertionError("the browser ended")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def _send(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") != self._next_id:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise AssertionError("%s: %s" % (method, answer["error"]))
            return answer.get("result", {})

    def open(self, url):
        """A new tab (with a session storage of its own) showing url."""
        target = self._send("Target.createTarget", {"url": "about:blank"})["targetId"]
        tab = Tab(self, self._send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"])
        tab.call("Emulation.setDeviceMetricsOverride",
                 {"width": self.size[0], "height": self.size[1], "deviceScaleFactor": 1, "mobile": False})
        tab.call("Page.navigate", {"url": url})
        return tab


class Tab:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def call(self, method, params=None):
        return self.browser._send(method, params, session=self.session)

    def value(self, expression):
        """The JSON value of a JavaScript expression in the page."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait(self, expression, what, timeout=30):
        """Waits until the expression is true in the page; returns its value.
        While a page loads, its elements may not be there yet: an expression
        that fails counts as not yet, and the last failure is told on a
        timeout."""
        found = [None]
        failure = []

        def holds():
            try:
                found[0] = self.value(expression)
            except AssertionError as error:
                failure[:] = [error]
                return False
            return bool(found[0])

        try:
            wait_for(holds, what, timeout)
        except AssertionError as error:
            raise AssertionError("%s (last: %r)" % (error, failure[0] if failure else found[0])) from None
        return found[0]

    def text(self, selector):
        return self.value("(function(){var e=document.querySelector(%s);return e?e.textContent:null;})()"
                          % json.dumps(selector))

    def batches(self):
        """What the page shows of each batch, newest first."""
        return self.value("""Array.prototype.map.call(document.querySelectorAll('#batches details'), function (d) {
            return {name: d.querySelector('.name').textContent, words: d.querySelector('.words').textContent,
                    open: d.open,
                    lines: Array.prototype.map.call(d.querySelectorAll('tr'), function (r) {
                      return Array.prototype.map.call(r.cells, function (c) { return c.textContent; });
                    }).slice(1)};
        })""")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def all_finished(count):
    """A page expression: count batches shown, each done or failed."""
    return ("(function(){var d=document.querySelectorAll('#batches details');return d.length===%d&&"
            "Array.prototype.every.call(d,function(e){return /^(done|failed)$/.test(e.getAttribute('data-state'));});})()"
            % count)


def sale(number, items):
    """A sale's command file: a heading, items, the total."""
    lines = [b"P,1,______ _ __;SALE %d" % number]
    for n, (name, price) in enumerate(items, 1):
        lines.append(b"S,1,______ _ __;%d;%s;1;%s" % (n, price.encode(), name.encode()))
    lines.append(b"T,1,______ _ __;;%s" % ("%.2f" % sum(float(p) for _, p in items)).encode())
    return b"\r\n".join(lines) + b"\r\n"


class Service:
    """tillwire-watch with HTTP on a free loopback port, beside an emulator."""

    def __init__(self, device, token=None):
        self.shop = Shop(device)
        with open(os.path.join(self.shop.root, "Tillwire.ini"), "a", newline="") as f:
            f.write("[Http]\r\nListen=127.0.0.1:0\r\n" + ("Token=%s\r\n" % token if token else ""))
        self.token = token
        self.watcher = self.shop.start()
        served = []

        def serving():
            served[:] = re.findall(r"tillwire-watch: serving (http://127\.0\.0\.1:\d+/)", self.shop.log())
            return served or self.watcher.poll() is not None

        wait_for(serving, "the watcher to say where it serves")
        if not served:
            raise AssertionError("the watcher ended: " + self.shop.log())
        self.address = served[0]

    def close(self):
        self.shop.close()

    def post(self, key, body, wait=30):
        """POST /v1/batches; returns (status, the JSON answer)."""
        headers = {"Idempotency-Key": key, "Content-Type": "text/plain"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        request = urllib.request.Request(self.address + "v1/batches?wait=%d" % wait, data=body, headers=headers,
                                         method="POST")
        try:
            with urllib.request.urlopen(request, timeout=wait + 30) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def print_over_http(self, key, body):
        status, batch = self.post(key, body)
        assert status == 200 and batch["state"] == "done", (status, batch)
        return batch

    def print_from_folder(self, name, body):
        self.shop.drop(name, body)
        wait_for(lambda: self.shop.answered(name), name + " answered")


@unittest.skipIf(on_wine(), "the Linux watcher")
@unittest.skipUnless(CHROMIUM, "chromium is not installed (apt-get install chromium)")
class StatusPage(unittest.TestCase):

    def start(self, token=None, device=None, **emulator):
        """The service on the emulator, or on device (no emulator)."""
        if device is None:
            ecr = Emulator(status=417, series="RO0417", **emulator).__enter__()
            self.addCleanup(ecr.__exit__, None, None, None)
            device = ecr.port
        self.service = Service(device, token)
        self.addCleanup(self.service.close)
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def assert_lines_as_answered(self, shown, batch):
        """The page's rows of a batch against the service's own lines."""
        self.assertEqual([row[0] for row in shown["lines"]], [str(n) for n in range(1, len(batch["lines"]) + 1)])
        self.assertEqual([row[1] for row in shown["lines"]], [line["answer"] or line["text"] for line in batch["lines"]])
        self.assertEqual([row[2] for row in shown["lines"]], [line["outcome"] or "\u2014" for line in batch["lines"]])

    def test_a_day_at_the_till_register_batches_lines_refresh_and_a_lost_service(self):
        # Frames 1-4 the first sale, 5-8 the file from the folder; the second
        # item of the last sale (frame 11) is refused: one Er line.
        self.start(refuse=[11])
        first = self.service.print_over_http("sale-1001", sale(1001, [("PAINE", "3.50"), ("LAPTE", "6.20")]))
        self.service.print_from_folder("bon-0417.inp", sale(417, [("CAFEA", "12.00"), ("ZAHAR", "4.10")]))
        last = self.service.print_over_http(
            "sale-1002", sale(1002, [("APA", "2.50"), ("CIOCOLATA", "5.90"), ("MERE", "7.30")]))
        self.assertEqual([line["outcome"] for line in last["lines"]], ["Ok", "Ok", "Er", "Ok", "Ok"])

        tab = self.browser.open(self.service.address)
        tab.wait(all_finished(3), "the three batches finished on the page")
        self.assertEqual(tab.text("#register-state"), "The register is ready")
        self.assertIn("Fiscal series RO0417", tab.text("#register-facts"))
        self.assertEqual(tab.text("#queue"), "No batches waiting")
        self.assertRegex(tab.text("#refreshed"), r"^Refreshed at \d\d:\d\d:\d\d$")
        shown = tab.batches()
        self.assertEqual([b["name"] for b in shown], ["sale-1002", "bon-0417.inp", "sale-1001"], "newest first")
        self.assertEqual(shown[0]["words"], "Done: 1 of 5 lines answered Er")
        self.assertEqual(shown[2]["words"], "Done: all 4 lines Ok")
        self.assertTrue(shown[0]["open"], "a batch with an Er line shows its lines at once")
        self.assert_lines_as_answered(shown[0], last)

        shot = os.path.join(self.service.shop.root, "status-page.png")
        tab.screenshot(shot)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(24)[16:], (1024).to_bytes(4, "big") + (768).to_bytes(4, "big"), "1024x768")
        if os.environ.get("TILLWIRE_STATUS_PAGE_SHOT"):
            shutil.copy(shot, os.environ["TILLWIRE_STATUS_PAGE_SHOT"])

        # The lines of a batch that went well are a click away.
        self.assertFalse(shown[2]["open"])
        tab.value("document.querySelectorAll('#batches summary')[2].click()")
        self.assert_lines_as_answered(tab.batches()[2], first)

        # The page reads the status again by itself: a new sale appears
        # without a reload, and what the user opened stays open.
        tab.value("window.notReloaded = true")
        self.service.print_over_http("sale-1003", sale(1003, [("PAINE", "3.50")]))
        tab.wait(all_finished(4), "the new sale on the page")
        shown = tab.batches()
        self.assertTrue(tab.value("window.notReloaded === true"))
        self.assertEqual(shown[0]["name"], "sale-1003")
        self.assertTrue(shown[3]["open"], "opened by the user, still open")

        # The service gone: the page says so and keeps the last state, greyed.
        self.service.shop.stop()
        tab.wait("document.getElementById('notice').textContent.indexOf('Cannot reach the print service') === 0",
                 "the page to say it cannot reach the service")
        self.assertFalse(tab.value("document.getElementById('notice').hidden"))
        self.assertEqual(tab.value("document.getElementById('register').className"), "register stale")
        self.assertEqual(tab.text("#register-state"), "The register is ready")
        self.assertEqual(len(tab.batches()), 4, "the last batches stay")

    def test_a_register_that_is_off_then_on(self):
        # The port's device is missing (an unplugged adapter): the page says
        # the register is not ready and why, and the batch waits for it;
        # once the register is back, the page turns green and the batch is
        # done, without a reload.
        link = os.path.join(self.service_root(), "ecr-port")
        self.start(device=link)
        status, batch = self.service.post("sale-2001", sale(2001, [("PAINE", "3.50")]), wait=0)
        self.assertEqual(status, 202, batch)
        tab = self.browser.open(self.service.address)
        why = tab.wait("document.getElementById('register').className === 'register not-ready'"
                       " && document.getElementById('register-reason').textContent", "the register not ready")
        self.assertEqual(tab.text("#register-state"), "The register is not ready")
        status = json.loads(urllib.request.urlopen(self.service.address + "v1/status", timeout=30).read())
        self.assertFalse(status["register"]["ready"])
        self.assertEqual(why, status["register"]["text"])
        words = tab.wait("document.querySelector('#batches details[data-state=waiting] .words')"
                         ".textContent", "the batch waiting")
        self.assertEqual(words, "Waiting for the register: the port cannot be opened")
        self.assertEqual(tab.text("#queue"), "1 batch waiting")

        with Emulator(status=417, series="RO0417", link=link):
            tab.wait("document.getElementById('register').className === 'register ready'", "the register ready")
            tab.wait(all_finished(1), "the batch done")
        self.assertEqual(tab.batches()[0]["words"], "Done: all 3 lines Ok")

    def service_root(self):
        root = tempfile.mkdtemp(prefix="tillwire-page-")
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def test_keys_file_names_and_lines_are_shown_as_text_never_run(self):
        self.start()
        self.service.print_over_http(HOSTILE_KEY, b"P,1,______ _ __;" + HOSTILE_TEXT.encode() + b"\r\n"
                                                  b"P,1,______ _ __;<b>bold</b>\r\n")
        self.service.print_from_folder(HOSTILE_FILE, b"P,1,______ _ __;FROM THE FOLDER\r\n")

        tab = self.browser.open(self.service.address)
        tab.wait(all_finished(2), "both batches finished on the page")
        for details in tab.value("Array.prototype.map.call(document.querySelectorAll('#batches details'),"
                                 " function (d) { d.open = true; return d.open; })"):
            self.assertTrue(details)
        shown = tab.batches()
        self.assertEqual([b["name"] for b in shown], [HOSTILE_FILE, HOSTILE_KEY])
        self.assertIn(HOSTILE_TEXT, shown[1]["lines"][0][1])
        self.assertIn("<b>bold</b>", shown[1]["lines"][1][1])
        self.assertEqual(tab.value("document.querySelectorAll('#batches img, #batches b').length"), 0,
                         "no element made from the service's texts")
        self.assertIsNone(tab.value("document.body.getAttribute('data-owned')"), "no handler of theirs ran")

    def test_a_service_with_a_token_needs_the_link_that_carries_it(self):
        token = "till-7f3a9c2e"
        self.start(token=token)
        cases = [("", False), ("#token=wrong-one", False), ("#token=" + token, True)]
        for fragment, shows_state in cases:
            with self.subTest(fragment=fragment):
                tab = self.browser.open(self.service.address + fragment)
                state = tab.wait("document.getElementById('refreshed').textContent.indexOf('Refreshed') === 0"
                                 " ? 'state' : document.getElementById('notice').hidden ? ''"
                                 " : document.getElementById('notice').textContent", "the page to read the status")
                if not shows_state:
                    self.assertEqual(state, NEEDS_LINK)
                    continue
                self.assertEqual(state, "state")
                self.assertIn(tab.value("document.getElementById('register').className"),
                              ("register ready", "register not-ready"))
                self.assertEqual(tab.value("location.hash"), "", "the token is taken out of the address bar")
                self.assertNotIn(token, tab.value("location.href"))
                # A reload of the page (its address now without the token)
                # still reads the status: the tab kept the token.
                tab.value("window.notReloaded = true; location.reload()")
                tab.wait("window.notReloaded !== true && "
                         "document.getElementById('refreshed').textContent.indexOf('Refreshed') === 0",
                         "the reloaded page to read the status")


if __name__ == "__main__":
    unittest.main()
