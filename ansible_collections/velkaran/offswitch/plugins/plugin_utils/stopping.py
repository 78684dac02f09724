# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""How the main process of a switch's run keeps the key to itself while the switch's play runs,
and how that play ends when the run does not end by itself: a signal, or an end that skips the
statistics.

Each lever here reaches the whole process, which is ansible-playbook's, shared with the
operator's other plays and plugins: each is taken when the switch's play starts and given back
when it ends, and acts only on what the play started. Nothing here imports Ansible."""

from __future__ import annotations

import atexit
import ctypes
import os
import resource
import signal

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import procfs

# SIGQUIT (Ctrl-\) too: with no core file to write, it is one more way to stop the run.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
PR_GET_DUMPABLE, PR_SET_DUMPABLE = 3, 4
GRACE = 2  # seconds the play's leftover processes have to end on SIGTERM before SIGKILL
# The environment variable that marks every process the switch's actions start (the ssh
# clients), with the run's id: they are found by it wherever they end up, a dead worker's among
# them, and nothing else is.
MARK = "VELKARAN_OFFSWITCH_RUN"


def mark(run):
    return f"{MARK}={run}".encode()


def stop_marked(run, grace=GRACE):
    """Ends the processes that the run's actions started and that are still running."""
    procfs.stop(procfs.marked(mark(run)), grace)


def stop_descendants(grace=GRACE):
    """Ends every process below this one: the workers of the task that runs now, and what they
    started."""
    procfs.stop(procfs.descendants(os.getpid()), grace)


class Confinement:
    """The main process holding a secret as ssh-agent does, for as long as it holds it: not
    dumpable (no core, no ptrace or /proc/PID/mem by other processes of the same user; the
    workers forked meanwhile inherit it) and no core file (the soft RLIMIT_CORE 0, which the
    processes it starts inherit across exec too). release() gives both back."""

    def __init__(self):
        self._libc = None
        self._dumpable = None
        self._core = None

    def take(self):
        """Returns None, or why the process cannot be confined."""
        try:
            self._libc = ctypes.CDLL(None, use_errno=True)
            dumpable = self._libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)
            core = resource.getrlimit(resource.RLIMIT_CORE)
            # The hard limit stays, so that the soft one can be given back.
            resource.setrlimit(resource.RLIMIT_CORE, (0, core[1]))
            self._core = core
            if dumpable < 0 or self._libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0:
                error = ctypes.get_errno()
                raise OSError(error, os.strerror(error))
            self._dumpable = dumpable
        except (OSError, ValueError, AttributeError) as e:
            self.release()
            return f"this process cannot be kept out of core dumps ({e})"
        return None

    def release(self, dumpable=True):
        """Gives back the core limit and, unless dumpable is False (a secret may be left in
        memory that could not be wiped), the dumpability found."""
        if self._core is not None:
            try:
                resource.setrlimit(resource.RLIMIT_CORE, self._core)
            except (OSError, ValueError):
                pass  # stays 0: the safer way to be wrong
            self._core = None
        if self._dumpable is not None and dumpable:
            self._libc.prctl(PR_SET_DUMPABLE, self._dumpable, 0, 0, 0)
            self._dumpable = None


class Stops:
    """Handlers for SIGNALS that call on_stop(signame) once, in the main process, then do what
    would have happened without them: ansible-core's own handler (SIGINT ends the run as Ctrl-C
    does; 2.19's and later's SIGTERM handler also stops the workers), else the signal's default
    action, after stop_workers() (2.14 has no handler of its own that stops the workers). A
    hang-up ends the run as SIGTERM does. An ignored signal (nohup) stays ignored."""

    def __init__(self, on_stop, stop_workers):
        self._on_stop = on_stop
        self._stop_workers = stop_workers
        self._pid = os.getpid()
        self._previous = {}
        self.stopping = False

    def install(self):
        for signum in SIGNALS:
            previous = signal.getsignal(signum)
            if previous is not signal.SIG_IGN and previous is not None:
                self._previous[signum] = previous
                signal.signal(signum, self._handle)

    def restore(self):
        """Puts the handlers found at install back; returns them."""
        previous, self._previous = self._previous, {}
        if os.getpid() == self._pid:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
        return previous

    def _handle(self, signum, frame):
        if os.getpid() != self._pid:  # a worker forked with this handler: as if it were not here
            self._chain(signum, frame, self._previous)
            return
        if self.stopping:  # a second signal while the first is handled: let it finish
            return
        self.stopping = True
        try:
            self._on_stop(signal.Signals(signum).name)
        finally:
            self._chain(signum, frame, self.restore())

    def _chain(self, signum, frame, handlers):
        previous = handlers.get(signum, signal.SIG_DFL)
        if signum == signal.SIGHUP and callable(handlers.get(signal.SIGTERM)):
            previous, signum = handlers[signal.SIGTERM], signal.SIGTERM
        if callable(previous):
            previous(signum, frame)
            return
        if os.getpid() == self._pid:
            # The default action ends this process at once: its workers, which run the switch's
            # task now, would go on with their ssh clients until their own bound.
            self._stop_workers()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)


class PlayExit:
    """An exit handler that lives as long as the switch's play: when the run ends while the play
    is open (an error of Ansible's, a worker that died: no end of the play is ever sent), it calls
    on_exit. It changes nothing else: the exit status and every other exit handler are left as
    they are."""

    def __init__(self, on_exit):
        self._on_exit = on_exit
        self._pid = os.getpid()

    def _at_exit(self):
        if os.getpid() == self._pid:
            self._on_exit()

    def open(self):
        atexit.register(self._at_exit)

    def close(self):
        atexit.unregister(self._at_exit)
