# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The fleet's record on disk: one report and one retry file that every run, batch and status
read updates, merged host by host (the newest learned state wins, nothing else goes) under a lock
held only while reading, merging and writing, in a place only this user can write.

The record is a witness, never a gate: a write never waits for the lock. Where another process
holds it, the write is tried again later (Busy); the switch goes on meanwhile.

Beside the report, its lock file names the runs that use the record (process and start), so
that a run can say which other run is writing the same record. A killed run's name is dropped by
the next run that finds its process gone. Nothing here imports Ansible.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import procfs, report
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import DONE, now
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.report import not_ours

STATE = "~/.local/state/velkaran-offswitch"  # where a record goes that cannot stay where chosen
NAME_MAX = 200  # the longest private file name made from a path; longer ones are shortened


class Busy(OSError):
    """The record's lock is held by another process: the write is tried again later."""


def lock_path(report_file):
    directory, name = os.path.split(report_file)
    return os.path.join(directory, f".{name}.lock")


def _why_not_here(path):
    """Why the file at path may not be kept there: its directory can be written by other users
    (who could plant a file, a link or a lock there) or not by this one, or another user's file
    or a link is in its place; None when it may."""
    directory = os.path.dirname(path)
    try:
        st = os.stat(directory)
    except OSError as e:
        return f"{directory}: {e.strerror}"
    if st.st_uid != os.geteuid() and st.st_uid != 0:
        return f"{directory} belongs to user {st.st_uid}"
    if st.st_mode & 0o022:
        return f"other users may write {directory}"
    if not os.access(directory, os.W_OK | os.X_OK):
        return f"{directory} cannot be written"
    for name in (path, lock_path(path)):
        try:
            why = not_ours(os.lstat(name))
        except FileNotFoundError:
            continue
        except OSError as e:
            return f"{name}: {e.strerror}"
        if why:
            return f"{name}: {why}"
    return None


def private_state():
    """The directory of this user's own records, made if missing: owned by this user, mode
    0700. Raises OSError if it cannot be."""
    directory = os.path.expanduser(STATE)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    st = os.lstat(directory)
    if not os.path.isdir(directory) or os.path.islink(directory) or st.st_uid != os.geteuid():
        raise OSError(errno.EPERM, f"{directory} is not a directory of this user's")
    if st.st_mode & 0o077:
        os.chmod(directory, 0o700)
    return directory


def private_name(path):
    """The name in the private directory of the file chosen at path: the path with "/" as "_",
    "_" as "%5F" and "%" as "%25", so that no two paths share one; a very long one shortened,
    with a digest of the whole path."""
    name = path.strip("/").replace("%", "%25").replace("_", "%5F").replace("/", "_")
    if len(name) > NAME_MAX:
        digest = hashlib.sha256(path.encode("utf-8", "surrogateescape")).hexdigest()[:16]
        name = f"{name[:NAME_MAX - 17]}.{digest}"
    return name


def place(path):
    """(where the file chosen at path is kept, why not at path or None): a path only this user
    can write, so that no other user can stop or delay the run by planting a file, a link or a
    lock there; never through another user's file."""
    why = _why_not_here(path)
    if why is None:
        return path, None
    return os.path.join(private_state(), private_name(path)), why


def own_name(path, run):
    """The name of a run's own copy of the file at path: the run's id before its extension."""
    directory, name = os.path.split(path)
    stem, extension = os.path.splitext(name.lstrip("."))
    return os.path.join(directory, f"{stem}.{run}{extension}")


def merge(existing, ours, moved=(), run=None):
    """The record after ours: each host's newest learned state, in the order hosts first came.
    No host of existing is dropped, but a host of moved whose entry there is still run's own: a
    host this run wrote here first and learned since that it belongs to another record."""
    merged = {}
    for e in list(existing) + list(ours):
        old = merged.get(e["host"])
        if old is None or str(e.get("time", "")) >= str(old.get("time", "")):
            merged[e["host"]] = _keep_seen(e, old)
        else:
            merged[e["host"]] = _keep_seen(old, e)
    return [e for e in merged.values()
            if not (e["host"] in moved and run is not None and e.get("run") == run)]


def _keep_seen(newer, older):
    """newer, with the newest observation of the host's mode file of the two: an outcome that
    tells nothing of it (a refusal, a connection never made) does not erase what was seen."""
    if older is None:
        return newer
    seen = [s for s in (newer.get("last_seen"), older.get("last_seen")) if isinstance(s, dict)]
    if not seen:
        return newer
    newest = max(seen, key=lambda s: str(s.get("time", "")))
    return newer if newer.get("last_seen") == newest else {**newer, "last_seen": newest}


def retry_text(entries):
    """The retry file's content: the hosts not known to be off, one a line; None when there is
    none, and no retry file: an empty one would be no limit at all to --limit @FILE."""
    return "".join(f"{e['host']}\n" for e in entries if e.get("outcome") not in DONE) or None


def _unlock(fd):
    """Releases the lock and closes fd. The release is explicit: a worker that ansible-playbook
    forked while the lock was held keeps a copy of fd until it ends, and the lock would be held
    with it."""
    try:
        fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


class Store:
    """One report and its retry file, shared with other runs; since: when this run started."""

    def __init__(self, report_file, retry_file, since="?"):
        self.report = report_file
        self.retry = retry_file
        self.lock = lock_path(report_file)
        self.since = since
        self.others = None  # the other runs using the record, once this run has joined it
        self.held = None  # the last record this run wrote, and when: what the files hold
        self.held_at = None
        self.aside = None  # where a report that held no record was moved, to start anew

    def _locked(self):
        """The lock file's descriptor, held exclusively; raises Busy at once if another process
        holds it, or OSError."""
        fd = os.open(self.lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            why = not_ours(os.fstat(fd))
            if why:
                raise OSError(errno.EPERM, f"{self.lock}: {why}")
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holders = ", ".join(f"process {pid} ({procfs.command(pid)})"
                                    for pid in procfs.lock_holders(fd)) or "another process"
                raise Busy(errno.EWOULDBLOCK, f"{self.lock} is locked by {holders}") from None
            return fd
        except BaseException:
            os.close(fd)
            raise

    @staticmethod
    def _runs(fd):
        """The runs the lock file names whose processes are still there."""
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            runs = json.loads(os.read(fd, 1 << 20) or b"[]")
        except ValueError:
            return []
        return [r for r in runs if isinstance(r, dict) and isinstance(r.get("pid"), int)
                and procfs.started(r["pid"]) == r.get("ticks")]

    @staticmethod
    def _set_runs(fd, runs):
        data = json.dumps(runs).encode()
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        while data:
            data = data[os.write(fd, data):]

    def _join(self, fd):
        """Names this run among the record's users, and keeps the others: [(pid, since)]."""
        others = [r for r in self._runs(fd) if r["pid"] != os.getpid()]
        self._set_runs(fd, others + [{"pid": os.getpid(), "ticks": procfs.started(os.getpid()),
                                      "since": self.since}])
        self.others = [(r["pid"], r.get("since", "?")) for r in others]

    def leave(self):
        """Drops this run from the record's users, if the lock can be had at once."""
        if self.others is None:
            return
        try:
            fd = self._locked()
        except OSError:
            return  # its entry goes with the process anyway
        try:
            self._set_runs(fd, [r for r in self._runs(fd) if r["pid"] != os.getpid()])
        except OSError:
            pass
        finally:
            _unlock(fd)

    def _read(self):
        """The record on disk, [] when there is none; raises OSError if it is not one."""
        try:
            fd = os.open(self.report, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return []
        with os.fdopen(fd, "rb") as f:
            why = not_ours(os.fstat(f.fileno()))
            if why:
                raise OSError(errno.EPERM, f"{why}: not replaced")
            try:
                entries = json.loads(f.read() or b"[]")
            except ValueError:
                entries = None
        if not isinstance(entries, list) or not all(
                isinstance(e, dict) and isinstance(e.get("host"), str) for e in entries):
            # Not a record (cut short by hand, another program's file): kept beside it, never
            # lost, and the record starts anew rather than stop the switch.
            self.aside = f"{self.report}.not-a-record.{now()}"
            os.rename(self.report, self.aside)
            return []
        return entries

    def write(self, entries, moved=(), run=None):
        """Merges entries (the record's own dictionaries) into the record, with the hosts of
        moved taken out where run's own entry still stands (see merge), and replaces the report
        and the retry file with the result; returns the record written. Raises Busy at once when
        another process holds the lock, or OSError, with the path as its filename."""
        try:
            fd = self._locked()
        except Busy:
            raise
        except OSError as e:
            raise OSError(e.errno, f"its lock {self.lock}: {e.strerror}", self.report) from None
        try:
            if self.others is None:
                self._join(fd)
            try:
                merged = merge(self._read(), entries, moved, run)
            except OSError as e:
                e.filename = self.report
                raise
            report.replace_files([(self.report, json.dumps(merged, indent=4) + "\n"),
                                  (self.retry, retry_text(merged))])
            self.held, self.held_at = merged, now()
            return merged
        finally:
            _unlock(fd)

    def keep_own(self, entries, run):
        """Writes this run's own record, whole and unmerged, to new files named after the run:
        beside the report if its directory takes them, else in the private directory. Returns
        their paths (report, retry); raises OSError if neither place takes them."""
        content = json.dumps(list(entries), indent=4) + "\n"
        failure = None
        for directory in (os.path.dirname(self.report), None):
            try:
                directory = directory if directory is not None else private_state()
                paths = tuple(own_name(os.path.join(directory, os.path.basename(path)), run)
                              for path in (self.report, self.retry))
                report.replace_files([(paths[0], content), (paths[1], retry_text(entries))])
                return paths
            except OSError as e:
                failure = e
        raise failure
