# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The switch's play against a stand-in run: each sequence of events, and the status, the lines,
the files and the statistic it must leave."""

import json
import os
import tempfile
import unittest

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import admission
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import outcome
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.report import not_run
from ansible_collections.velkaran.offswitch.plugins.plugin_utils import switchplay
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.switchplay import SwitchPlay, State

PROMPT = ("If you want to run norvane's emergency mode and switch the agent to off mode,\n"
          "insert the key:")
# The results' fields, as the action returns them
SWITCHED = outcome(0, PROMPT + "The mode of the agent is on off mode.\n", path="o",
                   timeout=3).result()
REFUSED = outcome(0, PROMPT + "The key not invalid\n", path="o", timeout=3).result()
CHECKED = not_run("check mode: nothing was sent; would run timeout 3 o", kind=None).result()


class Say:
    """A stand-in for where lines go, which keeps them."""

    def __init__(self):
        self.lines, self.errors, self.documents = [], [], []

    def line(self, text):
        self.lines.append(text)

    def error(self, text):
        self.errors.append(text)

    def document(self, value):
        self.documents.append(json.loads(json.dumps(value)))


class Stats(dict):
    def set(self, name, value):
        self[name] = value


class Commands:
    @staticmethod
    def retry(path):
        return f"RUN --limit @{path}"

    @staticmethod
    def status(report, retry, limit=None):
        return f"STATUS {report} {retry}" + (f" --limit {limit}" if limit else "")


class Play(unittest.TestCase):
    def setUp(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        self.top = top.name
        self.report = os.path.join(self.top, "report.json")
        self.retry = os.path.join(self.top, "retry")
        # An earlier run's record, of another host: kept whatever this run does.
        with open(self.report, "w") as f:
            json.dump([{"host": "z", "outcome": "switched", "time": "2000-01-01T00:00:00.000Z"}],
                      f)
        with open(self.retry, "w") as f:
            f.write("")
        self.key = bytearray(b"k" * 1593)
        self.say, self.stats = Say(), Stats()
        self.addCleanup(admission.revoke)

    def play(self, hosts=("a", "b"), **kwargs):
        kwargs.setdefault("default", (self.report, self.retry))
        kwargs.setdefault("place", lambda pair: (pair, {}))  # the files stay where chosen
        return SwitchPlay(hosts, keys={"/k": self.key}, run="RUN", say=self.say, stats=self.stats,
                          forks=5, commands=Commands(), **kwargs)

    def on_disk(self):
        with open(self.report) as f:
            entries = {e["host"]: e["outcome"] for e in json.load(f)}
        try:
            with open(self.retry) as f:
                retry = f.read().split()
        except FileNotFoundError:  # nothing left to retry
            retry = []
        if entries == {"z": "switched"}:
            return "EARLIER"
        del entries["z"]  # the earlier run's host is kept
        return entries, retry

    # name, the events after the play starts, what the end says the status cannot, words among
    # the lines (and errors), what is on disk, each host's statistic
    CASES = [
        ("every host switched", [("start",), ("back", "a", SWITCHED), ("back", "b", SWITCHED)],
         None, ["switched: 2 (a, b)", "report: REPORT (3 hosts, 0 not known to be off)",
                "nothing is left to retry: every host of REPORT is known to be off"],
         ({"a": "switched", "b": "switched"}, []), {"a": "switched", "b": "switched"}),
        ("one refused the key", [("start",), ("back", "a", SWITCHED), ("back", "b", REFUSED)],
         "1 of 2 hosts not switched: b",
         ['b: refused the key: "The key not invalid"', "retry them with: RUN --limit @RETRY"],
         ({"a": "switched", "b": "refused"}, ["b"]), {"a": "switched", "b": "refused"}),
        ("a result Ansible made", [("start",), ("back", "a", {"failed": True, "msg": "boom"})],
         "2 of 2 hosts not switched: a, b",
         ["a: Ansible reports: boom: it may or may not have switched",
          "b: the play ended before the key was sent to this host"],
         ({"a": "failed", "b": "not sent"}, ["a", "b"]), {"a": "failed", "b": "not sent"}),
        ("stopped by a signal", [("start",), ("back", "a", SWITCHED), ("stop", "SIGTERM")],
         None, ["the run was stopped (SIGTERM)", "interrupted: 1 (b)",
                "b: the key may have been sent and the answer did not come back: offswitch may "
                "still switch them off on the host until about",
                "then read them with: STATUS REPORT RETRY --limit @RETRY"],
         ({"a": "switched", "b": "interrupted"}, ["b"]), {"a": "switched", "b": "interrupted"}),
        ("a result after the stop", [("start",), ("stop", "SIGINT"), ("back", "a", SWITCHED)],
         None, ["interrupted: 2 (a, b)"], ({"a": "interrupted", "b": "interrupted"}, ["a", "b"]),
         {"a": "interrupted", "b": "interrupted"}),
        ("refused before the task", [("refuse", "--step waits"), ("start",)], None,
         ["Refusing to switch any host off: --step waits", "nothing was sent: --step waits",
          "the report of the last run that sent the key, REPORT, is left as it was"],
         "EARLIER", {"a": "not run", "b": "not run"}),
        ("check mode", [("check",), ("back", "a", CHECKED), ("back", "b", CHECKED)], None,
         ["not run: 2 (a, b)", "is left as it was"], "EARLIER", {"a": "not run", "b": "not run"}),
        ("the switch skipped", [], "the switch did not run on any host", ["not run: 2 (a, b)",
                                                                          "is left as it was"],
         "EARLIER", {"a": "not run", "b": "not run"}),
        # The record that cannot be written holds nothing back: the key is sent, the hosts are
        # recorded in the run's own files, and the stale ones are named with what they hold.
        ("the record cannot be written", [("unwritable",), ("start",), ("back", "a", SWITCHED),
                                          ("back", "b", REFUSED)], "1 of 2 hosts not switched: b",
         ["report STALE in REPORT: it still holds the record as it was before this run",
          "hosts to retry STALE in RETRY", "this run's own record: OWN.json (2 hosts, 1 not known "
          "to be off), the hosts not known to be off in OWNRETRY",
          "to bring REPORT up to date once it can be written: STATUS REPORT RETRY",
          "retry them with: RUN --limit @OWNRETRY"], "LINK",
         {"a": "switched", "b": "refused"}),
    ]

    def test_each_sequence_of_events(self):
        for name, events, last, words, disk, stat in self.CASES:
            with self.subTest(name):
                self.setUp()
                play = self.play()
                for event in events:
                    if event[0] == "start":
                        play.start(check=False)
                        if play.refusal is None:
                            self.assertEqual(admission.granted().keys["/k"], self.key)
                    elif event[0] == "check":
                        play.start(check=True)
                    elif event[0] == "back":
                        play.came_back(event[1], event[2])
                    elif event[0] == "stop":
                        play.stop(event[1])
                    elif event[0] == "refuse":
                        play.refuse(event[1])
                    elif event[0] == "unwritable":
                        os.unlink(self.report)
                        os.symlink(self.retry, self.report)
                said = play.end()
                self.assertEqual(said and said[:len(last or "")], last)
                said = "\n".join(self.say.lines + self.say.errors).replace(
                    os.path.join(self.top, "report.RUN.json"), "OWN.json").replace(
                    os.path.join(self.top, "retry.RUN"), "OWNRETRY").replace(
                    self.report, "REPORT").replace(self.retry, "RETRY")
                for word in words:
                    self.assertIn(word, said)
                if disk == "LINK":
                    self.assertTrue(os.path.islink(self.report))
                    with open(self.retry) as f:
                        self.assertEqual(f.read(), "")
                    with open(os.path.join(self.top, "retry.RUN")) as f:
                        self.assertEqual(f.read(), "b\n")
                else:
                    self.assertEqual(self.on_disk(), disk)
                stats = self.stats.get("offswitch", {})
                self.assertEqual({h: e["outcome"] for h, e in stats.items()}, stat)
                # Whatever happened, the key is wiped when the play ends, and nothing is
                # granted any more.
                self.assertEqual(self.key, bytearray(1593))
                self.assertIsNone(admission.granted())

    def test_the_grant_follows_the_play(self):
        play = self.play(chosen={"b": ("/b", "/b.retry")})
        self.assertEqual((admission.granted().keys["/k"], admission.granted().hosts),
                         (self.key, frozenset()))  # check mode may look; nothing is sent yet
        self.assertEqual((admission.granted().files_of("a"), admission.granted().files_of("b")),
                         ((self.report, self.retry), ("/b", "/b.retry")))
        play.start(check=False)
        self.assertEqual((admission.granted().hosts, admission.granted().run), ({"a", "b"}, "RUN"))
        play.end()
        self.assertIsNone(admission.granted())
        self.setUp()
        play = self.play()
        play.refuse("no")
        self.assertEqual((admission.granted().refusal, admission.granted().keys), ("no", {}))
        play.start(check=False)  # refused: nothing starts
        self.assertEqual((play.state, admission.granted().hosts), (State.REFUSED, frozenset()))
        play.end()

    def test_a_host_whose_result_names_other_files_is_recorded_there(self):
        other = (os.path.join(self.top, "other.json"), os.path.join(self.top, "other.retry"))
        play = self.play()
        play.start(check=False)
        play.came_back("a", {**REFUSED, "offswitch_record": list(other)})
        play.came_back("b", SWITCHED)
        play.end()
        self.assertEqual(self.on_disk(), ({"b": "switched"}, []))
        with open(other[0]) as f:
            self.assertEqual([e["host"] for e in json.load(f)], ["a"])
        said = "\n".join(self.say.lines)
        self.assertIn(f"report: {other[0]} (1 hosts, 1 not known to be off)", said)
        self.assertIn(f"retry them with: RUN --limit @{other[1]}", said)

    def test_files_chosen_but_not_used_are_named(self):
        chosen = os.path.join(self.top, "shared-report.json")
        with open(chosen, "w") as f:
            f.write("planted")
        play = self.play(place=lambda pair: ((self.report, self.retry), {
            chosen: (self.report, "other users may write it")}))
        play.start(check=False)
        play.came_back("a", REFUSED)
        play.end()
        said = "\n".join(self.say.lines + self.say.errors)
        self.assertIn(f"{chosen} is not used (other users may write it): this run keeps it in "
                      f"{self.report}", said)
        self.assertIn(f"{chosen} was not written by this run: do not use it", said)
        self.assertIn(f"retry them with: RUN --limit @{self.retry}", said)

    def test_the_statistic_holds_every_host_beside_the_public_routes_copy(self):
        play = self.play()
        play.start(check=False)
        play.came_back("a", SWITCHED)
        # the strategy applies a's ok result's own statistic by merging into a copy, as
        # ansible-core's update_custom_stats does
        self.stats["offswitch"] = {**self.stats["offswitch"], "a": {"outcome": "switched"}}
        play.came_back("b", REFUSED)
        self.assertEqual({h: e["outcome"] for h, e in self.stats["offswitch"].items()},
                         {"a": "switched", "b": "refused"})
        play.end()

    def test_a_sliced_jobs_artifacts_merged_as_awx_merges_them(self):
        slices = []
        for hosts in (("a", "b"), ("c",)):
            self.setUp()
            play = self.play(hosts)
            play.start(check=False)
            for host in hosts:
                play.came_back(host, SWITCHED)
            play.end()
            slices.append(json.loads(json.dumps(self.stats)))
        for order in (slices, slices[::-1]):
            merged = {}
            for artifacts in order:  # awx: main/models/workflow.py, a plain dict.update
                merged.update(artifacts)
            self.assertEqual({k: v["outcome"] for k, v in merged.items() if ":" in k},
                             {"offswitch:a": "switched", "offswitch:b": "switched",
                              "offswitch:c": "switched"})

    def test_no_host_and_unknown_files(self):
        play = SwitchPlay([], run="RUN", say=self.say, stats=self.stats, forks=5,
                          commands=Commands(), no_host_files=(self.report, self.retry))
        self.assertEqual(play.end(), "no host matched: nothing was switched")
        self.assertIn("no host matched: nothing was switched", self.say.lines)
        # A play whose files could not be worked out names none of them.
        self.setUp()
        play = SwitchPlay([], run="RUN", say=self.say, stats=self.stats, forks=5,
                          commands=Commands())
        play.refuse("the record of this run cannot be prepared: x")
        self.assertIsNone(play.end())
        self.assertIn("the report and the retry file of the last run that sent the key are "
                      "left as they were", self.say.lines)
        self.assertNotIn("offswitch-report.json", " ".join(self.say.lines))

    def test_a_stopped_run_leaves_one_document_for_machines(self):
        play = self.play()
        play.start(check=False)
        play.came_back("a", SWITCHED)
        play.stop("SIGINT")
        play.stop("SIGINT")  # a second stop adds nothing
        self.assertEqual(self.say.documents, [{"offswitch": {
            "a": {"outcome": "switched", "status": 0,
                  "answer": "The mode of the agent is on off mode.",
                  "reason": "switched: the mode file holds 1", "run": "RUN",
                  "time": self.say.documents[0]["offswitch"]["a"]["time"],
                  "last_seen": {"mode": "off", "by": "switch", "run": "RUN",
                                "time": self.say.documents[0]["offswitch"]["a"]["time"]}},
            "b": self.say.documents[0]["offswitch"]["b"]}, "stopped": "SIGINT"}])
        self.assertEqual(self.say.documents[0]["offswitch"]["b"]["outcome"], "interrupted")
        play.end()


class Lines(unittest.TestCase):
    # the stdout callback -> where a line, an error and a stopped run's document go (None: not
    # said)
    CASES = [(None, "stdout", "stderr", None), ("default", "stdout", "stderr", None),
             ("ansible.builtin.minimal", "stdout", "stderr", None),
             ("awx_display", "stdout", "stderr", None), ("community.general.yaml", "stdout",
             "stderr", None), ("community.general.dense", "stdout", "stderr", None),
             ("ansible.posix.debug", "stdout", "stderr", None),
             ("json", "stderr", "stderr", "stdout"), ("ansible.posix.json", "stderr", "stderr",
             "stdout"), ("ansible.posix.jsonl", "stderr", "stderr", "stdout")]

    def test_each_stdout_callback(self):
        for callback, line, error, document in self.CASES:
            with self.subTest(callback):
                written = []
                say = switchplay.Say(callback, lambda text, stderr: written.append(
                    "stderr" if stderr else "stdout"))
                say.line("a")
                say.error("b")
                say.document({})
                self.assertEqual(written, [w for w in (line, error, document) if w])

    def test_a_write_the_signal_interrupted(self):
        def reentrant(text, stderr):
            raise RuntimeError("reentrant call inside <_io.BufferedWriter name='<stdout>'>")
        say = switchplay.Say("default", reentrant)
        with self.assertRaises(RuntimeError):  # outside a stop, an error is an error
            say.line("a")
        say.stopping = True  # in a stop, the run must still end
        say.line("a")
        say.error("b")


if __name__ == "__main__":
    unittest.main()
