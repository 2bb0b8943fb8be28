"""An administrator's first hour with the Debian package, one row per trap:
the shipped examples print the prices the shop wrote, a key under the wrong
section is named with the section it belongs in, the man pages name the keys,
defaults and ranges of [Watch] and [Http] that the programs use, bash
completes the three programs, logrotate rotates a trace the watcher keeps
writing, and the package holds what a Debian administrator looks for.

Each row runs the real programs and the shipped files from this checkout;
nothing on the machine is changed (the package is only listed, never
installed; the logrotate row works in a temporary folder)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator  # noqa: E402
from watch_rig import TestUsers, WatchShop  # noqa: E402
from harness import wait_for  # noqa: E402

SOURCE = harness.SOURCE_DIR
DIST = harness.DIST_DIR
PACKAGING = os.path.join(SOURCE, "packaging")
MAN = os.path.join(SOURCE, "docs", "man")
PRINT_DAT = os.path.join(SOURCE, "shipped", "print.dat")
# print.dat's second sale line, 2 at 2.50, as the register gets it with the
# price as written, and as it gets it with the decimals cut.
SALE_AS_WRITTEN = "L;;2;2.50;2"
SALE_CUT = "L;;2;2;2"
EXAMPLE_PORT = "/tmp/ecr-port"  # the emulator's link in the man pages' examples


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run(command, **kwargs):
    kwargs.setdefault("timeout", 120)
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def man_page(name):
    return read(os.path.join(MAN, name + ".scd"))


def page_part(page, heading):
    """The text under a heading line ("# SECTION [Watch]") up to the next
    heading of the same level or above."""
    level = heading.split(" ")[0]
    start = page.index("\n" + heading + "\n") + len(heading) + 2
    stops = [m.start() for m in re.finditer(r"\n#{1,%d} " % len(level), page[start:])]
    return page[start:start + stops[0]] if stops else page[start:]


def code_blocks(page):
    return re.findall(r"\n```\n(.*?)\n```", page, re.S)


def unescape_scdoc(text):
    return text.replace("\\\\", "\\")


def check_findings(output):
    """tillwire --check's settings review: {where: {"why", "used", "write"}}."""
    findings = {}
    for match in re.finditer(r"^setting: (.*)\n  why: (.*)\n  used: (.*)\n  write: (.*)$", output, re.M):
        findings[match.group(1)] = {"why": match.group(2), "used": match.group(3), "write": match.group(4)}
    return findings


class Workspace(unittest.TestCase):
    """A temporary folder per test, the driver and --check run from it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tillwire-first-hour-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def no_port(self):
        """A device that does not exist: --check asks no register there."""
        return os.path.join(self.dir, "no-port")

    def check(self, config):
        """--check's review of a configuration (its port one of no_port():
        the review is all this wants)."""
        result = run([os.path.join(DIST, "tillwire"), "--config", config, "--check"], cwd=self.dir)
        self.assertIn(result.returncode, range(0, 8), result.stdout + result.stderr)
        return check_findings(result.stdout + result.stderr)

    def sent_with(self, ecr, config):
        """The command bodies the register executed for print.dat run with
        this configuration."""
        before = len(ecr.journal())
        command = shutil.copy(PRINT_DAT, os.path.join(self.dir, "print.dat"))
        result = run([os.path.join(DIST, "tillwire"), "--config", config, command], cwd=self.dir)
        self.assertEqual(result.returncode, 0, "%s\n%s" % (read(config), result.stderr))
        return [body for _, body, _, _ in ecr.journal()[before:]]


@unittest.skipUnless(harness.PLATFORM == "linux", "the Linux programs and the Debian package")
class ExamplesPrintWhatTheShopWrote(Workspace):
    """The example configuration as shipped, and every example configuration
    the man pages show, with only the port (and a trace file) pointed here,
    send print.dat's 2.50 to the register as 2.50. Catches on today's main:
    the examples of tillwire(1), tillwire-watch(1) and ecr-emulator(1), which
    leave WorkWithDecimals out and so cut 2.50 to 2."""

    def examples(self):
        """(where, configuration path) for every example configuration."""
        found = []
        # The package's example: /etc/tillwire/Tillwire.ini and the service's copy.
        example = read(os.path.join(PACKAGING, "Tillwire.ini.example"))
        found.append(("Tillwire.ini.example", self.write("example.ini", example)))
        # Whole files, in tillwire.ini(5) and ecr-emulator(1).
        for page in ("tillwire.ini.5", "ecr-emulator.1"):
            for n, block in enumerate(code_blocks(man_page(page))):
                if block.lstrip().startswith((";", "[")):
                    found.append(("%s(%s) example %d" % (page[:-2], page[-1], n + 1),
                                  self.write("%s-%d.ini" % (page, n), block + "\n")))
        # The shell lines that write a configuration.
        for page in ("tillwire.1", "tillwire-watch.1", "ecr-emulator.1"):
            for n, block in enumerate(code_blocks(man_page(page))):
                lines = [unescape_scdoc(line[2:]) for line in block.splitlines()
                         if line.startswith("$ ") and re.search(r">>? *\S+\.ini\b", line)]
                if not lines:
                    continue
                made = run(["sh", "-ec", "\n".join(lines)], cwd=self.dir)
                self.assertEqual(made.returncode, 0, "%s: %s" % (page, made.stderr))
                for name in sorted(set(re.findall(r">>? *(\S+\.ini)\b", "\n".join(lines)))):
                    path = os.path.join(self.dir, name)
                    shutil.move(path, path + ".%s-%d" % (page, n))
                    found.append(("%s(%s) example writing %s" % (page[:-2], page[-1], name), path + ".%s-%d" % (page, n)))
        return found

    def test_every_example_sends_the_price_as_written(self):
        with Emulator() as ecr:
            examples = self.examples()
            where = [w for w, _ in examples]
            for page in ("Tillwire.ini.example", "tillwire.ini(5)", "tillwire(1)", "tillwire-watch(1)", "ecr-emulator(1)"):
                self.assertTrue(any(w.startswith(page) for w in where), "no example configuration found in " + page)
            trace = os.path.join(self.dir, "trace.log")
            for name, path in examples:
                with self.subTest(example=name):
                    text = read(path)
                    # Only the port, and a trace file that would land outside this folder.
                    text = re.sub(r"(?m)^COM1=.*$", "COM1=" + ecr.port, text.replace(EXAMPLE_PORT, ecr.port))
                    text = re.sub(r"(?m)^TraceFile=.*$", "TraceFile=" + trace, text)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    sent = self.sent_with(ecr, path)
                    self.assertIn(SALE_AS_WRITTEN, sent, "%s sent %r" % (name, sent))


@unittest.skipUnless(harness.PLATFORM == "linux", "the Linux programs")
class AKeyUnderTheWrongSection(Workspace):
    """--check names the section a known key belongs in, and the key there
    really does nothing (2.50 still goes as 2). Catches on today's main: the
    review only said the section has no such key."""

    def test_named_with_the_section_it_belongs_in(self):
        text = ("[Communication]\nPort=1\nBaud=4\nWorkWithDecimals=1\n[Ports]\nCOM1=%s\n"
                "[Watch]\nListen=\n[Http]\nFolder=/var/spool/tillwire/shop\n")
        with Emulator() as ecr:
            self.assertIn(SALE_CUT, self.sent_with(ecr, self.write("shop.ini", text % ecr.port)))
        findings = self.check(self.write("check.ini", text % self.no_port()))
        cases = [
            ("[Communication] WorkWithDecimals=1", "WorkWithDecimals belongs in [Answer]",
             "WorkWithDecimals=1 under [Answer]"),
            ("[Watch] Listen=", "Listen belongs in [Http]", "Listen= under [Http]"),
            ("[Http] Folder=/var/spool/tillwire/shop", "Folder belongs in [Watch]",
             "Folder=/var/spool/tillwire/shop under [Watch]"),
        ]
        for where, why, write in cases:
            with self.subTest(setting=where):
                self.assertIn(where, findings)
                self.assertIn(why, findings[where]["why"])
                self.assertEqual(findings[where]["used"], "nothing: the line is passed over")
                self.assertEqual(findings[where]["write"], write)


# Where each man page describes the watcher's keys.
PAGE_SECTIONS = [
    ("tillwire.ini.5", "Watch", "# SECTION [Watch]"),
    ("tillwire.ini.5", "Http", "# SECTION [Http]"),
    ("tillwire-watch.1", "Watch", "# CONFIGURATION"),
    ("tillwire-watch.1", "Http", "## Settings: section [Http]"),
]


@unittest.skipUnless(harness.PLATFORM == "linux", "the Linux programs")
class ManPagesAgreeWithThePrograms(Workspace):
    """Every key of [Watch] and [Http] a page names is one the programs read,
    every key they read is in the page, and each number's default and range
    are those the programs keep. The programs' side comes from --check's
    review, which reads with the same key table the watcher's readers match.
    Catches on today's main: tillwire.ini(5) leaves LargestFileMB out and
    gives no range for MaxBodyBytes and MaxConnections, and tillwire(1) says
    [Http] is read by a coming release."""

    def page_keys(self, page, heading):
        """{key: (default, low, high)} from the page's definition lines
        ("*SettleMs=*_milliseconds_ (default 1000, 0 to 600000)")."""
        keys = {}
        for line in page_part(man_page(page), heading).splitlines():
            if not line.startswith("*"):
                continue
            names = re.findall(r"\*(\w+)=\*", line)
            stated = re.search(r"\(defaults? ([^,)]*)(?:, (-?\d+) to (-?\d+))?", line)
            for name in names:
                keys[name] = (stated.group(1) if stated else None,
                              int(stated.group(2)) if stated and stated.group(2) else None,
                              int(stated.group(3)) if stated and stated.group(3) else None)
        return keys

    def review(self, section, values):
        """--check's findings for [section] with these values, by key."""
        text = "[Communication]\nPort=1\n[Ports]\nCOM1=%s\n[%s]\n" % (self.no_port(), section)
        text += "".join("%s=%s\n" % kv for kv in values.items())
        findings = self.check(self.write("review.ini", text))
        by_key = {}
        for where, finding in findings.items():
            match = re.match(r"\[%s\] (\w+)=" % section, where)
            if match:
                by_key[match.group(1)] = finding
        return by_key

    def program_keys(self, section):
        """{key: (default, low, high)} as the programs read them; None for a
        text key's default and range."""
        unknown = self.review(section, {"Zqxv": "1"})["Zqxv"]["write"]
        names = re.match(r"one of (.*), or remove the line$", unknown).group(1).split(", ")
        # Not "x7": the reader takes that for hexadecimal, as it takes $7 and 0x7.
        as_text = self.review(section, {name: "seven" for name in names})
        keys = {}
        for name in names:
            finding = as_text.get(name)
            if finding and '"seven" is not a whole number' in finding["why"]:
                default = re.match(r"(-?\d+) \(the built-in value\)$", finding["used"]).group(1)
                keys[name] = [default, None, None]
            else:
                keys[name] = [None, None, None]
        for name, (default, _, _) in keys.items():
            if default is None:
                continue
            far = self.review(section, {name: "-2147483648"})[name]["why"]
            low, high = re.search(r"outside (-?\d+) to (-?\d+)", far).groups()
            keys[name][1:] = [int(low), int(high)]
            # The bounds themselves are taken as written.
            self.assertNotIn(name, self.review(section, {name: low}))
            self.assertNotIn(name, self.review(section, {name: high}))
        return {name: tuple(value) for name, value in keys.items()}

    def test_watch_and_http_keys_defaults_and_ranges(self):
        programs = {section: self.program_keys(section) for section in ("Watch", "Http")}
        # The probes found the numbers (a probe the reader took as a number would leave none).
        self.assertIsNotNone(programs["Watch"]["LargestFileMB"][0])
        self.assertIsNotNone(programs["Http"]["MaxConnections"][0])
        for page, section, heading in PAGE_SECTIONS:
            with self.subTest(page=page, section=section):
                documented = self.page_keys(page, heading)
                self.assertEqual(sorted(documented), sorted(programs[section]))
                for name, (default, low, high) in programs[section].items():
                    if default is None:
                        continue  # a text key: its name is what the programs tell
                    self.assertEqual(documented[name], (default, low, high), name)

    def test_no_page_calls_http_a_coming_release(self):
        for page in ("tillwire.1", "tillwire.ini.5", "tillwire-watch.1"):
            text = re.sub(r"\s+", " ", man_page(page))
            self.assertFalse("coming release" in text, page + " says [Http] is read by a coming release")


@unittest.skipUnless(harness.PLATFORM == "linux", "bash completion is the Debian package's")
@unittest.skipUnless(os.path.exists("/usr/share/bash-completion/bash_completion"), "needs bash-completion")
class BashCompletion(Workspace):
    """Each program's completion offers the options its --help names, and
    --config offers .ini files and folders. Catches on today's main: there
    is no completion."""

    def complete(self, program, *words):
        """What the completion offers for the command line program words...,
        the last word the one being completed."""
        script = (
            'source /usr/share/bash-completion/bash_completion\n'
            'source "$1"; shift\n'
            'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
            'registered=$(complete -p "$1"); fn=${registered##*-F }; fn=${fn%% *}\n'
            '"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n')
        done = run(["bash", "-c", script, "bash", os.path.join(PACKAGING, "bash-completion", program)] + list(words),
                   cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        return set(filter(None, done.stdout.splitlines()))

    def test_options_and_configuration_files(self):
        os.mkdir(os.path.join(self.dir, "shops"))
        for name in ("shop.ini", "SHOP2.INI", "notes.txt"):
            self.write(name, "")
        for program in ("tillwire", "tillwire-watch", "ecr-emulator"):
            with self.subTest(program=program):
                helped = run([os.path.join(DIST, program), "--help"])
                named = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", helped.stdout))
                offered = self.complete(program, program, "--")
                self.assertTrue(named <= offered, "not offered: %s" % sorted(named - offered))
                self.assertTrue(offered <= named | {"--help", "--version"}, "unknown: %s" % sorted(offered - named))
        for words in (("tillwire", "--config", ""), ("tillwire-watch", "--config", ""), ("tillwire", "--config=")):
            with self.subTest(words=words):
                self.assertEqual(self.complete(words[0], *words), {"shop.ini", "SHOP2.INI", "shops"})
        # The command file: any file.
        self.assertEqual(self.complete("tillwire", "tillwire", "--config", "shop.ini", "n"), {"notes.txt"})
        self.assertEqual(self.complete("ecr-emulator", "ecr-emulator", "--journal", "n"), {"notes.txt"})


@unittest.skipUnless(harness.PLATFORM == "linux", "logrotate is the Debian package's")
@unittest.skipUnless(shutil.which("logrotate") and TestUsers.usable(), "needs logrotate and root")
class TraceRotation(Workspace):
    """The package's logrotate rule, copied with its path pointed at a
    watcher's trace in a temporary folder and its user at a test user (as
    the service's trace belongs to tillwire): logrotate -d reads it, a forced
    rotation moves the trace aside, and the watcher, which keeps its trace
    open, goes on writing into the emptied file. Catches on today's main:
    the package has no logrotate rule (and no folder for traces)."""

    def test_rotated_while_the_watcher_traces(self):
        rule = read(os.path.join(PACKAGING, "tillwire.logrotate"))
        unit = read(os.path.join(PACKAGING, "tillwire-watch@.service"))
        # The rule rotates the folder the unit gives the service for its traces.
        logs = re.search(r"(?m)^LogsDirectory=(\S+)$", unit)
        self.assertIsNotNone(logs, "the unit makes no folder for traces")
        pattern = re.search(r"(?m)^(/\S+) \{$", rule).group(1)
        self.assertEqual(os.path.dirname(pattern), "/var/log/" + logs.group(1))
        user = "tw-fh-%d" % os.getpid()
        users = TestUsers(user)
        self.addCleanup(users.close)
        uid, gid = users.ids(user)
        with Emulator() as ecr:
            shop = WatchShop(ecr.port)
            self.addCleanup(shop.close)
            os.chown(shop.logs, uid, gid)
            os.chmod(shop.logs, 0o750)
            os.chown(shop.trace, uid, gid)
            os.chmod(shop.trace, 0o640)
            copy = rule.replace(pattern, shop.trace)
            copy = re.sub(r"(?m)^(\s*)su tillwire tillwire$", r"\1su %s %s" % (user, user), copy)
            self.assertNotEqual(copy, rule.replace(pattern, shop.trace), "the rule rotates as the user tillwire")
            config = self.write("tillwire.logrotate", copy)
            os.chmod(config, 0o644)
            state = os.path.join(self.dir, "logrotate.state")

            watcher = shop.start()
            self.assertIsNone(watcher.poll(), shop.log())
            shop.drop("before.inp", b"P,1,______ _ __;BEFORE\r\n")
            wait_for(lambda: "before.inp" in shop.listing("Answers"), "the answer of before.inp")

            dry = run(["logrotate", "-d", "-s", state, config])
            self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
            self.assertIn(shop.trace, dry.stdout + dry.stderr)
            forced = run(["logrotate", "-f", "-s", state, config])
            self.assertEqual(forced.returncode, 0, forced.stdout + forced.stderr)
            rotated = shop.trace + ".1"
            with open(rotated, "rb") as f:
                self.assertIn(b"before.inp", f.read())
            self.assertEqual(os.stat(rotated).st_uid, uid)

            shop.drop("after.inp", b"P,1,______ _ __;AFTER\r\n")
            wait_for(lambda: "after.inp" in shop.listing("Answers"), "the answer of after.inp")
            shop.stop()
        with open(shop.trace, "rb") as f:
            now = f.read()
        self.assertIn(b"after.inp", now)
        self.assertNotIn(b"before.inp", now)
        # Written at the end of the emptied file, not at the old offset.
        self.assertFalse(now.startswith(b"\0"), now[:40])
        with open(rotated, "rb") as f:
            self.assertNotIn(b"after.inp", f.read())


@unittest.skipUnless(harness.PLATFORM == "linux", "the Debian package is the Linux build's")
@unittest.skipUnless(shutil.which("dpkg-deb") and os.environ.get("TILLWIRE_BINARY_DIR"), "needs dpkg-deb and a build")
class PackageHoldsWhatAdministratorsLookFor(Workspace):
    """README.Debian with the service's set-up, the three programs'
    completions and the traces' logrotate rule as a conffile, in the .deb
    itself (listed, never installed). Catches on today's main: none of them
    is in the package."""

    def test_in_the_package(self):
        import test_debian_package  # the package of this build, or a fresh one in this folder
        deb = test_debian_package.find_or_make_package(self.dir)
        listing = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        wanted = ["/usr/share/doc/tillwire/README.Debian", "/etc/logrotate.d/tillwire"]
        wanted += ["/usr/share/bash-completion/completions/" + p for p in ("tillwire", "tillwire-watch", "ecr-emulator")]
        for path in wanted:
            self.assertIn(path, files)
        control = os.path.join(self.dir, "control")
        self.assertEqual(run(["dpkg-deb", "-e", deb, control]).returncode, 0)
        self.assertIn("/etc/logrotate.d/tillwire", read(os.path.join(control, "conffiles")).split())
        unpacked = os.path.join(self.dir, "unpacked")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        readme = read(os.path.join(unpacked, "usr/share/doc/tillwire/README.Debian"))
        for step in ("/etc/tillwire/shop.ini", "tillwire --config /etc/tillwire/shop.ini --check",
                     "systemctl enable --now tillwire-watch@shop", "journalctl -u tillwire-watch@shop",
                     "/var/spool/tillwire/shop/Answers/"):
            self.assertIn(step, readme)


if __name__ == "__main__":
    unittest.main()
