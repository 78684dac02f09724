# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the record says and how its files are written, on the control machine: the record's own
entries (hosts with no outcome of their own), the summaries, and files replaced whole. Nothing
here imports Ansible."""

from __future__ import annotations

import errno
import os
import stat

from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import (
    MODES, OBSERVED, OUTCOMES, without_result)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import (
    CHECK_THE_MODE_FILE, ansible_words)

UNKNOWN = "it may or may not have switched; the mode file tells"


def pending(started):
    """A host whose result has not come back yet, in a run started at started."""
    return without_result("pending", f"the run started at {started} and this host's result has "
                                     f"not come back: {UNKNOWN}")


def interrupted(signame):
    """A host whose result had not come back when signame stopped the run."""
    return without_result("interrupted", f"the run was stopped ({signame}) before this host's "
                                         f"result came back: {UNKNOWN}")


def foreign(fields):
    """A result the action did not make: Ansible's own failure of the task, which may have come
    after the key was sent. Its words are Ansible's, on one line."""
    msg = ansible_words(fields.get("msg") or fields.get("exception") or "no message")
    return without_result("failed", f"Ansible reports: {msg}: {CHECK_THE_MODE_FILE}")


def not_run(why, kind="failed"):
    """A host the play never ran the switch on (kind None: as check mode reports it, ok)."""
    return without_result("not run", why, kind)


def not_sent(why):
    """A host the key was never sent to, in a run that sent it to others."""
    return without_result("not sent", why)


def last_seen(found):
    """What was seen of the host's mode file before, when this entry tells nothing of it, as
    words that follow its reason: shown, never counted (the host may have changed since)."""
    seen = found.last_seen
    if found.outcome in OBSERVED or not seen or not seen.get("time"):
        return ""
    when = str(seen["time"])[:16].replace("T", " ")
    return f"; last seen {seen.get('mode', '?')} at {when} UTC by the {seen.get('by', 'switch')}"


def summary(entries):
    """The summary's lines: one for each host not switched, and the count of each outcome; hosts
    in the order of their names."""
    entries = sorted(entries, key=lambda e: e.host)
    lines = [f"{e.host}: {e.reason}{last_seen(e)}" for e in entries if e.outcome != "switched"]
    counts = []
    for name in OUTCOMES:
        hosts = [e.host for e in entries if e.outcome == name]
        if hosts or name in OUTCOMES[:5]:
            counts.append(f"{name}: {len(hosts)}" + (f" ({', '.join(hosts)})" if hosts else ""))
    lines.append("; ".join(counts))
    return lines


def status_summary(entries):
    """The status's summary: one line for each outcome a host ended as, with its hosts, in the
    order of their names, and the cause for each host that could not be read."""
    entries = sorted(entries, key=lambda e: e.host)
    lines = []
    for name in MODES:
        hosts = [e.host for e in entries if e.outcome == name]
        if hosts:
            lines.append(f"{name}: {len(hosts)} ({', '.join(hosts)})")
    for e in entries:
        if e.outcome not in OBSERVED:
            lines.append(f"{e.host}: {e.reason}{last_seen(e)}")
    return lines or ["no host was read"]


def not_ours(st):
    """Why a file with this lstat may not be written or trusted as one of this user's: a symbolic
    link, anything but a regular file, or another user's; None when it may."""
    if stat.S_ISLNK(st.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISREG(st.st_mode):
        return "it is not a regular file"
    if st.st_uid != os.geteuid():
        return f"it belongs to user {st.st_uid}"
    return None


def _refuse_to_replace(dir_fd, name):
    """Raises OSError unless name in dir_fd is absent, or a regular file of this user's."""
    try:
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    why = not_ours(st)
    if why:
        raise OSError(errno.EPERM, f"{why}: not replaced")


def _prepare(path, content):
    """Writes content to a new file of mode 0600 beside path and syncs it; returns what renames it
    into place: (directory's descriptor, temporary name, name); no temporary name where content
    is None, and the file at path is to go."""
    directory, name = os.path.split(path)
    dir_fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    temporary = None
    try:
        _refuse_to_replace(dir_fd, name)
        if content is None:
            return dir_fd, None, name
        temporary = f".{name}.{os.getpid()}.{os.urandom(6).hex()}"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600, dir_fd=dir_fd)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            os.fchmod(f.fileno(), 0o600)  # whatever the umask or the directory's ACL
            f.write(content)
            f.flush()
            os.fsync(f.fileno())
        return dir_fd, temporary, name
    except BaseException:
        _discard(dir_fd, temporary)
        raise


def _discard(dir_fd, temporary):
    if temporary is not None:
        try:
            os.unlink(temporary, dir_fd=dir_fd)
        except OSError:
            pass
    os.close(dir_fd)


def replace_files(contents):
    """Replaces each (path, content) with a new file of mode 0600 owned by this user, holding
    content, or removes the file at path where content is None. Every new file is written and
    synced, and every file to go checked, before the first is renamed into place, so that a file
    that cannot be written leaves all of them as they were. Refuses a symbolic link, anything but
    a regular file, and a file that another user owns. Raises OSError with the reason and the
    path as its filename."""
    prepared = []
    try:
        for path, content in contents:
            try:
                prepared.append(list(_prepare(path, content)))
            except OSError as e:
                e.filename = path
                raise
        for ready, (path, _content) in zip(prepared, contents):
            dir_fd, temporary, name = ready
            try:
                if temporary is None:
                    os.unlink(name, dir_fd=dir_fd)
                else:
                    # rename replaces a link put there since, never its target
                    os.rename(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
                    ready[1] = None
                try:
                    os.fsync(dir_fd)
                except OSError as e:
                    if e.errno != errno.EINVAL:
                        raise
            except FileNotFoundError:
                if temporary is not None:
                    raise
            except OSError as e:
                e.filename = path
                raise
    finally:
        for dir_fd, temporary, _name in prepared:
            _discard(dir_fd, temporary)
