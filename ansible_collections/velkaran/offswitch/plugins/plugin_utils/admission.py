# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The hand-over from the switch's play, in ansible-playbook's main process, to each host's
action, in a worker: whether the key may be sent, to which hosts, each host's key, and the run's
id that marks the processes the action starts.

It rests on two things ansible-core does, on every release the collection supports:

- Each host's task runs in a worker forked from the main process (multiprocessing's "fork"
  start method), which inherits the main process's memory as it was at the fork: what is granted
  here before a host's worker is forked is what that worker reads. Nothing of it travels through
  a task argument, variable, fact, result, queue or file, which Ansible may write out.
- The callback's play start and task start events come in the main process before the first
  worker of the task is forked, so the grant is made before any host is queued.

One writer, the switch's play (SwitchPlay) in the main process, grants and revokes; one reader,
the actions, read it in the worker. The keys are the play's own buffers, wiped and dropped by the
play when it ends: a worker forked after that inherits none. Nothing here imports Ansible.
"""

from __future__ import annotations


class Admission:
    """What the switch's play grants: the hosts the key may be sent to (none: not yet, as in
    check mode), or why the run is refused; the keys, by the key file each was read from (the
    action finds its host's by the path Ansible resolves for the host); the run's id; and the
    record's files chosen for each host as the play saw them (chosen: host -> (report, retry),
    default: for the others), against which the action checks its host's own."""

    def __init__(self, run, keys, hosts=(), refusal=None, chosen=None, default=None):
        self.run = run
        self.keys = keys  # key file -> the key, a bytearray the play owns and wipes
        self.hosts = frozenset(hosts)
        self.refusal = refusal
        self.chosen = dict(chosen or {})
        self.default = default

    def files_of(self, host):
        """The record's files the play chose for host: (report, retry), or None."""
        return self.chosen.get(host, self.default)


_granted = None


def grant(admission):
    """The switch's play, in the main process: what the workers forked from now on inherit."""
    global _granted  # pylint: disable=global-statement
    _granted = admission


def revoke():
    """The switch's play, at its end: workers forked from now on inherit nothing."""
    grant(None)


def granted():
    """The action, in a worker: what the main process granted before forking it; None when no
    switch's play is open (the callback not enabled, or the switch not a task of the play)."""
    return _granted
