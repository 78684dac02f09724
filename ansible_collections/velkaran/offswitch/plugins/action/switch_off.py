# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Switches the Velkaran agent off on one host: runs offswitch over the connection, with the key
from a file on the control machine on its standard input, the way pipelining hands a module over.
No module and no Python run on the host, and nothing is written on either side: the key is no
task argument, variable, fact, result field or file, only the standard input of one session."""

from __future__ import annotations

import shlex

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import admission
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.ansible_core import plugin_name
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.keysource import key_path
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import outcome
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.report import not_run
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.session import (
    CONNECTIONS, KILL_AFTER, HostAction, short)
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.variables import (
    DEFAULT_KEY_FILE, KEY_FILE, retired)

BECOME_METHODS = ("sudo", "ansible.builtin.sudo")


class ActionModule(HostAction):
    _VALID_ARGS = frozenset(("path", "timeout"))
    ARGUMENT_SPEC = {
        "path": {"type": "str", "default": "/usr/sbin/offswitch"},
        "timeout": {"type": "int", "default": 30},
    }
    # An option not given as an argument is taken from its variable, as Ansible resolved it for
    # this host. The playbook gives no arguments: a template in them would be compiled, and the
    # filters loaded, in every host's worker, which costs more than the rest of the switch.
    # The key is not among them: the callback velkaran.offswitch.record reads it, once, in the
    # main process, and this host's worker finds it by the key file Ansible resolves for it.
    VARIABLES = {"path": "offswitch_path", "timeout": "offswitch_timeout"}

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp  # nothing is ever written on the host
        task_vars = task_vars or {}
        args, refusal = self.arguments(task_vars)
        refusal = refusal or self.why_refused() or self.why_unrecorded(task_vars)
        if refusal:
            return self.finished(result, self.refused(refusal), task_vars)
        command = (f"timeout --kill-after={KILL_AFTER} {args['timeout']} "
                   f"{shlex.quote(args['path'])}")
        # Read once by the main process, before any host was contacted, and inherited.
        key_file = key_path(task_vars.get(KEY_FILE, DEFAULT_KEY_FILE))
        key = admission.granted().keys.get(key_file)
        if key is None:
            return self.finished(result, self.refused(
                f"the key file {key_file} was not read before the run started, as this host's "
                "variables name it only for this task: nothing was sent"), task_vars)
        if self._play_context.check_mode:
            return self.finished(result, not_run(
                f"check mode: nothing was sent; would run {command} with the key on its "
                "standard input", kind=None), task_vars)
        connect_timeout = self.bound_the_connection()
        status, stdout, failure, stopped = self.session(command, bytes(key) + b"\n",
                                                        args["timeout"], connect_timeout)
        return self.finished(result, outcome(
            status, stdout, failure, stopped, path=args["path"], timeout=args["timeout"],
            connect_timeout=connect_timeout, key_file=key_file), task_vars)

    def why_refused(self):
        """Why this host's settings would let the key be kept or printed, or a person be waited
        for; None when they would not."""
        connection = plugin_name(self._connection)
        if connection not in CONNECTIONS:
            return (f"the connection {short(connection)} cannot hand the key to offswitch's "
                    "standard input: use ssh (or local)")
        become = self._connection.become
        if self._play_context.become and become is not None:
            method = plugin_name(become)
            if method not in BECOME_METHODS:
                return (f"become through {short(method)} cannot take the key on standard input: "
                        "use sudo")
            if CONNECTIONS[connection] == "local":
                # sudo runs on this machine then, and may read a password from the standard
                # input that carries the key.
                return ("the local connection with become would let sudo read the key as a "
                        "password: run offswitch here without become (as root), or over ssh")
        return super().why_refused()

    def why_unrecorded(self, task_vars):
        """Why this host's key may not be sent, as the main process decided before it forked
        this worker (the record of the run is not kept, or the run is refused), or as this
        host's own variables say; None when the host is in the record. Check mode sends nothing,
        but says what a real run would meet."""
        granted = admission.granted()
        host = task_vars.get("inventory_hostname")
        if granted is None:
            return ("the record of this run would not be kept, so the key is not sent: the "
                    "callback velkaran.offswitch.record is not enabled (enable it: "
                    "ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record ansible-playbook ...), "
                    "or this switch is not a task of its play itself but in an included file")
        if granted.refusal:
            return granted.refusal
        # A setting of an earlier playbook, for this host alone (the run's own refuse the run).
        refusal = retired(task_vars, f"for {host}")
        if refusal:
            return refusal
        if self._play_context.check_mode:
            return None
        if host not in granted.hosts:
            return f"{host} is not in the record of this run, so the key is not sent to it"
        return None
