# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The variables the callback and the actions read, as Ansible resolves them for each host:
their names, their defaults, and those of an earlier playbook that are refused rather than
ignored. Nothing here imports Ansible."""

from __future__ import annotations

import os

KEY_FILE = "offswitch_key_file"
DEFAULT_KEY_FILE = "/root/offswitch.key"
# The variables that choose the record's files, and their defaults, from the working directory.
RECORD = {"offswitch_report": "offswitch-report.json", "offswitch_retry": "offswitch.retry"}
# Settings an earlier playbook read, and what takes their place: left unread, they would be
# ignored in silence (every host switched, or none through sudo).
RETIRED = {"offswitch_hosts": "choose the hosts with --limit",
           "offswitch_become": "use -b (--become), or ansible_become in the inventory"}
TIMEOUT = "offswitch_timeout"
DEFAULT_TIMEOUT = 30
# What the callback reads of a host, when it must read a host's own.
READ = [*RECORD, *RETIRED, KEY_FILE, TIMEOUT]


def bound(variables):
    """offswitch's time limit on the host, in seconds, as variables give it (the default when
    they give none that is a number)."""
    try:
        return int(variables.get(TIMEOUT, DEFAULT_TIMEOUT))
    except (TypeError, ValueError):
        return DEFAULT_TIMEOUT


def chosen_files(variables):
    """(report, retry) as variables choose them, from the working directory."""
    return tuple(os.path.abspath(os.path.expanduser(str(variables.get(name, default))))
                 for name, default in RECORD.items())


def retired(variables, whom):
    """Why the run or a host is refused for a setting of an earlier playbook that variables
    set (whom: for whom it is set), or None."""
    for name, instead in RETIRED.items():
        if name in variables:
            return f"{name} is set ({whom}) but no longer read: {instead}"
    return None
