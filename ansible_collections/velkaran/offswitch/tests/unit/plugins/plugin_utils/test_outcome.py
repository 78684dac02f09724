# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Every case of a host's outcome, the key file's check and the report's files, as tables."""

import os
import stat
import tempfile
import unittest

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import report
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import Entry
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import (
    PROMPT, SWITCHED, WRONG, failure_of, outcome, read_mode)

KEY = b"Ab+/=9" * 265 + b"xyz"
ON = f"{PROMPT}{SWITCHED}\n"
OD = "0000000 061101 027453 034475 061101 027453 034475 061101 027453\n"

# status, output, failure, stopped -> outcome, status, answer, Ansible's kind, words of the msg
CASES = [
    (0, ON, None, False, "switched", 0, SWITCHED, "changed", "switched"),
    (0, f"{PROMPT}{WRONG}\n", None, False, "refused", 0, WRONG, "failed", "refused the key"),
    (1, PROMPT, None, False, "failed", 1, "", "failed", "could not write the mode file"),
    (0, PROMPT, None, False, "failed", 0, "", "failed", "gave no answer"),
    (124, PROMPT, None, False, "timed out", 124, "", "failed",
     "within 30 s (offswitch_timeout) and was stopped on the host: it may or may not have "
     "switched the agent: check the mode file; a slow host may need more: -e "
     "offswitch_timeout=90"),
    (137, "", None, False, "timed out", 137, "", "failed", "may or may not have switched"),
    (127, "", None, False, "failed", 127, "", "failed", "/usr/sbin/offswitch or timeout(1) was"),
    (126, "", None, False, "failed", 126, "", "failed", "cannot be run on the host"),
    (125, "", None, False, "failed", 125, "", "failed", "timeout(1) failed"),
    (1, "", None, False, "failed", 1, "", "failed", "did not run as expected (status 1)"),
    # whatever a wrong path prints is never shown, however it encodes its input
    (0, OD, None, False, "failed", 0, "", "failed", "64 characters, not shown"),
    (0, KEY.decode(), None, False, "failed", 0, "", "failed", "not an answer of offswitch"),
    (0, ON + "more", None, False, "failed", 0, "", "failed", "not an answer of offswitch"),
    # the connection
    (None, "", ("connection", "Failed to connect to the host via ssh: Timeout, server 127.0.0.1 "
                              "not responding."), False,
     "timed out", None, "", "failed", "silent for 5 s after the login"),
    (None, ON, ("connection", "Timeout, server h not responding."), False,
     "timed out", None, SWITCHED, "failed", "may or may not have switched"),
    (None, "", ("connection", "Connection to 127.0.0.1 port 22 timed out"), False,
     "timed out", None, "", "unreachable", "timed out after 5 s connecting or logging in"),
    (None, "", ("connection", "Connection timed out during banner exchange"), False,
     "timed out", None, "", "unreachable", "not switched"),
    (None, "", ("connection", "ssh: connect to host h port 22: Connection refused"), False,
     "unreachable", None, "", "unreachable", "could not log in: the connection was refused"),
    (None, "", ("connection", "root@h: Permission denied (publickey)."), False,
     "unreachable", None, "", "unreachable", "permission denied"),
    (None, "", ("connection", "Host key verification failed."), False,
     "unreachable", None, "", "unreachable", "it is not in known_hosts (a new host: add it, "
     "after checking its fingerprint), or it does not match the known hosts"),
    (None, "", ("connection", "No ED25519 host key is known for [127.0.0.1]:22 and you have "
                              "requested strict checking.\r\nHost key verification failed."),
     False, "unreachable", None, "", "unreachable", "the host's key is not in known_hosts"),
    (None, "", ("connection", "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@ ... "
                              "Host key verification failed."),
     False, "unreachable", None, "", "unreachable", "host key does not match the known hosts"),
    # status 255 from the host's own command, with its own "permission denied"
    (None, "", ("connection", "sh: 1: /x: Permission denied"), False,
     "unreachable", None, "", "unreachable", "may or may not have switched"),
    (None, "", ("connection", KEY.decode()), False,
     "unreachable", None, "", "unreachable", "or the command on the host ended with status 255"),
    (None, "", ("ansible", "the connection broke: " + KEY.decode()), False,
     "failed", None, "", "failed", "Ansible reports: the connection broke: (...): it may or may"),
    (None, "", ("become", "Missing sudo password"), False,
     "failed", None, "", "failed", "sudo asks for a password"),
    (None, "", ("become", "Timeout (12s) waiting for privilege escalation prompt: " + KEY.decode()),
     False, "failed", None, "", "failed", "sudo did not answer in time; nothing was sent"),
    # stopped on the control machine, whatever came before
    (None, "", ("become", "Missing sudo password"), True,
     "timed out", None, "", "failed", "the connection was closed"),
    (-9, PROMPT, None, True, "timed out", -9, "", "failed", "may or may not have switched"),
]


# Ansible's exception and its words -> what failed: sudo's words whatever the exception (2.19
# gives a become timeout as a connection failure), else the exception's own kind.
FAILURES = [
    ("connection", "Timeout (12s) waiting for privilege escalation prompt: ", "become"),
    ("ansible", "Missing sudo password", "become"),
    ("ansible", "Incorrect sudo password", "become"),
    ("connection", "Failed to connect to the host via ssh: Connection refused", "connection"),
    ("ansible", "unexpected output from the plugin", "ansible"),
]


class Outcome(unittest.TestCase):
    def test_the_failure_is_named_by_its_words(self):
        for kind, msg, named in FAILURES:
            with self.subTest(msg):
                self.assertEqual(failure_of(kind, msg), (named, msg))

    def test_every_case(self):
        for status, stdout, failure, stopped, name, shown, answer, kind, words in CASES:
            with self.subTest(name=name, status=status, failure=failure, stopped=stopped):
                got = outcome(status, stdout, failure, stopped, path="/usr/sbin/offswitch",
                              timeout=30, connect_timeout=5).result()
                self.assertEqual((got["outcome"], got["status"], got["answer"]),
                                 (name, shown, answer))
                self.assertTrue(got[kind])
                self.assertEqual(got["changed"], kind == "changed")
                self.assertIn(words, got["msg"])
                for text in (got["msg"], got["answer"]):  # nothing of what a host printed
                    self.assertNotIn(KEY[:64].decode(), text)
                    self.assertNotIn("061101", text)


M = "velkaran-offswitch-0123456789abcdef"  # the marker of one reading


def framed(*lines, marker=M):
    return "\n".join([f"{marker} begin", *lines, f"{marker} end", ""])


OFF = ("offswitch=yes", "package=1.0.0-1", "mode=31", "file=root 644 1700000000")


class ReadMode(unittest.TestCase):
    # what came back (status 0) -> the outcome, words of its reason
    CASES = [
        (framed(*OFF), "off", "holds 1"),
        (framed("offswitch=yes", "package=", "mode=30"), "not off", 'holds "0"'),
        (framed("offswitch=yes", "package=", "mode=none"), "no mode file", "is not there"),
        (framed("offswitch=no", "package=", "mode=none"), "no offswitch", "not installed"),
        (framed("offswitch=yes", "package=", "mode=unreadable"), "unreadable", "with -b"),
        (framed("offswitch=yes", "package=", "mode=directory"), "unreadable", "is a directory"),
        (framed("offswitch=yes", "package=", "mode=dangling"), "unreadable", "link to nothing"),
        (framed("offswitch=yes", "package=", "mode=no-od"), "unreadable", "od (coreutils)"),
        (framed("offswitch=yes", "package=", "mode=error"), "unreadable", "an I/O error"),
        # a session with a terminal
        (framed(*OFF).replace("\n", "\r\n"), "off", "holds 1"),
        # what a login or logout script prints around the answer is not taken for it
        ("Welcome\nmode=30\n" + framed(*OFF) + "mode=30\n", "off", "holds 1"),
        # forged answers: never off unless the answer itself says so
        (framed("offswitch=yes", "package=", "mode=30") + "mode=31\n", "not off", 'holds "0"'),
        (framed("offswitch=yes", "package=", "mode=30", "mode=31"), "unreadable", "mode=30"),
        (framed(*OFF) + framed(*OFF), "unreadable", "could not be read"),
        (framed(*OFF, marker="velkaran-offswitch-another"), "unreadable", "could not be read"),
        ("offswitch=yes\npackage=\nmode=31\n", "unreadable", "could not be read"),
        (framed("offswitch=yes", "package=", "mode=31", "shell=1"), "unreadable",
         "could not be read"),
        (framed("offswitch=yes", "package="), "unreadable", "could not be read"),
        (framed("offswitch=yes", "package=", "mode=3g"), "unreadable", 'mode "3g"'),
        # what came back is shown escaped and bounded
        (framed("offswitch=yes", "\x1b[2J" + "x" * 300), "unreadable", '\\x1b[2J'),
    ]

    def test_every_answer(self):
        for stdout, name, words in self.CASES:
            with self.subTest(stdout=stdout[:80]):
                got = read_mode(0, stdout, marker=M, mode_file="/m", timeout=3)
                self.assertEqual(got.outcome, name, got.reason)
                self.assertIn(words, got.reason)
                self.assertLess(len(got.reason), 400)
                self.assertNotIn("\x1b", got.reason)


class Report(unittest.TestCase):
    # in the order results came back; summed up in the order of the hosts' names
    ENTRIES = [Entry("not run", "check mode", host="c"),
               Entry("refused", "refused the key", host="b"),
               Entry("switched", "", host="d"), Entry("switched", "", host="a")]

    def test_summary(self):
        self.assertEqual(report.summary(self.ENTRIES), [
            "b: refused the key", "c: check mode",
            "switched: 2 (a, d); refused: 1 (b); failed: 0; timed out: 0; unreachable: 0; "
            "not run: 1 (c)"])
        self.assertEqual(report.status_summary([Entry("off", "", host="b"),
                                                Entry("off", "", host="a")]),
                         ["off: 2 (a, b)"])

    def test_the_shapes_of_an_entry(self):
        """The action's result, the record's entry and the statistic are views of one entry,
        and a record's entry reads back as the same."""
        found = outcome(0, ON, path="o", timeout=3).learned("h", "RUN", "2026-12-13T10:01:59.9Z")
        when = found.time
        self.assertEqual(found.result(), {
            "outcome": "switched", "status": 0, "answer": SWITCHED, "changed": True,
            "failed": False, "msg": "switched: the mode file holds 1"})
        self.assertEqual(found.record(), {
            "host": "h", "outcome": "switched", "status": 0, "answer": SWITCHED,
            "reason": "switched: the mode file holds 1", "time": when, "run": "RUN",
            "last_seen": {"mode": "off", "time": when, "run": "RUN", "by": "switch"}})
        self.assertEqual(found.statistic(), {k: v for k, v in found.record().items()
                                             if k != "host"})
        self.assertEqual(Entry.of_record(found.record()).record(), found.record())
        # a refusal tells nothing of the mode file: what was seen before goes with it, and is
        # shown, never counted
        refused = outcome(0, f"{PROMPT}{WRONG}\n", path="o", timeout=3, key_file="/k").learned(
            "h", "RUN", "2026-12-13T10:02:03.000Z")
        refused = Entry.of_record({**refused.record(), "last_seen": found.observation()})
        self.assertEqual(refused.record()["last_seen"]["by"], "switch")
        self.assertFalse(refused.off)
        self.assertIn('h: refused the key from /k: "The key not invalid"',
                      report.summary([refused])[0])
        self.assertIn("; last seen off at 2026-12-13 10:01 UTC by the switch",
                      report.summary([refused])[0])
        self.assertEqual(Entry.of_result(found.result()).learned("h", "RUN", when), found)
        seen = read_mode(0, framed(*OFF), marker=M, mode_file="/m", timeout=3)
        self.assertEqual(seen.result()["package"], "1.0.0-1")
        self.assertEqual(Entry.of_result(seen.result()).seen, seen.seen)

    def test_files_are_replaced_whole_together_and_never_through_a_link(self):
        with tempfile.TemporaryDirectory() as top:
            path, other = os.path.join(top, "report.json"), os.path.join(top, "retry")
            target = os.path.join(top, "target")
            old = os.umask(0)
            try:
                report.replace_files([(path, "first"), (other, "first")])
            finally:
                os.umask(old)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            report.replace_files([(path, "second"), (other, "second")])
            # the second file cannot be replaced: neither is
            os.unlink(other)
            os.symlink(target, other)
            with self.assertRaisesRegex(OSError, "a symbolic link: not replaced") as raised:
                report.replace_files([(path, "third"), (other, "third")])
            self.assertEqual(raised.exception.filename, other)
            with open(path) as f:
                self.assertEqual(f.read(), "second")
            self.assertFalse(os.path.exists(target))
            # no temporary file left
            self.assertEqual(sorted(os.listdir(top)), ["report.json", "retry"])
            # a file with no content goes, once every other is written
            os.unlink(other)
            with open(other, "w") as f:
                f.write("old")
            report.replace_files([(path, "fourth"), (other, None)])
            self.assertEqual(sorted(os.listdir(top)), ["report.json"])
            report.replace_files([(path, "fifth"), (other, None)])  # and none is no error


if __name__ == "__main__":
    unittest.main()
