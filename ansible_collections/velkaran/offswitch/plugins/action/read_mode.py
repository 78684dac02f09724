# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Reads the Velkaran agent's mode on one host: the mode file's content, owner, mode and time,
whether offswitch is installed, and the installed package's version. Runs one shell command over
the connection, bounded like the switch; sends no key, writes nothing on either side, and needs no
Python on the host."""

from __future__ import annotations

import secrets
import shlex

from ansible_collections.velkaran.offswitch.plugins.plugin_utils.outcome import read_mode
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.session import (
    KILL_AFTER, HostAction)

MODE_FILE = "/usr/bin/data/vornek/swich_Velkaran.txt"
# $1: a marker chosen for this reading, $2: the mode file, $3: offswitch. Between the lines
# "MARKER begin" and "MARKER end", one line each: offswitch=yes|no, package=VERSION (empty when the
# package is not installed), mode=HEX (the file's first 16 bytes) | none | unreadable | directory
# | dangling (a link to nothing) | no-od | error, and file=OWNER MODE MTIME when the file can be
# seen. What a login or logout script prints falls outside the marker's lines.
SCRIPT = r"""
printf '%s begin\n' "$1"
if [ -e "$3" ]; then echo offswitch=yes; else echo offswitch=no; fi
v=$(dpkg-query -W -f='${Version}' velkaran 2>/dev/null) || v=
echo "package=$v"
d=$(dirname -- "$2")
if [ -L "$2" ] && ! [ -e "$2" ]; then
    echo mode=dangling
elif [ -d "$2" ]; then
    echo mode=directory
elif [ -e "$2" ]; then
    if ! command -v od >/dev/null 2>&1; then
        echo mode=no-od
    elif c=$(od -An -tx1 -N 16 -- "$2" 2>/dev/null); then
        echo "mode=$(printf %s "$c" | tr -d ' \n')"
    elif [ -r "$2" ]; then
        echo mode=error
    else
        echo mode=unreadable
    fi
    stat -c 'file=%U %a %Y' -- "$2" 2>/dev/null || true
elif [ -d "$d" ] && ! [ -x "$d" ]; then
    echo mode=unreadable
else
    echo mode=none
fi
printf '%s end\n' "$1"
"""


class ActionModule(HostAction):
    _VALID_ARGS = frozenset(("path", "mode_file", "timeout"))
    ARGUMENT_SPEC = {
        "path": {"type": "str", "default": "/usr/sbin/offswitch"},
        "mode_file": {"type": "str", "default": MODE_FILE},
        "timeout": {"type": "int", "default": 30},
    }
    VARIABLES = {"path": "offswitch_path", "mode_file": "offswitch_mode_file",
                 "timeout": "offswitch_timeout"}

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp  # nothing is ever written on the host
        task_vars = task_vars or {}
        args, refusal = self.arguments(task_vars)
        refusal = refusal or self.why_refused()
        if refusal:
            return self.finished(result, self.refused(refusal, "unreadable"), task_vars)
        marker = f"velkaran-offswitch-{secrets.token_hex(8)}"
        command = (f"timeout --kill-after={KILL_AFTER} {args['timeout']} sh -c "
                   f"{shlex.quote(SCRIPT)} sh {marker} {shlex.quote(args['mode_file'])} "
                   f"{shlex.quote(args['path'])}")
        connect_timeout = self.bound_the_connection()
        # No key: what ssh says of a failed login is shown in its own words.
        status, stdout, failure, stopped = self.session(command, None, args["timeout"],
                                                        connect_timeout, secret=False)
        return self.finished(result, read_mode(
            status, stdout, failure, stopped, marker=marker, mode_file=args["mode_file"],
            timeout=args["timeout"], connect_timeout=connect_timeout), task_vars)
