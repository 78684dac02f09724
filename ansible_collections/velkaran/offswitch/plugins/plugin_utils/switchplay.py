# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The switch's play in ansible-playbook's main process: its hosts, their files and keys, what it
grants the actions, the journal, and what is said.

Nothing here imports Ansible: the callback hands in what it read of the run (the hosts, their
files and keys), where lines go (say), where the custom statistic goes (stats) and how the
commands an operator types next are spelled (commands), so that every sequence of a play's
events is a row of a unit test.
"""

from __future__ import annotations

import dataclasses
import enum
import json
import os
import time

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import admission, journal, report
from ansible_collections.velkaran.offswitch.plugins.plugin_utils import store
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import (
    DONE, OBSERVED, Entry)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.keysource import wipe

FLUSH_TIMEOUT = 5  # seconds a stop or the end waits for the record to reach the disk
KILL_AFTER = 5  # seconds timeout(1) gives offswitch on the host after its time limit
NOT_RUN = ("the switch did not run on this host (--start-at-task, --skip-tags, or the play ended "
           "before it): not switched")
NOT_READ = "the status did not read this host (the play ended before it)"
NEVER_SENT = ("the play ended before the key was sent to this host (an earlier task failed on it, "
              "or serial, max_fail_percentage or any_errors_fatal ended the play): not switched")
STAT = "offswitch"  # the custom statistic's name
# The stdout callbacks whose standard output is one document for machines (ansible.posix's json
# and jsonl, and any other named so): beside them the record's lines go to standard error;
# beside any other, which prints for people, to standard output.
MACHINE = ("json", "jsonl")


class Say:
    """Where the record's lines go: standard error beside a stdout callback for machines,
    standard output beside any other; errors always to standard error. write(text, stderr) is
    Ansible's display."""

    def __init__(self, stdout_callback, write):
        name = str(stdout_callback or "default")
        self.human = name.rpartition(".")[2] not in MACHINE
        self.stopping = False
        self._write = write

    def line(self, text):
        self._say(text, stderr=not self.human)

    def error(self, text):
        self._say(text, stderr=True)

    def document(self, value):
        """A stopped run's record as one line of JSON on standard output, under a stdout
        callback that is not for people and never reached the end of the run to print its
        own."""
        if not self.human:
            self._say(json.dumps(value, sort_keys=True), stderr=False)

    def _say(self, text, stderr):
        try:
            self._write(text, stderr=stderr)
        except Exception:  # pylint: disable=broad-except
            # A signal that lands in a write to the same stream (a reentrant call), or a
            # terminal gone with a hang-up: the record is on disk, and the run must still end.
            if not self.stopping:
                raise


class State(enum.Enum):
    """Where the switch's play is: each event moves it on, or leaves it where it is."""

    PREPARED = "prepared"  # its hosts, files and keys are known; nothing has started
    REFUSED = "refused"  # no host may be sent the key; the record stays as it was
    NO_HOSTS = "no hosts"  # the play matched no host
    CHECKING = "checking"  # check mode: nothing is sent; the record stays as it was
    SENDING = "sending"  # the journal is kept, and the keys go out
    STOPPED = "stopped"  # a signal, or an error of Ansible's, ended the run during the play
    ENDED = "ended"


class SwitchPlay:
    """One play that runs the switch, or the status (status=True: it reads, sends nothing).

    chosen: host -> (report, retry) as the host's variables choose them, for the hosts the play
    resolved one by one; default: the pair every other host is taken to choose until its result
    says otherwise; keys: key file -> the key (a bytearray); run: the run's id; say: line(text),
    error(text) and document(obj); stats: set(name, value); forks: the run's forks; commands:
    retry(path, switch) and status(report, retry), the commands an operator types next;
    no_host_files: the play's own (report, retry) when it has no host, None when they are not
    known; place: (report, retry) chosen -> (kept, moved), where only this user can write."""

    def __init__(self, hosts, *, run, say, stats, forks, commands, chosen=None, default=None,
                 keys=None, no_host_files=None, status=False, place=None, bound=30, origin=None):
        self.status = status
        self.origin = dict(origin or {})  # who runs it, from where (see entry.ORIGIN)
        self.bound = bound  # offswitch_timeout, as the run gives it
        self.hosts = list(hosts)
        self.keys = dict(keys or {})
        self.run = run
        self.say = say
        self.stats = stats
        self.forks = forks
        self.commands = commands
        self.no_host_files = no_host_files
        self.chosen = {host: (chosen or {}).get(host, default) for host in self.hosts}
        self.default = default
        self.moved = {}  # {path chosen: (path kept, why)}
        self._place = place or _place
        self._places = {}  # (report, retry) chosen -> kept
        self.state = State.PREPARED if self.hosts else State.NO_HOSTS
        self.refusal = None
        self.stopped = None
        self.journal = None
        self.entries = {}  # the custom statistic, a view of the journal: host -> entry
        self._say_entries(report.not_run(NOT_READ if status else NOT_RUN))
        self._grant()

    def _grant(self, hosts=()):
        admission.grant(admission.Admission(self.run, self.keys, hosts, self.refusal,
                                            self.chosen, self.default))

    def _kept(self, pair):
        """Where the record's files chosen as pair are kept; said when they are moved."""
        if pair not in self._places:
            self._places[pair], moved = self._place(pair)
            self.moved.update(moved)
        return self._places[pair]

    # The play's events

    def refuse(self, why, said=False):
        """Refuses every host before any is contacted: each host's action fails with why, and
        the record stays as it was. said: the refusal was said already."""
        if self.state not in (State.PREPARED, State.NO_HOSTS):
            return
        self.state, self.refusal = State.REFUSED, why
        if not said:
            self.say.error(f"Refusing to switch any host off: {why}")
        self.wipe()
        self._grant()

    def no_hosts(self):
        if self.state is State.PREPARED:
            self.state = State.NO_HOSTS

    def start(self, check):
        """Before the first host is queued: in check mode nothing more; else the journal, which
        writes every host as pending at once, beside the sending and never before it, and the
        grant that lets each host's action send the key."""
        if self.state is State.PREPARED and check:
            self.state = State.CHECKING
            self._say_entries(report.not_run("check mode: nothing was sent"))
        if self.state is not State.PREPARED:
            self.stats.set(STAT, self.entries)
            return
        self.state = State.SENDING
        files = {host: self._kept(pair) for host, pair in self.chosen.items()}
        self._say_where(files)
        self.journal = journal.Journal(files, time.strftime("%Y-%m-%d %H:%M:%S %z"), self.run,
                                       pending_first=not self.status, origin=self.origin)
        self.journal.start()
        self._sync_entries()
        self.stats.set(STAT, self.entries)
        self._grant(self.hosts)
        if self.forks < len(self.hosts):
            batches = -(-len(self.hosts) // self.forks)
            self.say.error(f"{len(self.hosts)} hosts, {self.forks} at a time (forks): up to "
                           f"{batches} batches one after another, each bounded by "
                           "offswitch_timeout plus the connect timeout plus 10 s; give -f "
                           f"{len(self.hosts)} (AWX: the job template's forks) to switch them all "
                           "at once")

    def came_back(self, host, fields):
        """A host's result of the switch: the fields of the action's result, or of Ansible's
        own failure of the task."""
        listening = (State.SENDING, State.CHECKING, State.REFUSED)
        if host not in self.entries or self.state not in listening:
            return
        made = "outcome" in fields
        found = (Entry.of_result(fields) if made else report.foreign(fields)).learned(
            host, self.run, origin=self.origin)
        if self.state is not State.SENDING:  # check mode, or refused: what the action says
            if made:
                self._set_stat(found)
            return
        files = fields.get("offswitch_record") if made else None
        self.journal.set(host, found, self._kept(tuple(files)) if files else None)
        self._set_stat(found)
        self._say_news()

    def stop(self, why):
        """The run ends before the play does (a signal, an error of Ansible's): the hosts whose
        results had not come back are written as interrupted, and the summary is said."""
        if self.state in (State.STOPPED, State.ENDED):
            return
        sending, self.state, self.stopped = self.state is State.SENDING, State.STOPPED, why
        self.wipe()
        admission.revoke()
        if not sending:  # nothing was sent
            self._say_left_alone()
            return
        stopped_at = time.time()
        self.journal.stop(why)
        self._sync_entries()
        self.journal.flush(FLUSH_TIMEOUT)
        self.say.error(f"the run was stopped ({why})")
        self._summary(self._with_last_seen(self.journal.snapshot()))
        retries = self._say_written()
        self._say_in_flight(stopped_at, retries)
        # What a machine-readable stdout callback would have printed at the end, which a
        # stopped run never reaches.
        self.say.document({STAT: self.entries, "stopped": why})

    def end(self):
        """The summary and the files' lines at the end of the play. Returns what the run's
        status cannot say, as a line for its end (a host not known to be off in a run whose
        hosts all succeeded as Ansible counts them), or None."""
        state, self.state = self.state, State.ENDED
        self.wipe()
        admission.revoke()
        if state in (State.STOPPED, State.ENDED):
            return None
        if state is State.NO_HOSTS:
            self.say.line("no host matched: nothing was switched")
            self._say_left_alone()
            return "no host matched: nothing was switched"
        if state is not State.SENDING:
            self.stats.set(STAT, self.entries)
            if state is State.REFUSED:
                self.say.error(f"nothing was sent: {self.refusal}")
            else:
                self._summary([Entry.of_record({"host": h, **e}) for h, e in self.entries.items()])
            self._say_left_alone()
            if state is not State.PREPARED:
                return None
            return (f"the {'status' if self.status else 'switch'} did not run on any host "
                    "(--skip-tags, --start-at-task): nothing was "
                    f"{'read' if self.status else 'switched'}")
        self.journal.settle(report.not_sent(NEVER_SENT))
        self._sync_entries()
        self.journal.close(FLUSH_TIMEOUT)
        entries = self._with_last_seen(self.journal.snapshot())
        if self.status:
            self.say.line(self._named())
            for line in report.status_summary(entries):
                self.say.line(line)
        else:
            self._summary(entries)
        self._say_written()
        rest = sorted(e.host for e in entries if not e.off)
        if rest:
            done = "off" if self.status else "switched"
            return f"{len(rest)} of {len(entries)} hosts not {done}: {', '.join(rest)}"
        return None

    def wipe(self):
        """Wipes every key in place and drops them: no later fork holds one."""
        for key in self.keys.values():
            wipe(key)
        self.keys = {}

    # What is said

    def _say_where(self, files):
        """Where the record is kept, said before the first key is sent."""
        for chosen, (kept, why) in sorted(self.moved.items()):
            self.say.error(f"{chosen} is not used ({why}): this run keeps it in {kept}")
        for report_file, retry_file in dict.fromkeys(files.values()):
            self.say.line(f"the record is kept in {report_file}, the hosts not known to be off "
                          f"in {retry_file}")

    def _say_news(self):
        for note in self.journal.news():
            self.say.error(note)

    def _set_stat(self, found):
        """The host's entry in the statistic, and under a key of the host's own: AWX merges the
        artifacts of a workflow's nodes (a sliced job's slices) key by key, the last node's
        value winning, so only keys of their own keep every slice's hosts. The whole statistic is
        set again each time: an ok result's own (the public route) merges into a copy of it."""
        self.entries[found.host] = found.statistic()
        self.stats.set(f"{STAT}:{found.host}", self.entries[found.host])
        self.stats.set(STAT, self.entries)

    def _sync_entries(self):
        for found in self.journal.snapshot():
            self._set_stat(found)

    def _say_entries(self, found):
        for host in self.hosts:
            self._set_stat(found.learned(host, self.run, origin=self.origin))

    def _summary(self, entries):
        self.say.line(self._named())
        for line in report.summary(entries):
            self.say.line(line)

    def _named(self):
        """The summary's first line: which run, who ran it, from where, over what."""
        origin = self.origin
        words = [f"run {self.run}"]
        if origin.get("user") or origin.get("machine"):
            words.append(f"by {origin.get('user', '?')} on {origin.get('machine', '?')}")
        if origin.get("job"):
            words.append(f"(AWX job {origin['job']})")
        over = ", ".join(origin.get("inventory") or ()) or "the configured inventory"
        limit = f", --limit {origin['limit']}" if origin.get("limit") else ""
        return " ".join(words) + f": inventory {over}{limit}"

    def _say_written(self):
        """Says where the record is: for each pair of files, the report line and the whole
        command that retries the hosts not known to be off (or that none is left); for a pair
        that could not be brought up to date, what its files still hold, the run's own record and
        the command that brings them up to date. Returns {pair: the retry file that lists its
        hosts not known to be off, or None}."""
        self._say_news()
        unwritten = self.journal.unwritten()
        groups = self.journal.groups(self.journal.snapshot())
        retries = {}
        for pair, item in self.journal.stores.items():
            if not groups[pair] and not self.journal.moved[pair]:
                continue
            self._say_not_chosen(pair)
            if pair in unwritten:
                retry = self._say_stale(pair, item, groups[pair])
                rest = [e for e in groups[pair] if not e.off]
            else:
                if item.aside:
                    self.say.error(f"{item.report} held no record: it is kept as {item.aside}, "
                                   "and the record started anew")
                held = item.held or []
                rest = [e for e in held if e.get("outcome") not in DONE]
                self.say.line(f"report: {item.report} ({len(held)} hosts, {len(rest)} not known "
                              "to be off)")
                retry = item.retry
            retries[pair] = retry if rest else None
            if not rest:
                # No retry file is left either: an empty one would be no limit at all.
                self.say.line(f"nothing is left to retry: every host of {item.report} is known "
                              "to be off")
            elif retry and self.status:
                self.say.line(f"switch them off with: {self.commands.retry(retry, switch=True)}")
            elif retry:
                self.say.line(f"retry them with: {self.commands.retry(retry)}")
        self.journal.leave()
        return retries

    def _say_in_flight(self, stopped_at, retries):
        """The hosts a stopped run may have sent the key to without their answer: their offswitch
        may still switch them off, on the host, until its time limit there has passed."""
        if self.status:
            return
        until = time.strftime("%H:%M:%S", time.localtime(stopped_at + self.bound + KILL_AFTER))
        groups = self.journal.groups(self.journal.snapshot())
        for pair, retry in retries.items():
            out = sorted(e.host for e in groups[pair] if e.outcome == "interrupted")
            if out:
                status = self.commands.status(*pair, limit=f"@{retry}" if retry else None)
                self.say.error(f"{', '.join(out)}: the key may have been sent and the answer did "
                               "not come back: offswitch may still switch them off on the host "
                               f"until about {until} (offswitch_timeout, {self.bound} s unless "
                               f"the inventory gives a host more, plus {KILL_AFTER} s); then "
                               f"read them with: {status}")

    def _with_last_seen(self, entries):
        """entries, each with what the record last saw of its host's mode file where the entry
        itself tells nothing of it."""
        seen = {e["host"]: e.get("last_seen") for item in self.journal.stores.values()
                for e in item.held or ()}
        return [dataclasses.replace(e, last_seen=seen[e.host])
                if e.outcome not in OBSERVED and seen.get(e.host) else e for e in entries]

    def _say_stale(self, pair, item, entries):
        """Names the stale files of pair and keeps this run's own record; returns its retry
        file, or None when it could not be written."""
        why = "; ".join(f"{p}: {self.journal.errors[p]}" for p in pair
                        if p in self.journal.errors) or "its last write had not ended"
        held = (f"the record as this run last wrote it, at {item.held_at}" if item.held_at
                else "the record as it was before this run")
        for path, what in zip(pair, ("report", "hosts to retry")):
            self.say.error(f"{what} STALE in {path}: it still holds {held} ({why})")
        try:
            own = item.keep_own([e.record() for e in entries], self.run)
        except OSError as e:
            self.say.error(f"this run's own record could not be written either ({e.strerror}): "
                           "the summary above is all of it")
            own = (None, None)
        else:
            rest = sum(not e.off for e in entries)
            left = f", the hosts not known to be off in {own[1]}" if rest else ""
            self.say.error(f"this run's own record: {own[0]} ({len(entries)} hosts, {rest} not "
                           f"known to be off){left}")
        self.say.error(f"to bring {pair[0]} up to date once it can be written: "
                       f"{self.commands.status(*pair)}")
        return own[1]

    def _say_not_chosen(self, pair):
        """Names a file at a path that was chosen but not used, which this run did not write."""
        for chosen, (kept, _why) in sorted(self.moved.items()):
            if kept in pair and os.path.lexists(chosen):
                self.say.error(f"{chosen} was not written by this run: do not use it "
                               f"(this run's is {kept})")

    def _say_left_alone(self):
        chosen = list(dict.fromkeys(self.chosen.values())) or [self.no_host_files]
        if None in chosen:
            self.say.line("the report and the retry file of the last run that sent the key are "
                          "left as they were")
            return
        for report_file in sorted({pair[0] for pair in chosen}):
            self.say.line(f"the report of the last run that sent the key, {report_file}, is left "
                          "as it was")


def _place(pair):
    """(report, retry) chosen -> ((report, retry) kept, {path chosen: (path kept, why)})."""
    kept, moved = [], {}
    for path in pair:
        where, why = store.place(path)
        kept.append(where)
        if why is not None:
            moved[path] = (where, why)
    return tuple(kept), moved
