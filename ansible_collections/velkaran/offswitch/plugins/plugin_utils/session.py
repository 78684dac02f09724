# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the collection's two actions share: one bounded shell command on a host over the
connection, with nothing written on either side and no Python on the host; their options, taken
from the task's arguments or else from their variables; the settings either refuses; and how a
host's entry becomes the action's result."""

from __future__ import annotations

import contextlib
import os
import threading

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import admission, procfs
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.ansible_core import (
    debug_mode, debugger_on, default_ssh_args, in_result, output_kept_secret, plugin_name)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import without_result
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import failure_of
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.stopping import MARK
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.variables import chosen_files

# The connections that hand data to the command's standard input through the session itself.
CONNECTIONS = {"ssh": "ssh", "ansible.builtin.ssh": "ssh", "local": "local",
               "ansible.builtin.local": "local"}
KILL_AFTER = 5  # seconds timeout(1) waits after its TERM before it kills the command
STAT = "offswitch"  # the custom statistic's name


def short(name):
    return name.removeprefix("ansible.builtin.")


class HostAction(ActionBase):
    """An action that runs one bounded command on its host. Subclasses give ARGUMENT_SPEC and
    VARIABLES (option -> the variable that gives it when the task does not)."""

    TRANSFERS_FILES = False
    ARGUMENT_SPEC = {}
    VARIABLES = {}

    def arguments(self, task_vars):
        """The options, from the task's arguments, else their variables, else the defaults; or
        why they cannot be taken."""
        given = dict(self._task.args)
        for option, variable in self.VARIABLES.items():
            if option not in given and variable in task_vars:
                given[option] = self._templar.template(task_vars[variable])
        checked = ArgumentSpecValidator(self.ARGUMENT_SPEC).validate(given)
        if checked.error_messages:
            return None, "; ".join(checked.error_messages)
        args = checked.validated_parameters
        if args["timeout"] < 1:
            return None, f"timeout is {args['timeout']}: give at least 1 second"
        return args, None

    def connection(self):
        """The connection's kind, "ssh" or "local"; None for one that is not bounded here."""
        return CONNECTIONS.get(plugin_name(self._connection))

    def why_refused(self):
        """Why this host's settings would let a command's output be printed, or a person be
        waited for; None when they would not. Ansible's own view of the host, as resolved for
        this task."""
        if self.connection() is None:
            return (f"the connection {short(plugin_name(self._connection))} is not bounded by "
                    "this collection: use ssh (or local)")
        if debug_mode():
            return "debug mode (ANSIBLE_DEBUG) prints what hosts send back: turn it off"
        if debugger_on(self._task):
            return ("the task debugger would stop the run at a prompt, waiting for a person: "
                    "turn it off (ANSIBLE_ENABLE_TASK_DEBUGGER, the debugger keyword)")
        return None

    def bound_the_connection(self):
        """Sets what bounds an ssh session: no master connection that would outlive the run, a
        session that goes silent given up after about the connect timeout, and no retry that
        would start the bound again. ssh takes the first value given for an option, so these
        come first. Returns the connect timeout, or None for the local connection."""
        if self.connection() != "ssh":
            return None
        connect_timeout = int(self._connection.get_option("timeout"))
        ours = (f"-o ControlMaster=no -o ServerAliveInterval={max(1, connect_timeout // 2)} "
                "-o ServerAliveCountMax=2")
        # Ansible's default arguments only ask for compression and a master connection, which
        # cost CPU on both sides for a key of 1.6 kB; arguments of the user's own are kept.
        theirs = self._connection.get_option("ssh_args") or ""
        if theirs == default_ssh_args():
            theirs = ""
        self._connection.set_option("ssh_args", f"{ours} {theirs}".strip())
        self._connection.set_option("reconnection_retries", 0)
        return connect_timeout

    def session(self, command, stdin, timeout, connect_timeout, secret=True):
        """Runs the command with stdin on its standard input, stopping it and everything it
        started past the bound; secret: its output and ssh's words may hold what stdin held, and
        the connection prints none of them. Returns (status, output, failure, stopped)."""
        stopped = threading.Event()

        def stop():
            stopped.set()
            procfs.stop(procfs.descendants(os.getpid()), 0)

        timer = threading.Timer(timeout + KILL_AFTER + (connect_timeout or 0) + 1, stop)
        timer.daemon = True
        # What this worker starts carries the run's mark, by which the main process finds it
        # wherever it ends up (this worker may die before it).
        granted = admission.granted()
        marked = os.environ.get(MARK)
        if granted is not None:
            os.environ[MARK] = granted.run
        timer.start()
        try:
            # A wrong offswitch path may echo the key.
            with output_kept_secret(self._connection) if secret else contextlib.nullcontext():
                done = self._low_level_execute_command(command, in_data=stdin)
            return done["rc"], done["stdout"], None, stopped.is_set()
        except AnsibleConnectionFailure as e:
            return None, "", failure_of("connection", str(e)), stopped.is_set()
        except AnsibleError as e:
            return None, "", failure_of("ansible", str(e)), stopped.is_set()
        finally:
            timer.cancel()
            if marked is None:
                os.environ.pop(MARK, None)
            else:
                os.environ[MARK] = marked

    @staticmethod
    def refused(why, outcome="failed"):
        """The entry of a host refused on the control machine: nothing was sent."""
        return without_result(outcome, f"refused on the control machine: {why}")

    def finished(self, result, found, task_vars):
        """The action's result: result, with the host's entry (learned now), the record's files
        of the host when they are not those the play chose for it, and, for an ok result, the
        host's statistic through the public route (see ansible_core)."""
        granted = admission.granted()
        host = task_vars.get("inventory_hostname")
        found = found.learned(host, granted.run if granted else None)  # (its time: the worker's)
        result.update(found.result())
        mine = chosen_files(task_vars)
        if granted is not None and mine != granted.files_of(host):
            result["offswitch_record"] = list(mine)
        if found.kind in (None, "changed"):
            stat = found.statistic()
            result["ansible_stats"] = in_result({f"{STAT}:{host}": stat, STAT: {host: stat}})
        return result
