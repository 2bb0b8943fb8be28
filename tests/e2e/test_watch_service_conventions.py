"""The Linux watcher as a service, end to end against the emulator: it tells a
service manager (a NOTIFY_SOCKET of this test) that it is ready only once it
holds its folder's lock and its listener answers, and the register's state in
a status line; SIGHUP reads the configuration again, refusing a broken one
once and applying a good one without losing or doubling a queued batch; on
the journal (a JOURNAL_STREAM naming its standard error) each line carries
its priority, a problem met at every retry is said once, and printing again
after a problem of the watcher's files is not called "register ready"; a
taken port names the program that holds it."""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import kill_quietly, on_wine, wait_for  # noqa: E402
from watch_rig import HttpClient, WatchShop, free_port, tagged_lines  # noqa: E402

BOUND_S = 90


def text(lines):
    return b"".join(line + b"\r\n" for line in lines)


def batch(tag, count=2):
    return text(tagged_lines(tag, count))


def configuration(shop, device, listen="", retry=100, extra=""):
    """The shop's Tillwire.ini: the register at device (COM3)."""
    return ("[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=%d\r\nRetryCmd=3\r\nTraceFile=%s\r\n"
            "[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=200\r\nRescanSeconds=1\r\n%s"
            "[Http]\r\nListen=%s\r\n" % (retry, shop.trace, device, extra, listen))


def write_configuration(shop, content):
    part = shop.config + ".part"
    with open(part, "w", newline="") as f:
        f.write(content)
        f.flush()
        os.fsync(f.fileno())
    os.rename(part, shop.config)


class NotifySocket:
    """A service manager's notification socket: the datagrams the watcher
    sends, in order."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tillwire-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def next(self, timeout=BOUND_S):
        self.sock.settimeout(timeout)
        message = self.sock.recv(4096).decode()
        self.messages.append(message)
        return message

    def until(self, predicate, what, timeout=BOUND_S):
        """The messages up to the first one that predicate accepts."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no notification with %s; got %r" % (what, self.messages))
            try:
                message = self.next(left)
            except socket.timeout:
                continue
            if predicate(message):
                return message

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def fields(message):
    return dict(line.split("=", 1) for line in message.split("\n") if "=" in line)


class Watcher:
    """The real tillwire-watch on a shop, with an environment of the test's
    choosing and its standard error in a file of its own."""

    def __init__(self, shop, env=None, journal=False):
        self.log_path = os.path.join(shop.logs, "service-%d.log" % time.monotonic_ns())
        self.log_file = open(self.log_path, "wb")
        environment = dict(os.environ, HOME=shop.root, XDG_STATE_HOME=os.path.join(shop.root, ".state"))
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            environment.pop(name, None)
        if journal:
            seen = os.fstat(self.log_file.fileno())
            environment["JOURNAL_STREAM"] = "%d:%d" % (seen.st_dev, seen.st_ino)
        environment.update(env or {})
        self.process = subprocess.Popen(shop.command(), cwd=shop.logs, stdout=subprocess.DEVNULL,
                                        stderr=self.log_file, env=environment)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_log(self, pattern, what, count=1, timeout=BOUND_S):
        wait_for(lambda: len(re.findall(pattern, self.log())) >= count or self.process.poll() is not None,
                 what, timeout)
        self.assert_running(what)

    def assert_running(self, what):
        if self.process.poll() is not None:
            raise AssertionError("the watcher ended (%s) before %s: %r" % (self.process.returncode, what, self.log()))

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=60)
        finally:
            kill_quietly(self.process)
            self.log_file.close()


@unittest.skipIf(on_wine(), "the Linux watcher")
class ServiceConventionsTest(unittest.TestCase):
    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()

    def keep(self, thing, close):
        self.cleanups.append(close)
        return thing

    def shop(self, device, **config):
        shop = self.keep(WatchShop(device), lambda: shop.close())
        write_configuration(shop, configuration(shop, device, **config))
        os.makedirs(shop.inbox, exist_ok=True)
        return shop

    def emulator(self, **options):
        ecr = Emulator(**options)
        ecr.__enter__()
        self.cleanups.append(lambda: ecr.__exit__(None, None, None))
        return ecr

    def watcher(self, shop, **options):
        watcher = Watcher(shop, **options)
        self.cleanups.append(watcher.stop)
        return watcher

    def executed(self, ecr):
        return [body for _, body, _, _ in ecr.journal()]

    def test_ready_once_the_lock_is_held_and_the_listener_answers_then_the_status_follows_the_register(self):
        ecr = self.emulator(silent=True)
        port = free_port()
        shop = self.shop(ecr.port, listen="127.0.0.1:%d" % port)
        notify = self.keep(NotifySocket(), lambda: notify.close())
        watcher = self.watcher(shop, env={"NOTIFY_SOCKET": notify.path})
        ready = notify.until(lambda m: "READY=1" in m, "READY=1")
        # Told ready: the folder is locked against a second watcher and the
        # listener answers, at that very moment.
        inbox = os.open(shop.inbox, os.O_RDONLY)
        try:
            with self.assertRaises(BlockingIOError, msg="READY=1 before the inbox's lock"):
                fcntl.flock(inbox, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(inbox)
        status, _ = HttpClient(port).call("GET", "/v1/batches/none")
        self.assertEqual(status, 404, "the listener answers")
        self.assertIn(b"watching ", watcher.log(), "the readiness line came before READY=1")
        self.assertEqual(fields(ready).get("STATUS"), "register ready; no batch waiting")
        # The register does not answer: the status says so, and the batch waiting.
        shop.drop("sale.inp", batch("S"))
        waiting = notify.until(lambda m: "does not answer" in fields(m).get("STATUS", ""), "the register's state")
        self.assertEqual(fields(waiting)["STATUS"], "the register does not answer; 1 batch waiting")
        watcher.signal(signal.SIGTERM)
        notify.until(lambda m: "STOPPING=1" in m, "STOPPING=1")
        self.assertEqual(watcher.stop(), 0)

    def test_reload_refuses_a_broken_configuration_once_and_applies_a_good_one_keeping_the_queue(self):
        # The first register is unplugged (its port is missing): a batch
        # waits for it. The new configuration names a register that is on.
        ecr = self.emulator()
        missing = os.path.join(tempfile.gettempdir(), "tillwire-unplugged-%d" % os.getpid())
        old_port, new_port = free_port(), free_port()
        shop = self.shop(missing, listen="127.0.0.1:%d" % old_port)
        notify = self.keep(NotifySocket(), lambda: notify.close())
        watcher = self.watcher(shop, env={"NOTIFY_SOCKET": notify.path})
        notify.until(lambda m: "READY=1" in m, "READY=1")
        shop.drop("across.inp", batch("ACROSS", 3))
        notify.until(lambda m: "cannot be opened; 1 batch waiting" in fields(m).get("STATUS", ""), "the wait")

        # Configurations that cannot be used: each refused, said once as an
        # error, and the watcher goes on as it was.
        good = configuration(shop, ecr.port, listen="127.0.0.1:%d" % new_port)
        refused = [
            ("a listener other computers reach, without a token",
             good.replace("Listen=127.0.0.1:%d" % new_port, "Listen=0.0.0.0:%d" % new_port), rb"has no Token="),
            ("another folder while a batch of this one waits",
             configuration(shop, ecr.port, listen="127.0.0.1:%d" % new_port, extra="Folder=Other\r\n"),
             rb"Folder= in \[Watch\] changed while batches of "),
        ]
        for n, (case, content, why) in enumerate(refused, 1):
            with self.subTest(case):
                write_configuration(shop, content)
                watcher.signal(signal.SIGHUP)
                notify.until(lambda m: "RELOADING=1" in m, "RELOADING=1")
                notify.until(lambda m: "READY=1" in m, "READY=1 after the refusal")
                watcher.wait_log(rb"is refused", "the refusal", count=n)
                self.assertEqual(len(re.findall(rb"is refused", watcher.log())), n, watcher.log())
                self.assertRegex(watcher.log().split(b"is refused")[-1], why)
                self.assertEqual(HttpClient(old_port).call("GET", "/v1/batches/none")[0], 404, "the old listener")
                self.assertEqual(self.executed(ecr), [])
        self.assertFalse(os.path.exists(os.path.join(shop.root, "Other")), "nothing made for a refused one")

        # The good one: the batch in the queue prints once on the register
        # it names, and HTTP moves to its new address.
        write_configuration(shop, good)
        watcher.signal(signal.SIGHUP)
        wait_for(lambda: "across.inp" in shop.listing("Answers"), "the queued batch's answer", BOUND_S)
        watcher.wait_log(rb"configuration read again", "the reload")
        self.assertEqual(self.executed(ecr), ["F;ACROSS-1", "F;ACROSS-2", "F;ACROSS-3"])
        self.assertEqual(HttpClient(new_port).call("GET", "/v1/batches/none")[0], 404, "the new listener")
        with self.assertRaises(OSError):
            HttpClient(old_port).call("GET", "/v1/batches/none", timeout=5)
        # Files still come in and print, once each.
        shop.drop("after.inp", batch("AFTER"))
        wait_for(lambda: "after.inp" in shop.listing("Done"), "the next file printed and moved", BOUND_S)
        self.assertEqual(self.executed(ecr), ["F;ACROSS-1", "F;ACROSS-2", "F;ACROSS-3", "F;AFTER-1", "F;AFTER-2"])
        self.assertEqual(sorted(shop.listing("Done")), ["across.inp", "after.inp"])
        self.assertEqual(watcher.stop(), 0)

    def test_on_the_journal_each_line_has_its_priority_and_a_repeated_problem_is_said_once(self):
        ecr = self.emulator()
        shop = self.shop(ecr.port)
        watcher = self.watcher(shop, journal=True)
        watcher.wait_log(rb"<5>watching ", "the readiness line")
        shop.drop("first.inp", batch("FIRST"))
        wait_for(lambda: "first.inp" in shop.listing("Answers"), "the first answer", BOUND_S)
        # The journals' lock cannot be opened (as a root-owned one left by
        # another user's run) in either place the journals may go (beside
        # the configuration, the state folder): every retry meets it.
        places = [os.path.join(shop.root, "Tillwire-journals.lock"),
                  os.path.join(shop.root, ".state", "tillwire", "Tillwire-journals.lock")]
        for place in places:
            os.makedirs(os.path.dirname(place), exist_ok=True)
            if os.path.lexists(place):
                os.remove(place)
            os.mkdir(place)
        shop.drop("second.inp", batch("SECOND"))
        try:
            wait_for(lambda: self.trace(shop).count(b"no folder for the batch journal can be written") >= 3,
                     "three tries", BOUND_S)
        except AssertionError:
            raise AssertionError("no three tries: %r %r" % (watcher.log(), self.trace(shop)[-3000:]))
        for place in places:
            os.rmdir(place)
        wait_for(lambda: "second.inp" in shop.listing("Answers"), "the second answer", BOUND_S)
        watcher.wait_log(rb"second\.inp printed", "the second file's line")
        self.assertEqual(watcher.stop(), 0)

        log = watcher.log()
        lines = log.split(b"\n")
        self.assertEqual(lines[-1], b"")
        for line in lines[:-1]:
            self.assertRegex(line, rb"^<[3-6]>", "every line carries its priority")
            self.assertNotIn(b"tillwire-watch: ", line, "the journal names the program")
        self.assertEqual(len(re.findall(rb"<4>[^\n]*no folder for the batch journal can be written", log)), 1, log)
        self.assertEqual(len(re.findall(rb"<3>second\.inp waits: ", log)), 1, log)
        self.assertNotIn(b"register ready", log, "the register never was the problem")
        self.assertIn(b"<5>the files can be written again; printing goes on", log)
        self.assertRegex(log, rb"<6>second\.inp printed; answer in ")
        self.assertEqual(self.executed(ecr), ["F;FIRST-1", "F;FIRST-2", "F;SECOND-1", "F;SECOND-2"])

    def test_on_the_journal_a_message_of_several_lines_is_several_entries(self):
        # A port that cannot be opened is diagnosed in lines; a dropped name
        # with a line end stays one escaped line.
        missing = os.path.join(tempfile.gettempdir(), "tillwire-unplugged-%d" % os.getpid())
        shop = self.shop(missing)
        watcher = self.watcher(shop, journal=True)
        watcher.wait_log(rb"<5>watching ", "the readiness line")
        shop.drop("new\nline.inp", batch("N"))
        shop.drop("sale.inp", batch("S"))
        watcher.wait_log(rb"<4>sale\.inp waits: the port COM3 cannot be opened", "the wait")
        watcher.wait_log(rb"new\\x0aline\.inp", "the odd name")
        self.assertEqual(watcher.stop(), 0)
        log = watcher.log()
        self.assertNotIn(b"\\x0a", log.replace(b"new\\x0aline.inp", b""), "line ends of messages are entries")
        for line in log.split(b"\n")[:-1]:
            self.assertRegex(line, rb"^<[3-6]>")

    def test_a_taken_port_names_the_program_that_holds_it(self):
        holder = self.keep(socket.socket(), lambda: holder.close())
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        ecr = self.emulator()
        shop = self.shop(ecr.port, listen="127.0.0.1:%d" % port)
        watcher = self.watcher(shop)
        self.assertEqual(watcher.process.wait(timeout=BOUND_S), 5)
        self.assertIn(b"127.0.0.1:%d: in use by python3 (process %d)" % (port, os.getpid()), watcher.log())
        self.assertNotIn(b"Failed to setup server ports", watcher.log())

    def trace(self, shop):
        with open(shop.trace, "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
