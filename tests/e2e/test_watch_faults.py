"""The Linux watcher's known faults, one row each, end to end: the real
tillwire-watch against the emulator, each row in a shop of its own. A row
holds when every line of its batches is executed at most once (exactly once
for those that are command files), every dropped file reaches Done or Failed
(with its reason beside it) within a bound, and the files after it are still
printed."""

import os
import re
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import on_wine, wait_for  # noqa: E402
from watch_rig import (HttpClient, TestUsers, WatchShop, free_port, printed_as,  # noqa: E402
                       tagged_lines)

# How long a file may take from its drop to Done or Failed with nothing else
# queued: far more than printing it needs, even on a loaded machine.
BOUND_S = 60
# Users of this test process alone: two runs on one machine never share them.
WATCHER_USER, DROPPER_USER = "tw-fw-%d" % os.getpid(), "tw-fd-%d" % os.getpid()


def text(lines):
    return b"".join(line + b"\r\n" for line in lines)


class Row:
    """One row's emulator and shop, and what its checks need."""

    def __init__(self, test, ecr, shop):
        self.test, self.ecr, self.shop = test, ecr, shop

    def executed(self):
        return [body for _, body, _, _ in self.ecr.journal()] if self.ecr else []

    def state(self):
        """What a failed wait reports: where things are, the log's end."""
        return "\ninbox %s\nPrinting %s\nDone %s\nFailed %s\nexecuted %s\nlog:\n%s" % (
            self.shop.listing(), self.shop.listing("Printing"), self.shop.listing("Done"),
            self.shop.listing("Failed"), self.executed()[-30:], self.shop.log()[-3000:])

    def twice(self):
        executed = self.executed()
        return len(executed) != len(set(executed))

    def wait(self, predicate, what, timeout=BOUND_S):
        """Until predicate holds; fails at once when the watcher ended or
        executed a line twice, and after timeout with where things are."""
        try:
            wait_for(lambda: predicate() or not self.shop.running() or self.twice(), what, timeout)
        except AssertionError:
            raise AssertionError("timed out waiting for %s%s" % (what, self.state())) from None
        self.test.assertTrue(self.shop.running(), "the watcher ended: %s" % self.state())
        self.assert_each_at_most_once()

    def answered(self, name):
        return name in self.shop.listing("Answers") and name in self.shop.listing("Done")

    def failed(self, name):
        return name in self.shop.listing("Failed") and name + ".why.txt" in self.shop.listing("Failed")

    def assert_printed_once(self, lines):
        executed = self.executed()
        for line in lines:
            self.test.assertEqual(executed.count(printed_as(line)), 1, "%s executed once%s" % (line, self.state()))

    def assert_never_printed(self, lines):
        executed = self.executed()
        for line in lines:
            self.test.assertNotIn(printed_as(line), executed, "%s must not be executed%s" % (line, self.state()))

    def assert_each_at_most_once(self):
        executed = self.executed()
        self.test.assertEqual(len(executed), len(set(executed)), "a line executed twice%s" % self.state())


def file_named_like_an_http_batch(row):
    # The watcher names HTTP batches http-<hash>.txt in its queue; a shop's
    # file may be called that too and is a folder batch like any other.
    first, after = tagged_lines("httpname", 3), tagged_lines("after", 2)
    row.shop.drop("http-a.txt", text(first))
    row.shop.drop("after.inp", text(after))
    row.wait(lambda: row.answered("http-a.txt") and row.answered("after.inp"), "both files answered")
    row.assert_printed_once(first + after)
    row.assert_each_at_most_once()


def unreadable_file(row):
    # A dropper of another user with umask 077: the watcher's user cannot
    # read the file. It goes to Failed with its reason; the next file prints.
    secret, after = tagged_lines("unread", 2), tagged_lines("next", 2)
    os.chmod(row.shop.inbox, 0o777)
    made = subprocess.run(
        ["runuser", "-u", DROPPER_USER, "--", "sh", "-c",
         'umask 077 && printf "%s" "$1" > "$2/.s.part" && mv "$2/.s.part" "$2/secret.inp"', "sh",
         text(secret).decode(), row.shop.inbox], capture_output=True, timeout=60)
    row.test.assertEqual(made.returncode, 0, made)
    row.test.assertEqual(os.stat(row.shop.path("secret.inp")).st_mode & 0o077, 0)
    row.shop.drop("next.inp", text(after))
    row.wait(lambda: row.failed("secret.inp") and row.answered("next.inp"), "secret.inp failed, next.inp answered")
    why = row.shop.read("Failed", "secret.inp.why.txt").decode(errors="replace")
    row.test.assertRegex(why, r"(?i)permission|read", why)
    row.assert_never_printed(secret)
    row.assert_printed_once(after)


def folder_at_the_answers_name(row):
    # A dropper's folder at Answers/<name>: the batch is printed once, the
    # watcher says it cannot deliver the answer there, the queue goes on.
    blocked, after = tagged_lines("blocked", 3), tagged_lines("later", 2)
    os.mkdir(row.shop.path("Answers", "blocked.inp"))
    row.shop.drop("blocked.inp", text(blocked))
    row.shop.drop("later.inp", text(after))
    row.wait(lambda: row.answered("later.inp"), "later.inp answered")
    row.wait(lambda: "blocked.inp" in row.shop.listing("Done") + row.shop.listing("Failed"),
             "blocked.inp out of Printing")
    row.test.assertEqual(row.shop.listing("Printing"), [], row.state())
    row.test.assertRegex(row.shop.log(), r"blocked\.inp[^\n]*Answers", "the delivery problem said")
    row.assert_printed_once(blocked + after)
    row.assert_each_at_most_once()


def swapped_while_queued(row):
    # Claimed while the register is off, then a dropper swaps the claimed
    # file in Printing for other text: the batch is what was claimed.
    first, second, other = tagged_lines("first", 2), tagged_lines("claimed", 3), tagged_lines("swapped", 3)
    row.shop.drop("first.inp", text(first))
    row.shop.drop("second.inp", text(second))
    row.wait(lambda: len(row.shop.listing("Printing")) == 2 and "waits" in row.shop.log(),
             "both claimed while the register is off")
    claimed = [n for n in row.shop.listing("Printing") if n.endswith("-second.inp")]
    row.test.assertEqual(len(claimed), 1, row.state())
    swap = row.shop.path("Printing", ".swap")
    with open(swap, "wb") as f:
        f.write(text(other))
    os.rename(swap, row.shop.path("Printing", claimed[0]))
    with Emulator(status=417, link=row.link) as ecr:
        row.ecr = ecr
        row.wait(lambda: row.answered("first.inp") and row.answered("second.inp"), "both answered")
        row.assert_printed_once(first + second)
        row.assert_never_printed(other)


def zero_byte_inside(row):
    # A 0 byte on line 3: what follows it must not vanish in silence. The
    # line and the bytes are named in the note beside the file and in the log.
    lines = tagged_lines("zero", 5)
    data = text(lines[:2]) + lines[2] + b"\0tail\r\n" + text(lines[3:])
    after = tagged_lines("behind", 2)
    row.shop.drop("zero.inp", data)
    row.shop.drop("behind.inp", text(after))
    row.wait(lambda: row.failed("zero.inp") and row.answered("behind.inp"), "zero.inp failed, behind.inp answered")
    why = row.shop.read("Failed", "zero.inp.why.txt").decode(errors="replace")
    for said in (why, "\n".join(line for line in row.shop.log().splitlines() if "zero.inp" in line)):
        row.test.assertRegex(said, r"line 3\b", said)
        row.test.assertRegex(said, r"\d+ bytes?\b", said)
    row.test.assertNotRegex(row.shop.log(), r"zero\.inp printed")
    # Whether the lines before it print is the watcher's choice; what
    # follows the 0 byte never does.
    row.assert_never_printed(lines[3:])
    row.assert_printed_once(after)
    row.assert_each_at_most_once()
    # The same bytes posted over HTTP: refused at the door, or failed with
    # the same reason, never printed past the 0 byte.
    client = HttpClient(row.shop.http_port)
    posted = tagged_lines("zerohttp", 5)
    status, batch = client.post("zero-1", text(posted[:2]) + posted[2] + b"\0tail\r\n" + text(posted[3:]), wait=30)
    if status in (200, 202):
        row.wait(lambda: client.batch("zero-1")[1]["state"] in ("done", "failed"), "the posted batch finished")
        batch = client.batch("zero-1")[1]
        row.test.assertEqual(batch["state"], "failed", batch)
        row.test.assertRegex(batch["why"], r"line 3\b")
    else:
        row.test.assertIn(status, (400, 422), batch)
    row.assert_never_printed(posted[3:])


def readiness_line_means_ready(row):
    # What the tests wait for: once the line is out, the folder is the
    # watcher's (a second one is turned away) and HTTP answers, also on a
    # restart, when the folders are long there.
    lines = tagged_lines("ready", 2)
    row.shop.kill()
    row.shop.drop("ready.inp", text(lines))
    row.shop.start()
    second = subprocess.run(row.shop.command(), capture_output=True, timeout=60)
    row.test.assertEqual(second.returncode, 3, second)
    status, _ = HttpClient(row.shop.http_port).call("GET", "/v1/status")
    row.test.assertEqual(status, 200)
    row.wait(lambda: row.answered("ready.inp"), "ready.inp answered")
    row.assert_printed_once(lines)


# name, the check, what the row needs: "users" (a watcher's and a dropper's
# own users), "off" (the register is off until the row turns it on).
FAULTS = [
    ("a file named like an HTTP batch", file_named_like_an_http_batch, ()),
    ("a file the watcher cannot read", unreadable_file, ("users",)),
    ("a folder at the answer's name", folder_at_the_answers_name, ()),
    ("a claimed file swapped before its turn", swapped_while_queued, ("off",)),
    ("a 0 byte inside a file", zero_byte_inside, ()),
    ("the readiness line", readiness_line_means_ready, ()),
]


@unittest.skipIf(on_wine(), "the Linux watcher")
class WatchFaults(unittest.TestCase):

    def run_row(self, check, needs):
        users = None
        link_dir = tempfile.mkdtemp(prefix="tillwire-fault-port-")
        ecr = shop = None
        try:
            if "users" in needs:
                users = TestUsers(WATCHER_USER, DROPPER_USER)
            link = os.path.join(link_dir, "ecr-port")
            if "off" not in needs:
                ecr = Emulator(status=417).__enter__()
                os.chmod(ecr.port, 0o666)
            shop = WatchShop(ecr.port if ecr else link, user=WATCHER_USER if users else None, http_port=free_port())
            row = Row(self, ecr, shop)
            row.link = link
            shop.start()
            self.assertTrue(shop.running(), shop.log())
            check(row)
        finally:
            if shop:
                shop.close()
            if ecr:
                ecr.__exit__(None, None, None)
            if users:
                users.close()
            shutil.rmtree(link_dir, ignore_errors=True)

    def test_known_faults(self):
        for name, check, needs in FAULTS:
            with self.subTest(name):
                if "users" in needs and not TestUsers.usable():
                    self.skipTest("needs root, useradd and setpriv for the test users")
                self.run_row(check, needs)


if __name__ == "__main__":
    # One row by a part of its name: test_watch_faults.py -k http (unittest's -k matches test names only).
    wanted = os.environ.get("TILLWIRE_FAULT_ROW")
    if wanted:
        FAULTS[:] = [f for f in FAULTS if re.search(wanted, f[0])]
    unittest.main()
