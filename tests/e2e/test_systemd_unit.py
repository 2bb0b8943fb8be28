"""The watcher's unit as the Debian package installs it, run by a real
systemd: the package is installed in a throwaway machine (nspawn.py), an
instance tillwire-watch@shop is started against the emulator, and the steps
below run in order on that one instance, as an administrator and a shop
would meet them:

- start returns once the watcher is ready: its folders held, its HTTP
  listener up, the register's state in its status line;
- a dropped file is printed, through the port the unit's device list lets it
  open;
- a batch posted over HTTP is printed once (its repetition is not printed);
- with the register gone in the middle of a file (its cable pulled), a
  reload keeps the file in the queue and the service running, and a broken
  configuration is refused, said once as an error, while the old one serves
  on;
- with another register in its place that freezes after a line, a stop ends
  within the unit's stop timeout, and the next start finishes the file, each
  line printed once;
- a crash is restarted, and the restarted watcher prints;
- the journal's error priority holds the one error the test provoked;
- a purge stops the instance and removes the unit and the journals.

Needs root, systemd-nspawn and overlayfs; skipped otherwise. The machine and
everything in it go when the test ends, also when it fails."""

import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import ecr  # noqa: E402
import nspawn  # noqa: E402
# How the package test finds the build's package (or makes it with cpack).
from test_debian_package import find_or_make_package  # noqa: E402

INSTANCE = "shop"
UNIT = "tillwire-watch@%s.service" % INSTANCE
CONFIG = "/etc/tillwire/%s.ini" % INSTANCE
INBOX = "/var/spool/tillwire/%s" % INSTANCE
PORT_LINK = "/var/lib/tillwire/ecr-port"
LISTEN = "127.0.0.1:8411"
# Where the package's logrotate rule looks, in the unit's LogsDirectory=.
TRACE = "/var/log/tillwire/%s.log" % INSTANCE
# The first register goes, its cable pulled, at the first line of the third
# batch (its frame 7, not executed); a second one in its place, with the
# status value the first one had, freezes after its first line.
FIRST_REGISTER = ("--vanish-on", "7")
SECOND_REGISTER = ("--status", str(417 + 6), "--die-after", "1")
# The whole test ends within this, machine ended, before CTest's limit.
TIME_LIMIT = 480


class OutOfTime(Exception):
    pass


def give_up(signum, frame):
    raise OutOfTime("the test was stopped (signal %d) or ran out of its %d s" % (signum, TIME_LIMIT))


def configuration(listen=LISTEN, settle_ms=100):
    return ("[Communication]\nPort=1\nBaud=4\nRetry=30\nRetryCmd=3\nTraceFile=%s\n"
            "[Answer]\nWorkWithDecimals=1\n"
            "[Ports]\nCOM1=%s\n"
            "[Watch]\nFolder=%s\nSettleMs=%d\nRescanSeconds=1\n"
            "[Http]\nListen=%s\n" % (TRACE, PORT_LINK, INBOX, settle_ms, listen))


def sale(name, price):
    """A command file of one sale, and what the register executes of it."""
    commands = ("P,1,______ _ __;SALE %s\r\nS,1,______ _ __;1;%s;1\r\nT,1,______ _ __;;%s\r\n"
                % (name, price, price))
    return commands.encode(), ["X;SALE %s" % name, "L;;1;%s;1" % price, "E;%s" % price]


SALE_A, EXECUTED_A = sale("A", "2.50")
SALE_B, EXECUTED_B = sale("B", "3.75")
SALE_C, EXECUTED_C = sale("C", "1.20")
SALE_D, EXECUTED_D = sale("D", "9.99")


class Register:
    """The emulator, run inside the machine: its terminal is the machine's,
    given to group dialout as a serial port is, and its link is where the
    service may read it. Its journal is read from outside."""

    def __init__(self, machine, name, options):
        self.machine = machine
        folder = "/srv/" + name
        os.makedirs(machine.path(folder))
        program = folder + "/ecr-emulator"
        shutil.copy2(ecr.emulator_program(), machine.path(program))
        self.journal_path = machine.path(folder + "/journal.txt")
        self.log_path = machine.path(folder + "/emulator.log")
        self.process = machine.popen(
            program, "--link", PORT_LINK, "--journal", folder + "/journal.txt", "--log", folder + "/emulator.log",
            "--idle-timeout", "0", *options,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line:
            self.close()
            raise RuntimeError("the emulator did not start: %r" % self.process.stderr.read())
        self.terminal = line
        machine.run("chgrp", "dialout", self.terminal)
        machine.run("chmod", "0660", self.terminal)

    def executed(self):
        """The bodies the register executed, in order."""
        return [line.split("\t")[1] for line in ecr.read_text(self.journal_path).splitlines()]

    def log(self):
        return ecr.read_text(self.log_path)

    def revive(self):
        seen = self.log().count("switched on again")
        os.kill(self.machine.process_of(self.process), signal.SIGUSR1)
        harness.wait_for(lambda: self.log().count("switched on again") > seen, "the register to switch on again")

    def close(self):
        if self.process.stdout.closed:
            return
        if self.process.poll() is None:
            try:
                os.kill(self.machine.process_of(self.process), signal.SIGTERM)
            except (RuntimeError, ProcessLookupError):
                pass
        harness.kill_quietly(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


@unittest.skipUnless(harness.PLATFORM == "linux", "the unit is the Debian package's")
class UnitUnderSystemd(unittest.TestCase):
    """One machine and one instance for all steps, which run in the order
    of their names; a step after a failed one is skipped."""

    machine = None
    failed = None

    @classmethod
    def setUpClass(cls):
        why = nspawn.unavailable()
        if why:
            raise unittest.SkipTest(why)
        # A stop or the time limit ends the machine too, as a failure does.
        signal.signal(signal.SIGTERM, give_up)
        signal.signal(signal.SIGALRM, give_up)
        signal.alarm(TIME_LIMIT)
        cls.scratch = tempfile.mkdtemp(prefix="tillwire-unit-")
        try:
            deb = find_or_make_package(cls.scratch)
            cls.machine = nspawn.Machine()
            cls.machine.__enter__()
            cls.install(deb)
            cls.registers = [Register(cls.machine, "ecr1", FIRST_REGISTER)]
            cls.write_configuration(configuration())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for register in getattr(cls, "registers", []):
            register.close()
        cls.registers = []
        if cls.machine is not None:
            cls.machine.close()
            cls.machine = None
        shutil.rmtree(cls.scratch, ignore_errors=True)
        signal.alarm(0)

    @classmethod
    def install(cls, deb):
        inside = "/srv/" + os.path.basename(deb)
        shutil.copy2(deb, cls.machine.path(inside))
        # This machine's own root may hold the package at the moment (another
        # test installing it): the machine starts from none.
        if cls.machine.run("dpkg-query", "-W", "tillwire", check=False).returncode == 0:
            cls.machine.run("dpkg", "--purge", "tillwire")
        # A root made for containers may hold a policy-rc.d that forbids
        # maintainer scripts to start or stop services; an installed system
        # has none, and the purge must be seen to stop the instance.
        policy = cls.machine.path("/usr/sbin/policy-rc.d")
        if os.path.lexists(policy):
            os.remove(policy)
        cls.machine.run("dpkg", "-i", inside, timeout=300)

    @classmethod
    def write_configuration(cls, text):
        path = cls.machine.path(CONFIG)
        with open(path + ".new", "w") as f:
            f.write(text)
        os.chmod(path + ".new", 0o644)
        os.rename(path + ".new", path)

    def setUp(self):
        if UnitUnderSystemd.failed:
            self.skipTest("an earlier step failed: %s" % UnitUnderSystemd.failed)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before and not UnitUnderSystemd.failed:
            UnitUnderSystemd.failed = self.id().rsplit(".", 1)[-1]
        return outcome

    # -- helpers ----------------------------------------------------------

    def sh(self, *args, **kwargs):
        return self.machine.run(*args, **kwargs)

    def show(self, prop):
        return self.sh("systemctl", "show", "--value", "-p", prop, UNIT).stdout.strip()

    def entries(self, *options):
        """The unit's journal entries, oldest first, as journald keeps them."""
        out = self.sh("journalctl", "--no-pager", "-o", "json", "-u", UNIT, *options).stdout
        entries = []
        for line in out.splitlines():
            entry = json.loads(line)
            message = entry.get("MESSAGE", "")
            if isinstance(message, list):  # not UTF-8: journald gives the bytes
                message = bytes(message).decode("utf-8", "replace")
            entry["MESSAGE"] = message
            entries.append(entry)
        return entries

    def watcher_messages(self):
        return [e["MESSAGE"] for e in self.entries() if e.get("SYSLOG_IDENTIFIER") == "tillwire-watch"]

    def wait(self, predicate, what, timeout=60):
        """harness.wait_for, failing with what the watcher said last."""
        try:
            harness.wait_for(predicate, what, timeout)
        except AssertionError as e:
            self.fail("%s; the watcher said:\n%s" % (e, "\n".join(self.watcher_messages()[-30:])))

    def wait_for_message(self, text, count=1, timeout=60):
        self.wait(lambda: sum(text in m for m in self.watcher_messages()) >= count,
                  "the watcher to say %r" % text, timeout)

    def http(self, method, path, body=None, headers=(), timeout=90):
        """(status, parsed body) of a request to the watcher's loopback,
        made inside the machine (its network is its own)."""
        command = ["curl", "--silent", "--show-error", "--max-time", str(timeout), "--request", method,
                   "--write-out", "\n%{http_code}"]
        for header in headers:
            command += ["--header", header]
        if body is not None:
            command += ["--data-binary", "@-"]
        result = self.sh(*command, "http://%s%s" % (LISTEN, path), input=body, check=False,
                         timeout=timeout + 30)
        self.assertEqual(result.returncode, 0, "%s %s: curl says %s" % (method, path, result.stderr))
        text, _, code = result.stdout.rpartition("\n")
        return int(code), (json.loads(text) if text.strip() else None)

    def seconds(self, timespan):
        """A time span as systemctl shows it ("1min 30s"), in seconds."""
        said = self.sh("systemd-analyze", "timespan", timespan).stdout
        micro = [line.split(":", 1)[1] for line in said.splitlines() if line.strip().startswith("\u03bcs:")]
        self.assertEqual(len(micro), 1, said)
        return int(micro[0]) / 1e6

    def status(self):
        code, body = self.http("GET", "/v1/status", timeout=10)
        self.assertEqual(code, 200, body)
        return body

    def drop(self, name, data):
        """As a shop's program drops a file: written under another name,
        flushed, renamed in."""
        folder = self.machine.path(INBOX)
        part = os.path.join(folder, "." + name + ".part")
        with open(part, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(part, 0o644)
        os.rename(part, os.path.join(folder, name))

    def wait_printed(self, name, executed_before, executed):
        answer = self.machine.path(INBOX + "/Answers/" + name)
        self.wait(lambda: os.path.exists(answer), "the answer of " + name, timeout=120)
        self.assertEqual(self.register.executed(), executed_before + executed)
        with open(answer, "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertTrue(all(b" Ok;" in line for line in lines if line), lines)

    @property
    def register(self):
        return self.registers[-1]

    def printing(self):
        return os.listdir(self.machine.path(INBOX + "/Printing"))

    # -- the steps, in order ------------------------------------------------

    def test_01_start_returns_once_ready(self):
        started = self.sh("systemctl", "start", UNIT, check=False, timeout=150)
        self.assertEqual(started.returncode, 0, "systemctl start: %s\n%s"
                         % (started.stderr, "\n".join(self.watcher_messages())))
        self.assertEqual(self.show("ActiveState"), "active", "\n".join(self.watcher_messages()))
        # Nothing waited for after the start: the listener is up, the
        # folders held and the register's state known when it returns.
        status = self.status()
        self.assertIn("register", status)
        self.assertTrue(any("watching " + INBOX in m for m in self.watcher_messages()),
                        self.watcher_messages())
        self.assertNotEqual(self.show("StatusText"), "", "the watcher gives systemd no status line")
        # Folders made by the watcher itself (Printing) are the shop's
        # group's, as those the unit makes before it starts.
        for name in ("Answers", "Printing"):
            st = os.stat(self.machine.path(INBOX + "/" + name))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o2775, name)

    def test_02_dropped_file_printed(self):
        self.drop("a.inp", SALE_A)
        self.wait_printed("a.inp", [], EXECUTED_A)
        # The sandbox lets the trace be written where the package rotates it.
        self.assertGreater(os.path.getsize(self.machine.path(TRACE)), 0)

    def test_03_http_batch_printed_once(self):
        request = dict(body=SALE_B.decode(), headers=("Idempotency-Key: sale-b", "Content-Type: text/plain"))
        code, batch = self.http("POST", "/v1/batches?wait=60", **request)
        self.assertEqual((code, batch["state"]), (200, "done"), batch)
        self.assertEqual(self.register.executed(), EXECUTED_A + EXECUTED_B)
        code, again = self.http("POST", "/v1/batches?wait=60", **request)
        self.assertEqual((code, again["state"]), (200, "done"), again)
        self.assertEqual(again["answer"], batch["answer"])
        self.assertEqual(self.register.executed(), EXECUTED_A + EXECUTED_B, "the repeated key was printed again")

    def test_04_reload_keeps_the_queue(self):
        # The register goes at the first line of c.inp: c.inp waits.
        self.drop("c.inp", SALE_C)
        self.wait(lambda: self.register.process.poll() is not None, "the register to go at c.inp's first line")
        self.wait(lambda: not self.status()["register"]["ready"], "the watcher to see the register gone")
        self.assertEqual(len(self.printing()), 1)
        pid = self.show("MainPID")
        read_again = sum("configuration read again" in m for m in self.watcher_messages())

        self.write_configuration(configuration(settle_ms=200))
        self.sh("systemctl", "reload", UNIT)
        self.wait_for_message("configuration read again", count=read_again + 1)
        self.assertEqual((self.show("ActiveState"), self.show("MainPID")), ("active", pid))
        self.assertEqual(len(self.printing()), 1, "c.inp left Printing at the reload")
        self.assertEqual(self.status()["queue"], 1)

    def test_05_broken_configuration_refused_once(self):
        pid = self.show("MainPID")
        self.write_configuration(configuration(listen="no-port-here"))
        self.sh("systemctl", "reload", UNIT)
        self.wait_for_message("is refused")
        refusals = [m for m in self.watcher_messages() if "is refused" in m]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn(CONFIG, refusals[0])
        self.assertEqual((self.show("ActiveState"), self.show("MainPID")), ("active", pid))
        # The configuration before serves on, with the file still queued.
        self.assertEqual(self.status()["queue"], 1)
        self.assertEqual(len(self.printing()), 1)
        self.write_configuration(configuration())

    def test_06_stop_with_frozen_register_within_timeout(self):
        # The second register takes the line in doubt (the first never
        # executed it) and freezes before answering it.
        self.registers.append(Register(self.machine, "ecr2", SECOND_REGISTER))
        self.wait(lambda: self.register.executed() == EXECUTED_C[:1], "the first line of c.inp", timeout=120)
        self.wait(lambda: "switched off, no answer" in self.register.log(), "the watcher to meet the frozen register")
        limit = self.seconds(self.show("TimeoutStopUSec"))
        begun = time.monotonic()
        self.sh("systemctl", "stop", UNIT, timeout=300)
        took = time.monotonic() - begun
        self.assertEqual(self.show("ActiveState"), "inactive")
        # Ended by itself, not killed when the timeout ran out.
        self.assertEqual(self.show("Result"), "success")
        self.assertLess(took, limit)
        self.assertEqual(len(self.printing()), 1, "c.inp left Printing at the stop")

    def test_07_next_start_finishes_the_file_once(self):
        self.register.revive()
        self.sh("systemctl", "start", UNIT, timeout=150)
        self.wait_printed("c.inp", [], EXECUTED_C)
        self.assertEqual(self.registers[0].executed(), EXECUTED_A + EXECUTED_B)
        self.assertEqual(self.printing(), [])

    def test_08_crash_restarted(self):
        pid = self.show("MainPID")
        restarts = int(self.show("NRestarts"))
        self.sh("kill", "-SEGV", pid)
        self.wait(lambda: self.show("ActiveState") == "active" and self.show("MainPID") not in ("0", pid)
                  and int(self.show("NRestarts")) == restarts + 1,
                  "systemd to start the watcher again", timeout=120)
        self.drop("d.inp", SALE_D)
        self.wait_printed("d.inp", EXECUTED_C, EXECUTED_D)

    def test_09_journal_conventions(self):
        errors = self.entries("--priority", "err")
        self.assertEqual(len(errors), 1, "journalctl -p err shows:\n%s" % "\n".join(e["MESSAGE"] for e in errors))
        self.assertIn("is refused", errors[0]["MESSAGE"])
        self.assertEqual(errors[0]["PRIORITY"], "3")
        for message in self.watcher_messages():
            self.assertFalse(message.startswith("tillwire-watch:"), message)
            self.assertNotIn("\\x0a", message)

    def test_10_purge(self):
        self.sh("dpkg", "--purge", "tillwire", timeout=300)
        self.assertNotEqual(self.show("ActiveState"), "active")
        self.assertEqual(self.sh("pgrep", "-x", "tillwire-watch", check=False).stdout, "")
        self.assertEqual(self.show("LoadState"), "not-found")
        self.assertFalse(os.path.lexists(self.machine.path("/lib/systemd/system/tillwire-watch@.service")))
        self.assertFalse(os.path.lexists(self.machine.path("/var/lib/tillwire")))
        self.assertFalse(os.path.lexists(self.machine.path("/var/log/tillwire")))
        # The shop's files stay: its answers and printed files.
        self.assertTrue(os.path.exists(self.machine.path(INBOX + "/Answers/a.inp")))


if __name__ == "__main__":
    unittest.main()
