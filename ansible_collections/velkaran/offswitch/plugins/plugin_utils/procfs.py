# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the collection asks of processes, read from /proc in one place: a process's state, parent
and start, the processes below one, those that carry a run's mark in their environment, and who
holds a lock. Nothing here imports Ansible."""

from __future__ import annotations

import os
import signal
import time


def stat(pid):
    """(state, parent, start in clock ticks since boot) of process pid; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            # The command's name, in parentheses, may hold anything: the fields follow the last ).
            fields = f.read().rpartition(")")[2].split()
        return fields[0], int(fields[1]), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def started(pid):
    """When process pid started, in clock ticks since boot; None when it is gone."""
    found = stat(pid)
    return found and found[2]


def running(pid):
    """Whether process pid is there and has not ended (a zombie has)."""
    found = stat(pid)
    return found is not None and found[0] != "Z"


def _pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(pid):
    """Every process below pid."""
    children = {}
    for child in _pids():
        found = stat(child)
        if found is not None:
            children.setdefault(found[1], []).append(child)
    below, found = [pid], []
    while below:
        for child in children.get(below.pop(), ()):
            found.append(child)
            below.append(child)
    return found


def marked(mark):
    """The processes of this user whose environment holds mark (b"NAME=VALUE"), as it was when
    they started."""
    found = []
    for pid in _pids():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue  # another user's, or gone meanwhile
    return found


def command(pid):
    """The short name of process pid's command, '?' when it is gone."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip() or "?"
    except OSError:
        return "?"


def lock_holders(fd):
    """The processes that hold a lock on the file open as fd, from /proc/locks."""
    st = os.fstat(fd)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    holders = []
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            for line in f:
                fields = line.split()
                # "N: FLOCK ADVISORY WRITE PID DEV:INODE START END"; a waiter's line has "->".
                if len(fields) >= 6 and fields[1] != "->" and fields[5] == device:
                    holders.append(int(fields[4]))
    except (OSError, ValueError):
        pass
    return [pid for pid in holders if pid > 0]


def stop(pids, grace):
    """Ends pids: SIGTERM, then SIGKILL to those still running after grace seconds."""
    pids = list(pids)
    deadline = time.monotonic() + grace
    for signum in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, signum)
            except OSError:
                pass  # gone meanwhile
        while any(running(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        deadline = 0
