# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""ansible-core as the collection reads it, in one place: the callback and the actions reach
ansible-core through this module alone. Public names where ansible-core has them; the private
ones below where it has none. tests/unit/plugins/plugin_utils/test_ansible_core.py runs every
function here on objects of the ansible-core at hand (a play loaded from YAML, its variable
manager and inventory, a task result), so that a release that moves one of them fails there,
in seconds.

Private names, each with its reason:
  - VariableManager._inventory: the Host object of a host's name, for which a host's variables
    are resolved when the play's own do not settle them (the key file set per host or group).
  - DataLoader._vault: decrypts a vault file in memory on releases before 2.19, which have no
    public reader that does it (get_text_file_contents, from 2.19 on).
  - Base._uuid: which play a play is. ansible-core hands each serial batch of a play to the
    callbacks as a copy of it, which keeps only this; one play is one record and one summary.
  - TaskQueueManager._stats: the run's custom statistics, for the hosts the public route does
    not reach. An action's result carries ansible_stats, which the strategy applies in the main
    process, but only for a result that is ok (2.14 to 2.22, _process_pending_results): a host
    that failed, could not be reached or has no result yet is set here, from the play's start,
    so that every callback, the stdout callback first, finds it at the end of the run.
  - ConnectionBase._play_context: the connection's own play context, whose no_log keeps the ssh
    connection from printing the command's output at -vvv; the action's context is another
    object on some releases.
  - TaskResult._host, _task and _result: what a callback is handed of a result before 2.19,
    which made them public properties.
"""

from __future__ import annotations

import contextlib
import os
import pwd
import re
import shlex
import socket
import sys

from ansible import constants as C
from ansible import context
from ansible.executor.task_queue_manager import TaskQueueManager
from ansible.playbook.block import Block
from ansible.template import Templar
from ansible.utils.display import Display

display = Display()


# The play

class PlayView:
    """A play as the collection reads it: its hosts and their variables, through the play's own
    variable manager and loader."""

    def __init__(self, play):
        self._play = play
        self._variables = play.get_variable_manager()
        self._loader = play.get_loader()

    def host_names(self):
        """The hosts the play targets, as --limit restricts them, across every serial batch."""
        variables = self._variables.get_vars(play=self._play, include_hostvars=False)
        return list(variables.get("ansible_play_hosts_all") or ())

    def variables(self, host_name, names):
        """The variables named, as Ansible resolves and templates them for the host (None: the
        play's own, -e included) in this play; those not set are left out."""
        host = None
        if host_name is not None:
            host = self._variables._inventory.get_host(host_name)  # private: see above
        variables = self._variables.get_vars(play=self._play, host=host, include_hostvars=False)
        return self._templated(variables, names)

    def extra(self, names):
        """Those of the variables named that the run's extra variables (-e) set, templated: they
        win over every other place, for every host."""
        given = self._variables.extra_vars
        if not any(name in given for name in names):
            return {}
        variables = self._variables.get_vars(play=self._play, include_hostvars=False)
        return self._templated(variables, [name for name in names if name in given])

    def _templated(self, variables, names):
        templar = Templar(loader=self._loader, variables=variables)
        return {name: templar.template(variables[name]) for name in names if name in variables}

    def decrypt(self, path, data):
        """The plaintext of the vault file at path, whose bytes are data, decrypted in memory with
        the run's vault secrets (--vault-id, --vault-password-file, --ask-vault-pass, the
        configured ones)."""
        read = getattr(self._loader, "get_text_file_contents", None)
        if read is not None:  # 2.19 and later
            return read(path).encode("utf-8", "surrogateescape")
        return self._loader._vault.decrypt(data)  # private: see above


def play_id(play):
    """The same for every serial batch of one play, and differs between plays."""
    return play._uuid  # private: see above


def action_of(task):
    """The action a task runs, by its full name."""
    return getattr(task, "resolved_action", None) or task.action


def runs_action(play, actions):
    """Whether the play runs one of actions as one of its own tasks (not through an include)."""
    def found(items):
        for item in items:
            if isinstance(item, Block):
                if found(item.block) or found(item.rescue) or found(item.always):
                    return True
            elif action_of(item) in actions:
                return True
        return False
    return found(play.pre_tasks + play.tasks + play.post_tasks)


def result_parts(result):
    """The host's name, the task and the fields of a result given to a callback: public
    properties from 2.19 on, the attributes callbacks have always read before."""
    if hasattr(result, "host") and hasattr(result, "result"):
        return result.host.name, result.task, result.result
    return result._host.name, result._task, result._result  # private: see above


# The run

def option(name):
    """A command-line option of ansible-playbook, as it parsed it."""
    return context.CLIARGS.get(name)


def forks():
    """The forks the run was given: what ansible-playbook hands its task queue manager."""
    return int(option("forks") or 5)


def stdout_callback():
    """The name of the stdout callback the run uses."""
    return C.DEFAULT_STDOUT_CALLBACK


def origin():
    """Who runs this run, from where, over what: the record's entries carry it (entry.ORIGIN)."""
    try:
        user = pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:  # a user with no name, as in some containers
        user = str(os.geteuid())
    found = {"user": user, "machine": socket.gethostname(),
             "inventory": [str(s) for s in option("inventory") or ()],
             "limit": option("subset") or None}
    if os.environ.get("JOB_ID"):  # AWX gives its job's id to the job's environment
        found["job"] = os.environ["JOB_ID"]
    return found


def debug_mode():
    """Whether ANSIBLE_DEBUG is on, which prints what hosts send back."""
    return bool(C.DEFAULT_DEBUG)


def debugger_on(task):
    """Whether the task debugger may stop the task and wait for a person."""
    debugger = task.debugger
    return (debugger in ("always", "on_failed", "on_unreachable", "on_skipped")
            or (C.ENABLE_TASK_DEBUGGER and debugger != "never"))


class Statistics:
    """The run's custom statistics, as set_stats sets them: what ansible-runner's artifact_data
    and AWX's job artifacts hold. Through the public route an ok result takes (see in_result);
    for the rest, the task queue manager's own (private: see above)."""

    def __init__(self, stats):
        self._stats = stats

    @classmethod
    def of_dispatcher(cls):
        """Those of the run whose event the caller is handling: the task queue manager is the
        object whose send_callback is on the stack. Warns when it finds none: the artifacts then
        hold only the hosts whose results were ok."""
        frame = sys._getframe(1)
        while frame is not None:
            candidate = frame.f_locals.get("self")
            if isinstance(candidate, TaskQueueManager):
                return cls(candidate._stats)  # private: see above
            frame = frame.f_back
        display.warning("velkaran.offswitch: this ansible-core's custom statistics cannot be "
                        "reached: the job's artifacts hold only the hosts whose results were ok")
        return cls(None)

    def set(self, key, value):
        if self._stats is not None:
            self._stats.set_custom_stats(key, value)


def in_result(values):
    """The ansible_stats field of an action's result that sets the custom statistics values
    (key -> value) for the run, merged into those already set: the public route."""
    return {"data": values, "per_host": False, "aggregate": True}


# The connection

def plugin_name(plugin):
    """A loaded plugin's name as Ansible resolved it."""
    return plugin.ansible_name


@contextlib.contextmanager
def output_kept_secret(connection):
    """The connection told that the command's output is secret, for as long as the block runs:
    the ssh connection prints a command's output at -vvv unless its play context says so."""
    play_context = connection._play_context  # private: see above
    no_log, play_context.no_log = play_context.no_log, True
    try:
        yield
    finally:
        play_context.no_log = no_log


def default_ssh_args():
    """The ssh connection's default ssh_args, which only ask for compression and a master
    connection."""
    definitions = C.config.get_configuration_definitions("connection", "ssh") or {}
    return definitions.get("ssh_args", {}).get("default")


# The commands an operator types next

# An extra variable whose words say it may hold a secret is not repeated in a command shown.
SECRET = re.compile(r"pass|secret|token", re.IGNORECASE)
# A key file that is a pipe cannot be named again: it must be given again as it was.
PIPE = re.compile(r"offswitch_key_file=(-|/dev/fd/|/proc/self/fd/|/dev/stdin)")
EXTRA_VARS = ("-e", "--extra-vars")
RECORD = "velkaran.offswitch.record"


class Commands:
    """The commands an operator types next, spelled as this run was started: the same command
    line, the same record's callback setting."""

    def __init__(self, argv=None, environ=None, cliargs=None):
        self._argv = list(sys.argv if argv is None else argv)
        self._environ = os.environ if environ is None else environ
        self._cliargs = context.CLIARGS if cliargs is None else cliargs

    def _start(self, record=False):
        """The command's start: the callbacks' setting, with the record's (record) or as it was,
        and the program."""
        words = []
        enabled = self._environ.get("ANSIBLE_CALLBACKS_ENABLED")
        if record and RECORD not in (enabled or "").split(","):
            enabled = f"{enabled},{RECORD}" if enabled else RECORD
        if enabled is not None:
            words.append(f"ANSIBLE_CALLBACKS_ENABLED={shlex.quote(enabled)}")
        program = os.path.basename(self._argv[0]) if self._argv else "ansible-playbook"
        return words + ["ansible-playbook" if program.startswith("ansible-playbook") else
                        shlex.quote(self._argv[0])]

    def with_record(self):
        """This run's command, with the record's callback enabled."""
        return " ".join(self._start(record=True) + [shlex.quote(w) for w in self._argv[1:]])

    def retry(self, path, switch=False):
        """This run's command with --limit @path in place of its own limit; switch: the status's
        run, whose hosts not off the switch then switches. An -e that may hold a password is not
        shown: the operator gives it again."""
        words, hidden, piped = self._start(), False, False
        given = iter(self._argv[1:])
        for word in given:
            if switch and word == "velkaran.offswitch.status":
                word = "velkaran.offswitch.switch_off"
            if word in ("-l", "--limit"):
                next(given, None)
                continue
            if word.startswith("--limit=") or (word.startswith("-l") and word[2:3] != "-"
                                               and not word.startswith("--")):
                continue
            value = None
            if word in EXTRA_VARS:
                value = next(given, "")
            elif word.startswith("--extra-vars="):
                word, value = "--extra-vars", word.partition("=")[2]
            elif word.startswith("-e") and not word.startswith("--"):
                word, value = "-e", word[2:]
            if value is None:
                words.append(shlex.quote(word))
            elif not value.startswith("@") and SECRET.search(value):
                hidden = True
            else:
                piped = piped or bool(PIPE.search(value))
                words += [word, shlex.quote(value)]
        words += ["--limit", shlex.quote(f"@{path}")]
        notes = ["give the key as before: it came from a pipe"] if piped else []
        if hidden:
            notes.append("give again the -e that held a password, not shown here")
        return " ".join(words) + (f" ({'; '.join(notes)})" if notes else "")

    def status(self, report_file, retry_file, limit=None):
        """The status over this run's inventory and limit (or another), into these files."""
        words = self._start()
        for source in self._cliargs.get("inventory") or ():
            words += ["-i", shlex.quote(source)]
        words.append("velkaran.offswitch.status")
        limit = limit or self._cliargs.get("subset")
        if limit:
            words += ["--limit", shlex.quote(limit)]
        words += ["-e", shlex.quote(f"offswitch_report={report_file}"),
                  "-e", shlex.quote(f"offswitch_retry={retry_file}")]
        return " ".join(words)
