# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The record of a run as a journal: every targeted host is written as pending as the first keys
leave the control machine, and each entry is replaced as its host's result comes back.

The journal is a witness, never a gate: nothing the record needs (its lock, a free disk, a
writable directory) delays or stops the key. The main thread only changes the table; one writer
thread puts it on disk, at once and then within about POLL seconds of each change, and tries
again, at the same pace, whatever could not be written (the lock held by another process, a full
or read-only file system) until the end.

The table lives in ansible-playbook's main process and is changed only by its main thread (the
callback and the signal handler). The two threads share no lock, so that a signal handler, which
interrupts the main thread anywhere, can never wait for a lock the main thread holds: the main
thread counts its changes, the writer copies the table and says which count each file has, and
whoever must know that a change is on disk waits for that count. What the writer finds that the
operator should know, it leaves in notes, which the main thread says. Nothing here imports
Ansible.
"""

from __future__ import annotations

import threading
import time

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import store
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.report import (
    interrupted, pending)

POLL = 0.1  # seconds between the writer's looks at the table: changes within one are coalesced
GIVE_UP = 1  # seconds a flush tries files that fail with an error (not a busy lock) before it ends


class Journal:
    """Every targeted host's entry, in the order of the inventory, and the report and retry file
    each belongs to. files: host -> (report, retry); run: the run's id, which its entries carry."""

    def __init__(self, files, started, run, pending_first=True, origin=None):
        self.files = dict(files)
        self.run = run
        self.origin = dict(origin or {})  # who runs it, from where (see entry.ORIGIN)
        self.started = started
        self.stores = {}
        self.moved = {}  # pair -> the hosts written there first, since found to belong elsewhere
        self.on_disk = {}  # pair -> the version it holds (the writer sets it)
        for pair in dict.fromkeys(self.files.values()):
            self._add(pair)
        # A run that sends the key has every host pending from the start; a status has a host
        # only once it was read.
        self.entries = {host: pending(started).learned(host, run, origin=self.origin)
                        for host in self.files} if pending_first else {}
        self.version = 0  # changes made; only the main thread counts
        self.errors = {}  # path -> why it could not be written, as of the last try (writer)
        self.busy = set()  # the pairs whose lock another process held at the last try (writer)
        self.notes = []  # what the writer found, for the main thread to say
        self._said = set()
        self._write = lambda pair, group: self.stores[pair].write(
            [e.record() for e in group], self.moved[pair], self.run)
        self._closing = False
        self._thread = None

    def _add(self, pair):
        if pair not in self.stores:
            self.moved[pair] = set()
            self.on_disk[pair] = -1
            self.stores[pair] = store.Store(*pair, since=self.started)

    def set(self, host, entry, files=None):
        """Records what came back for host (an entry of its own, learned); files: the host's
        own (report, retry), when the result found them to differ from those it was given. A
        host outside the record is left out."""
        if host not in self.files:
            return
        if files is not None and files != self.files[host]:
            self._add(files)
            self.moved[self.files[host]].add(host)
            self.moved[files].discard(host)
            self.files[host] = files
        self.entries[host] = entry
        self.version += 1

    def stop(self, signame):
        """Every host whose result had not come back, as interrupted by signame."""
        self.settle(interrupted(signame))

    def settle(self, entry):
        """Every host whose result had not come back, as entry says."""
        learned = store.now()
        for host, found in list(self.entries.items()):
            if found.outcome == "pending":
                self.entries[host] = entry.learned(host, self.run, learned, self.origin)
        self.version += 1

    def snapshot(self):
        return list(dict(self.entries).values())

    def groups(self, entries):
        """entries by the (report, retry) they belong to; every pair, with or without one."""
        grouped = {pair: [] for pair in list(self.stores)}
        for e in entries:
            grouped[self.files[e.host]].append(e)
        return grouped

    @property
    def written(self):
        """The version every file holds."""
        return min(self.on_disk.values(), default=self.version)

    def write(self):
        """Puts the table as it is now into every file that does not hold it yet, as far as they
        can be written now. Run by one thread at a time: the writer, or a caller once the writer
        has ended."""
        version = self.version  # read first: the copy is at least this new
        for pair, group in self.groups(self.snapshot()).items():
            if self.on_disk[pair] >= version:
                continue
            try:
                self._write(pair, group)
            except store.Busy as e:
                self.busy.add(pair)
                self.errors[pair[0]] = e.strerror
                self._note(("busy", pair[0]), f"the record {pair[0]} is not written yet: "
                           f"{e.strerror}; the key is sent all the same, and the record is "
                           "written once the lock is free")
                continue
            except OSError as e:
                self.busy.discard(pair)
                path = e.filename or pair[0]
                self.errors[path] = e.strerror or str(e)
                self._note(("error", path), f"the record {path} cannot be written: "
                           f"{self.errors[path]}; the key is sent all the same, and the record "
                           "is tried again until the end of the run")
                continue
            self.on_disk[pair] = version
            self.busy.discard(pair)
            for path in pair:
                self.errors.pop(path, None)
            others = self.stores[pair].others
            if others:
                self._note(("others", pair[0]), f"the record {pair[0]} is in use by another "
                           "run too: " + ", ".join(f"process {pid}, since {since}"
                                                   for pid, since in others)
                           + "; the hosts of both are kept in it")

    def _note(self, kind, text):
        if kind not in self._said:
            self._said.add(kind)
            self.notes.append(text)

    def news(self):
        """The notes not said yet, taken."""
        taken = []
        while self.notes:
            taken.append(self.notes.pop(0))
        return taken

    def unwritten(self):
        """The pairs (report, retry) that do not hold the table as it is now."""
        return [pair for pair, version in self.on_disk.items() if version < self.version]

    def leave(self):
        """Drops this run from the users of each record."""
        for item in self.stores.values():
            item.leave()

    def start(self):
        """Starts the writer: the table on disk at once, and every change within about POLL
        seconds."""
        self._thread = threading.Thread(target=self._writer, name="offswitch-journal",
                                        daemon=True)
        self._thread.start()

    def _writer(self):
        while not self._closing:
            if self.written < self.version:
                self.write()
            time.sleep(POLL)

    def flush(self, timeout):
        """Waits until the table as it is now is in every file, for at most timeout seconds, or
        GIVE_UP seconds when only files that fail with an error are left (a lock held by another
        process is worth the wait, a full disk is not); returns whether it is. Polls, so that a
        signal handler may call it."""
        target = self.version
        started = time.monotonic()
        while self.written < target:
            waited = time.monotonic() - started
            if waited >= timeout or (waited >= GIVE_UP and not self.busy):
                return False
            if self._thread is not None and self._thread.is_alive():
                time.sleep(0.01)
                continue
            self.write()
            if self.written < target:
                time.sleep(POLL)
        return True

    def close(self, timeout):
        """Puts the last changes on disk, as far as they can be within timeout seconds, and ends
        the writer; returns whether every file holds them."""
        done = self.flush(timeout)
        self._closing = True
        if self._thread is not None:
            self._thread.join(timeout)
        return done
