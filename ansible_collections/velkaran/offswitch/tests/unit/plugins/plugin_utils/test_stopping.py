# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""A signal to a switch's run: the record's handler runs once, then the run ends as it would
have without it."""

import ctypes
import os
import resource
import signal
import subprocess
import sys
import unittest

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import stopping


# The directory that holds ansible_collections/, for a process of the test's own.
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7))


class Stops(unittest.TestCase):
    def setUp(self):
        self.addCleanup(signal.signal, signal.SIGHUP, signal.getsignal(signal.SIGHUP))
        self.addCleanup(signal.signal, signal.SIGTERM, signal.getsignal(signal.SIGTERM))
        self.addCleanup(signal.signal, signal.SIGINT, signal.getsignal(signal.SIGINT))
        self.stops, self.chained, self.stopped_workers = [], [], 0

    def stop_workers(self):
        self.stopped_workers += 1

    def previous(self, signum, frame):
        self.chained.append(signal.Signals(signum).name)

    # the signal, the handlers in place before, what the record sees, which handler follows
    CASES = [("SIGTERM", {"SIGTERM": "handler"}, ["SIGTERM"], ["SIGTERM"]),
             # a hang-up ends the run as SIGTERM does, through Ansible's handler of it
             ("SIGHUP", {"SIGTERM": "handler"}, ["SIGHUP"], ["SIGTERM"]),
             # nohup: an ignored hang-up stays ignored
             ("SIGHUP", {"SIGHUP": signal.SIG_IGN, "SIGTERM": "handler"}, [], []),
             ("SIGINT", {"SIGINT": "handler"}, ["SIGINT"], ["SIGINT"])]

    def test_each_signal(self):
        for signame, before, seen, chained in self.CASES:
            with self.subTest(signame, before=before):
                self.setUp()
                for name, handler in before.items():
                    signal.signal(getattr(signal, name),
                                  self.previous if handler == "handler" else handler)

                def on_stop(name):
                    self.stops.append(name)
                    # a second signal while the first is handled: the record sees it once
                    os.kill(os.getpid(), getattr(signal, signame))
                ours = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                installed = {signum: signal.getsignal(signum) for signum in ours}
                stops = stopping.Stops(on_stop, self.stop_workers)
                stops.install()
                os.kill(os.getpid(), getattr(signal, signame))
                self.assertEqual(self.stops, seen)
                self.assertEqual(self.chained, chained)
                stops.restore()
                # and the handlers are Ansible's own again
                self.assertEqual({signum: signal.getsignal(signum) for signum in ours}, installed)

    def test_a_stop_that_fails_still_ends_the_run(self):
        signal.signal(signal.SIGTERM, self.previous)

        def broken(signame):
            raise OSError("the disk is gone")
        stopping.Stops(broken, self.stop_workers).install()
        with self.assertRaises(OSError):
            os.kill(os.getpid(), signal.SIGTERM)
        self.assertEqual(self.chained, ["SIGTERM"])


class Confinement(unittest.TestCase):
    def test_taken_for_the_play_and_given_back(self):
        core = resource.getrlimit(resource.RLIMIT_CORE)
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, core)
        libc = ctypes.CDLL(None)
        for dumpable in (True, False):
            with self.subTest(dumpable=dumpable):
                confinement = stopping.Confinement()
                self.assertIsNone(confinement.take())
                self.assertEqual((libc.prctl(stopping.PR_GET_DUMPABLE, 0, 0, 0, 0),
                                  resource.getrlimit(resource.RLIMIT_CORE)), (0, (0, core[1])))
                confinement.release(dumpable=dumpable)
                self.assertEqual((libc.prctl(stopping.PR_GET_DUMPABLE, 0, 0, 0, 0),
                                  resource.getrlimit(resource.RLIMIT_CORE)),
                                 (1 if dumpable else 0, core))
                libc.prctl(stopping.PR_SET_DUMPABLE, 1, 0, 0, 0)


class Marked(unittest.TestCase):
    def test_only_the_runs_processes_are_stopped(self):
        started = {}
        for run in ("RUN", "OTHER"):
            started[run] = subprocess.Popen(["sleep", "30"],
                                            env={**os.environ, stopping.MARK: run})
            self.addCleanup(started[run].wait)
            self.addCleanup(started[run].kill)
        stopping.stop_marked("RUN", grace=5)
        self.assertEqual(started["RUN"].wait(5), -signal.SIGTERM)
        self.assertIsNone(started["OTHER"].poll())


class PlayExit(unittest.TestCase):
    def test_only_while_the_play_is_open(self):
        script = ("import atexit, sys\n"
                  "from ansible_collections.velkaran.offswitch.plugins.plugin_utils import "
                  "stopping\n"
                  "atexit.register(print, 'theirs')\n"
                  "play = stopping.PlayExit(lambda: print('record'))\n"
                  "play.open()\n"
                  "if sys.argv[1] == 'closed':\n"
                  "    play.close()\n"
                  "sys.exit(3)\n")
        for state, said in (("open", ["record", "theirs"]), ("closed", ["theirs"])):
            with self.subTest(state):
                done = subprocess.run([sys.executable, "-c", script, state], capture_output=True,
                                      text=True, check=False, env={**os.environ,
                                                                   "PYTHONPATH": TOP})
                self.assertEqual((done.returncode, done.stdout.split()), (3, said), done.stderr)


if __name__ == "__main__":
    unittest.main()
