# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The record of a switch: the journal, the summary and the exit status, kept in
ansible-playbook's main process."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type  # pylint: disable=invalid-name

DOCUMENTATION = r"""
name: record
type: aggregate
short_description: Keeps the fleet's record of velkaran.offswitch.switch_off and status
description:
  - As the first keys are sent, writes the JSON report with every targeted host as C(pending) and
    the retry file with every targeted host; replaces each host's entry as its result comes back
    (on disk within about a second); on SIGINT, SIGTERM, SIGHUP or SIGQUIT, or an end of the run
    that skips its statistics (an error of Ansible's, a worker that died), writes the hosts whose
    results had not come back as C(interrupted), prints the summary, stops the switch's workers
    and ssh clients (nothing else) and lets the run end as it would have. A run killed outright
    leaves them C(pending).
  - The record is a witness, never a gate - a lock held by another process, a full or read-only
    file system never delays or stops the key. What cannot be written is tried again; what is
    still stale at the end is named, with what it holds, and this run's own record is written
    whole to files of its own, with the command that brings the record up to date.
  - At the end, prints one line for each targeted host that was not switched, with the cause,
    the count of each outcome, and the whole command that retries the hosts not known to be off.
    The exit status is Ansible's own, from each host's result; where it is 0 although a host was
    not switched (the switch skipped with C(--skip-tags) or C(--start-at-task)), the last line on
    standard error says so.
    Its first line names the run - its id, the user, the control machine, the inventory and the
    limit. Its lines go to standard output, beside what a stdout callback for people prints, and
    to standard error under one for machines (named C(json) or C(jsonl), as
    C(ansible.posix.json) and C(ansible.posix.jsonl) are), so that such a standard output stays
    one document.
  - Before the first key is read, makes ansible-playbook's main process non-dumpable, with no
    core file, which its workers and the ssh clients inherit; wipes the keys when the play ends
    and gives both back then (the process stays non-dumpable after a key from a vault).
  - A run that sends nothing (C(--check), a refused run, no host matched, the switch skipped)
    leaves the report and the retry file as they were, and says so.
  - Puts every host's outcome and reason in the custom statistic C(offswitch), and each host's
    under C(offswitch:HOST) too (which AWX's merge of a sliced job's artifacts keeps), which
    ansible-runner's C(artifact_data) and AWX's job artifacts hold.
  - For the playbook velkaran.offswitch.status (the action velkaran.offswitch.read_mode), sends
    nothing and brings the record up to date with what each host's mode file shows; its status
    is 0 only when every host is off.
  - Refuses, before any host is contacted, C(--step) and the settings an earlier playbook read;
    each host then fails with the reason, and nothing is sent.
  - The action velkaran.offswitch.switch_off refuses to send the key unless this callback is
    enabled.
  - The report is one record per fleet, a list of every host any run, batch or status targeted,
    with C(host), C(outcome), C(status), C(answer), C(reason), C(time) (when it was learned) and
    who learned it where - C(run), C(user), C(machine), C(inventory), C(limit) and, in an AWX job,
    C(job); entries without these, from earlier releases, merge as they are;
    every run merges its hosts into it under a lock, the newest learned state of a host winning.
    The retry file lists the hosts not known to be off, one a line, for C(--limit @FILE). Both
    are replaced atomically by new files of mode 0600 owned by whoever runs the play; a symbolic
    link, or a file that another user owns, is never written.
  - A record whose directory other users may write, or whose place holds another user's file or
    a link, is kept in C(~/.local/state/velkaran-offswitch) instead, and the run says so and
    names the file at the chosen place as one not to use.
  - Their paths are the host variables C(offswitch_report) (default C(offswitch-report.json))
    and C(offswitch_retry) (default C(offswitch.retry)), as Ansible resolves them for each host;
    a relative path is taken from the working directory.
requirements:
  - Enabled in C(callbacks_enabled), for example with
    C(ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record) in the environment.
author: Velkaran developers (@velkaran)
"""

import sys
import time
import secrets

from ansible.plugins.callback import CallbackBase
from ansible.utils.display import Display

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import stopping
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.ansible_core import (
    Commands, PlayView, Statistics, action_of, forks, option, origin, play_id, result_parts,
    runs_action, stdout_callback)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.keysource import (
    key_path, read_source, wipe)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.switchplay import (
    Say, SwitchPlay)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.variables import (
    DEFAULT_KEY_FILE, KEY_FILE, READ as NAMES, bound, chosen_files, retired)

ACTION = "velkaran.offswitch.switch_off"
READ = "velkaran.offswitch.read_mode"  # the status: no key, the hosts' own state
STEP = "--step waits for a person before each task; run it again without --step"
display = Display()


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "velkaran.offswitch.record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._switch = None  # the switch's play, while it runs
        self._source = None  # which play it is: one for all of its serial batches
        self._run = None  # this run's id, made at its first switch's play
        self._step_said = False  # --step refused at the start of the playbook
        self._last = None  # what the run's status cannot say, for its last line
        self._say = Say(stdout_callback(), display.display)
        self._confinement = stopping.Confinement()
        self._vault = False  # whether a key came through the vault, which leaves a copy behind
        self._stops = stopping.Stops(self._on_stop, stopping.stop_descendants)
        self._exit = stopping.PlayExit(self._on_exit)

    # The play

    def v2_playbook_on_start(self, playbook):
        # --step asks before every task, its first play's included: the refusal comes first.
        if option("step") and any(runs_action(play, (ACTION,)) for play in playbook.get_plays()):
            self._say.error(f"Refusing to switch any host off: {STEP}")
            self._step_said = True

    def v2_playbook_on_play_start(self, play):
        if self._switch is not None and play_id(play) == self._source:
            return  # the next serial batch of the same play: one record for all of them
        self._end_play()
        if not runs_action(play, (ACTION, READ)):
            return
        self._source = play_id(play)
        if self._run is None:
            self._run = (time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
                         + f"-{secrets.token_hex(3)}")
        try:
            self._switch = self._prepare(play)
        except Exception as e:  # pylint: disable=broad-except
            # Whatever keeps the run from being worked out keeps the key from being sent.
            self._switch = SwitchPlay([], run=self._run, say=self._say, stats=Statistics(None),
                                      forks=forks(), commands=Commands())
            self._switch.refuse(f"the record of this run cannot be prepared: {e}")
        self._stops.install()
        self._exit.open()

    def _prepare(self, play):
        """The switch's play: its hosts, their files and keys; or the reason it is refused,
        before any host is contacted. Each host's own variables are resolved here only when the
        run's do not settle its key (a key file set per host or group): that costs Ansible's work
        for each host before the first key, and anything else can wait for its result."""
        view = PlayView(play)
        status = not runs_action(play, (ACTION,))
        hosts = view.host_names()
        played = view.variables(None, NAMES)
        default = chosen_files(played)
        chosen, paths, refusal = {}, set(), None
        if option("step") and not status:
            refusal = STEP
        if not status:
            # A setting of an earlier playbook for the run refuses it; one of a host, the host.
            refusal = refusal or retired(played, "for the run")
            extra = view.extra([KEY_FILE])
            if extra:
                paths.add(key_path(extra[KEY_FILE]))
            for host in () if extra else hosts:
                variables = view.variables(host, NAMES)
                chosen[host] = chosen_files(variables)
                paths.add(key_path(variables.get(KEY_FILE, DEFAULT_KEY_FILE)))
                refusal = refusal or retired(variables, f"for {host}")
        keys = {}
        if refusal is None and not status:
            refusal = self._confinement.take()
        if refusal is None and not status:
            keys, refusal = self._read_keys(view, sorted(paths))
        switch = SwitchPlay(hosts, run=self._run, say=self._say,
                            stats=Statistics.of_dispatcher(), forks=forks(), commands=Commands(),
                            chosen=chosen, default=default, keys=keys,
                            no_host_files=None if hosts else default, status=status,
                            bound=bound(played), origin=origin())
        if refusal:
            switch.refuse(refusal, said=refusal == STEP and self._step_said)
        return switch

    def _read_keys(self, view, paths):
        """Each key file once, before any host is contacted (a pipe can be read only once):
        ({path: key}, None), or ({}, why not)."""
        keys = {}

        def decrypt(path, data):
            self._vault = True
            return view.decrypt(path, data)

        for path in paths:
            key, why, warning = read_source(path, decrypt)
            if key is None:
                for other in keys.values():
                    wipe(other)
                return {}, f"the key file {path} {why}: nothing was sent"
            if warning:
                display.warning(warning)
            keys[path] = key
        return keys, None

    def v2_playbook_on_no_hosts_matched(self):
        if self._switch is not None:
            self._switch.no_hosts()

    def v2_playbook_on_task_start(self, task, is_conditional):
        if self._switch is not None and action_of(task) in (ACTION, READ):
            self._switch.start(check=bool(option("check")))

    # Each host's result

    def _result(self, result, *args, **kwargs):
        if self._switch is not None:
            host, task, fields = result_parts(result)
            if action_of(task) in (ACTION, READ):
                self._switch.came_back(host, fields)

    v2_runner_on_ok = v2_runner_on_failed = v2_runner_on_unreachable = v2_runner_on_skipped = \
        _result

    # The end

    def v2_playbook_on_stats(self, stats):
        self._end_play()
        # Where Ansible's own status says every host succeeded but the record knows better (the
        # switch skipped, no host matched, a host the switch never reached), the run says so as
        # its last line: ansible-core gives a callback no supported way to change the status.
        if self._last and not (stats.failures or stats.dark):
            self._say.error(f"the run's status is 0, but {self._last}")

    def _end_play(self):
        """Ends the switch's play, if one ran: at the next play, or at the end of the run; and
        gives back what the play took of the process."""
        self._stops.restore()
        self._exit.close()
        if self._switch is not None:
            self._last = self._last or self._switch.end()
            stopping.stop_marked(self._run)
            self._confinement.release(dumpable=not self._vault)
        self._switch = self._source = None

    def _on_stop(self, signame):
        """A signal stops the run: the record first, then the play's processes, then the
        signal's own way."""
        self._say.stopping = True
        if self._switch is not None:
            self._switch.stop(signame)
        self._flush()
        stopping.stop_marked(self._run)

    def _on_exit(self):
        """The run ended without its statistics (an error of Ansible's, a worker that died)
        while the switch's play was open: its record, said, and its processes stopped."""
        if self._switch is not None:
            self._say.stopping = True
            self._switch.stop("Ansible ended it with an error")
            self._switch = None
            self._flush()
            stopping.stop_marked(self._run)
            self._confinement.release(dumpable=not self._vault)

    @staticmethod
    def _flush():
        # Display leaves its flush to the end of the run, which a signal's default action or
        # ansible-core's own SIGTERM handler never reaches.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:  # pylint: disable=broad-except
                pass  # a terminal gone with a hang-up
