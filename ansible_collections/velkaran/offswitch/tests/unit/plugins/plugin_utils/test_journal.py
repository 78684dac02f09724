# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The journal: what each host is recorded as, as results come back and when a run stops, and
how often the record is written."""

import fcntl
import json
import os
import tempfile
import time
import unittest

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import journal, store
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import outcome
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.report import foreign

ON = ("If you want to run norvane's emergency mode and switch the agent to off mode,\ninsert the "
      "key:The mode of the agent is on off mode.\n")


def switched(host):
    return outcome(0, ON, path="offswitch", timeout=30).learned(host, "RUN")


class Journal(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.TemporaryDirectory()
        self.addCleanup(self.top.cleanup)
        files = (os.path.join(self.top.name, "r.json"), os.path.join(self.top.name, "retry"))
        self.journal = journal.Journal({"a": files, "b": files, "c": files}, "T0", "RUN")

    def on_disk(self):
        with open(os.path.join(self.top.name, "r.json")) as f:
            entries = {e["host"]: e["outcome"] for e in json.load(f)}
        with open(os.path.join(self.top.name, "retry")) as f:
            return entries, f.read().split()

    # what comes back, then how the run ends -> what each host is on disk, and the retry file
    CASES = [
        ([], None, {"a": "pending", "b": "pending", "c": "pending"}, ["a", "b", "c"]),
        ([("a", switched)], "SIGINT",
         {"a": "switched", "b": "interrupted", "c": "interrupted"}, ["b", "c"]),
        ([("a", switched), ("b", lambda h: foreign({"msg": "worker died"}).learned(h))],
         "SIGTERM", {"a": "switched", "b": "failed", "c": "interrupted"}, ["b", "c"]),
        ([("a", switched), ("z", switched)], None,  # a host outside the record stays out
         {"a": "switched", "b": "pending", "c": "pending"}, ["b", "c"]),
    ]

    def test_each_host_as_its_result_comes_back_or_the_run_stops(self):
        for came_back, signame, entries, retry in self.CASES:
            with self.subTest(came_back=[h for h, _fields in came_back], signame=signame):
                self.setUp()
                self.journal.start()
                for host, learned in came_back:  # learned as it comes back
                    self.journal.set(host, learned(host))
                if signame:
                    self.journal.stop(signame)
                self.assertTrue(self.journal.close(5))
                self.assertEqual(self.on_disk(), (entries, retry))
        texts = {e.host: e.reason for e in self.journal.snapshot()}
        self.assertIn("the run started at T0 and this host's result has not come back: it may "
                      "or may not have switched; the mode file tells", texts["b"])
        self.setUp()
        self.journal.stop("SIGHUP")
        self.assertEqual(self.journal.snapshot()[0].reason,
                         "the run was stopped (SIGHUP) before this host's result came back: it "
                         "may or may not have switched; the mode file tells")

    def test_changes_close_together_are_written_once_and_soon(self):
        writes = []
        self.journal._write = lambda pair, group: writes.append(time.monotonic())
        started = time.monotonic()
        self.journal.start()  # every host pending, at once
        self.assertTrue(self.journal.flush(5))
        self.assertEqual(len(writes), 1)
        self.assertLess(writes[0] - started, journal.POLL)
        for host in ("a", "b", "c"):
            self.journal.set(host, switched(host))
        self.assertTrue(self.journal.flush(5))
        self.assertLess(writes[-1] - started, 1)
        self.assertEqual(len(writes), 2)  # one report and retry file for the three
        time.sleep(3 * journal.POLL)
        self.assertEqual(len(writes), 2)  # and nothing more while nothing changes
        self.assertTrue(self.journal.close(5))

    def test_a_lock_held_by_another_process_delays_the_record_only(self):
        lock = os.open(store.lock_path(os.path.join(self.top.name, "r.json")),
                       os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)  # as another process would: the descriptor differs
        self.journal.start()
        self.journal.set("a", switched("a"))
        started = time.monotonic()
        self.assertFalse(self.journal.flush(3 * journal.POLL))  # never waits past its bound
        self.assertLess(time.monotonic() - started, 1)
        self.assertEqual(self.journal.unwritten(), list(self.journal.stores))
        self.assertIn("is locked by process", " ".join(self.journal.news()))
        self.assertEqual(self.journal.news(), [])  # said once
        fcntl.flock(lock, fcntl.LOCK_UN)  # freed: the writer tries again and brings it up
        self.assertTrue(self.journal.flush(5))
        self.assertEqual(self.on_disk()[0]["a"], "switched")
        self.assertTrue(self.journal.close(5))

    def test_a_file_that_cannot_be_written_is_said_and_retried(self):
        os.symlink("elsewhere", os.path.join(self.top.name, "r.json"))
        self.journal.write()
        self.assertIn("Too many levels of symbolic links", self.journal.errors[
            os.path.join(self.top.name, "r.json")])
        self.assertIn("the key is sent all the same", self.journal.news()[0])
        os.unlink(os.path.join(self.top.name, "r.json"))
        self.journal.set("a", switched("a"))
        self.journal.write()
        self.assertEqual(self.journal.errors, {})
        self.assertEqual(self.on_disk()[1], ["b", "c"])


class Moved(unittest.TestCase):
    def test_a_host_whose_result_names_its_own_record_moves_there(self):
        with tempfile.TemporaryDirectory() as top:
            guess = (os.path.join(top, "r.json"), os.path.join(top, "retry"))
            own = (os.path.join(top, "own.json"), os.path.join(top, "own.retry"))
            # another run's newer entry of b in the guessed record stays
            with open(guess[0], "w") as f:
                json.dump([{"host": "z", "outcome": "off", "time": "1"}], f)
            record = journal.Journal({"a": guess, "b": guess}, "T0", "RUN")
            record.write()
            record.set("a", switched("a"), own)
            record.write()
            for path, hosts in ((guess, {"b": "pending", "z": "off"}), (own, {"a": "switched"})):
                with open(path[0]) as f:
                    self.assertEqual({e["host"]: e["outcome"] for e in json.load(f)}, hosts)
            with open(guess[1]) as f:
                self.assertEqual(f.read().split(), ["b"])


if __name__ == "__main__":
    unittest.main()
