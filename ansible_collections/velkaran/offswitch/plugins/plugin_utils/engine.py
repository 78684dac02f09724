# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the record reads of ansible-core, in one place: public names where ansible-core has
them, and the three private ones it has no public name for.

Private names, each with its reason; the fleet test runs every function here on ansible-core
2.14, 2.19 and 2.22:
  - VariableManager._inventory: the Host object of a host name. A callback is given the play and
    host names; a host's variables (the key file, the record's files) are resolved for a Host.
  - DataLoader._vault: decrypts a vault file in memory on releases before 2.19, which have no
    public reader that does it (get_text_file_contents, from 2.19 on).
  - Base._uuid: which play a play is. ansible-core hands each serial batch of a play to the
    callbacks as a copy of it, which keeps only this; one play is one record and one summary.
  - TaskQueueManager._stats: the run's custom statistics, set before the first host is contacted
    so that every callback, the stdout callback first, finds them at the end of the run; a
    callback is handed the statistics only in the end-of-run event itself, after the stdout
    callback.
"""

from __future__ import annotations

import os
import re
import shlex
import sys

from ansible import context
from ansible.executor.task_queue_manager import TaskQueueManager
from ansible.template import Templar


class Play:
    """A play as the record reads it: its hosts and their variables, through the play's own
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


def forks():
    """The forks the run was given: what ansible-playbook hands its task queue manager."""
    return int(context.CLIARGS.get("forks") or 5)


class Statistics:
    """The run's custom statistics, as set_stats sets them: what ansible-runner's artifact_data
    and AWX's job artifacts hold."""

    def __init__(self, stats):
        self._stats = stats

    @classmethod
    def of_dispatcher(cls):
        """Those of the run whose event the caller is handling: the task queue manager is the
        object whose send_callback is on the stack."""
        frame = sys._getframe(1)
        while frame is not None:
            candidate = frame.f_locals.get("self")
            if isinstance(candidate, TaskQueueManager):
                return cls(candidate._stats)  # private: see above
            frame = frame.f_back
        return cls(None)

    def set(self, key, value):
        if self._stats is not None:
            self._stats.set_custom_stats(key, value)


def result_parts(result):
    """The host's name, the task and the fields of a result given to a callback: public
    properties from 2.19 on, the attributes callbacks have always read before."""
    if hasattr(result, "host") and hasattr(result, "result"):
        return result.host.name, result.task, result.result
    return result._host.name, result._task, result._result


# An extra variable whose words say it may hold a secret is not repeated in a command shown.
SECRET = re.compile(r"pass|secret|token", re.IGNORECASE)
# A key file that is a pipe cannot be named again: it must be given again as it was.
PIPE = re.compile(r"offswitch_key_file=(-|/dev/fd/|/proc/self/fd/|/dev/stdin)")
EXTRA_VARS = ("-e", "--extra-vars")


class Commands:
    """The commands an operator types next, spelled as this run was started: the same command
    line, the same record's callback setting."""

    def __init__(self, argv=None, environ=None, cliargs=None):
        self._argv = list(sys.argv if argv is None else argv)
        self._environ = os.environ if environ is None else environ
        self._cliargs = context.CLIARGS if cliargs is None else cliargs

    def _start(self):
        words = []
        enabled = self._environ.get("ANSIBLE_CALLBACKS_ENABLED")
        if enabled is not None:
            words.append(f"ANSIBLE_CALLBACKS_ENABLED={shlex.quote(enabled)}")
        program = os.path.basename(self._argv[0]) if self._argv else "ansible-playbook"
        return words + ["ansible-playbook" if program.startswith("ansible-playbook") else
                        shlex.quote(self._argv[0])]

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

    def status(self, report_file, retry_file):
        """The status over this run's inventory and limit, into these files."""
        words = self._start()
        for source in self._cliargs.get("inventory") or ():
            words += ["-i", shlex.quote(source)]
        words.append("velkaran.offswitch.status")
        if self._cliargs.get("subset"):
            words += ["--limit", shlex.quote(self._cliargs["subset"])]
        words += ["-e", shlex.quote(f"offswitch_report={report_file}"),
                  "-e", shlex.quote(f"offswitch_retry={retry_file}")]
        return " ".join(words)
