# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What came of one host, worked out on the control machine from what its connection returned:
the switch's outcome, and what the status read of the host's own state.

Nothing here imports Ansible: the functions take what the connection returned and give the
host's entry, so that every case is a row of a table tested in milliseconds. Whatever a host or
its connection printed is matched against offswitch's own texts and ssh's own messages, and only
texts of this file ever reach a result, the summary or the report: a wrong offswitch path that
echoes its input cannot carry the key into them.
"""

from __future__ import annotations

import re
import time

from ansible_collections.velkaran.offswitch.plugins.plugin_utils.entry import Entry

PROMPT = ("If you want to run norvane's emergency mode and switch the agent to off mode,\n"
          "insert the key:")
SWITCHED = "The mode of the agent is on off mode."
WRONG = "The key not invalid"

CHECK_THE_MODE_FILE = "it may or may not have switched the agent: check the mode file"

# ssh's own words for a connection or login that failed, and how the report says it. The first
# row is the one failure that comes after logging in: the session may have started, and the key
# may have reached offswitch.
SSH_FAILURES = (
    ("Timeout, server", None),
    ("timed out", None),
    ("Connection refused", "the connection was refused"),
    # ssh's own words end with the methods it tried; a command's "Permission denied" does not.
    ("Permission denied (", "the login was refused (permission denied)"),
    # An unknown key and a changed one both end in "Host key verification failed"; only the
    # second may be an attack.
    ("host key is known for", "the host's key is not in known_hosts: add it, after checking its "
                              "fingerprint (ssh-keyscan, or one ssh login by hand), or give "
                              "another UserKnownHostsFile"),
    ("REMOTE HOST IDENTIFICATION HAS CHANGED", "the host key does not match the known hosts"),
    # Alone (no terminal to ask at, StrictHostKeyChecking=ask), these words do not say which:
    # the cause names both, a new host first, as it is the likelier.
    ("Host key verification failed", "the host's key could not be verified: it is not in "
                                     "known_hosts (a new host: add it, after checking its "
                                     "fingerprint), or it does not match the known hosts (a "
                                     "changed key, perhaps an attack); ssh says only \"Host key "
                                     "verification failed\""),
    ("Could not resolve hostname", "the host name cannot be resolved"),
    ("No route to host", "there is no route to the host"),
    ("Network is unreachable", "the network is unreachable"),
    ("Too many authentication failures", "too many authentication failures"),
    ("Connection reset", "the host reset the connection"),
    ("Connection closed", "the host closed the connection"),
)

# Ansible's own words when become fails before anything is sent, whichever exception carries
# them (2.19 gives a become timeout as a connection failure).
BECOME_FAILURES = (
    ("Missing sudo password", "sudo asks for a password: give it with --ask-become-pass or "
                              "ansible_become_password"),
    ("a password is required", "sudo asks for a password: give it with --ask-become-pass or "
                               "ansible_become_password"),
    ("Incorrect sudo password", "sudo refused the password"),
    ("waiting for privilege escalation prompt", "sudo did not answer in time"),
    ("privilege escalation", "sudo did not answer"),
)
# A run of the key's alphabet this long in Ansible's words is never shown: a host's output may
# be in them.
KEYLIKE = re.compile(r"[A-Za-z0-9+/=]{24,}")


def ansible_words(msg):
    """Ansible's own message, on one line, short, with nothing in it that could be a key."""
    return KEYLIKE.sub("(...)", " ".join(str(msg).split()))[:300]


def failure_of(kind, msg):
    """What failed, from Ansible's message: ("become", msg) when sudo's words are in it,
    whatever the exception; else ("connection", msg) for a connection failure, or ("ansible",
    msg) for any other error."""
    if any(words in msg for words, _said in BECOME_FAILURES):
        return "become", msg
    return kind, msg


# Everything offswitch can print on a pipe, and the answer each holds ('' for none).
ANSWERS = {"": "", PROMPT: "", f"{PROMPT}{SWITCHED}\n": SWITCHED, f"{PROMPT}{WRONG}\n": WRONG}


def answer_of(stdout):
    """offswitch's answer in its output, '' when there is none, or None when the output is not
    one that offswitch prints."""
    return ANSWERS.get(stdout)


def ssh_failure(message):
    """How the report names an ssh failure, from the first row of SSH_FAILURES that matches."""
    for words, said in SSH_FAILURES:
        if words in message:
            return words, said
    return None, None


def session_failure(failure, stopped):
    """What ended the session before the command's own answer, as (what, detail): "stopped" at
    the run's bound on the control machine, "silent" after the login, "connect" timed out
    connecting or logging in, "login" refused (detail: why, in the report's words), "ssh" failed
    in words that are not ssh's own (detail: Ansible's message), "ansible" (detail: its words),
    or "become" (detail: sudo's failure); None when the command ran to its end."""
    if stopped:
        return "stopped", None
    if not failure:
        return None
    kind, msg = failure
    if kind == "connection":
        words, said = ssh_failure(msg)
        if words == "Timeout, server":
            return "silent", None
        if words == "timed out":
            return "connect", None
        return ("ssh", ansible_words(msg)) if words is None else ("login", said)
    if kind == "ansible":
        return "ansible", ansible_words(msg)
    return "become", next((s for words, s in BECOME_FAILURES if words in msg), "sudo failed")


# What the switch says of each way the session ended early: outcome, Ansible's kind, reason.
SWITCH_ENDED = {
    "stopped": ("timed out", "failed", "no answer within {timeout} s (offswitch_timeout) plus the "
                "connection's time, so the connection was closed: " + CHECK_THE_MODE_FILE),
    "silent": ("timed out", "failed", "the host went silent for {connect} after the login, when "
               "the key may have been sent: " + CHECK_THE_MODE_FILE),
    "connect": ("timed out", "unreachable", "timed out after {connect} connecting or logging in: "
                "not switched"),
    "login": ("unreachable", "unreachable", "could not log in: {detail}: not switched"),
    # status 255 in words that are not ssh's: maybe the command's own
    "ssh": ("unreachable", "unreachable", "ssh failed, or the command on the host ended with "
            "status 255 (the message is not one ssh gives for a failed login): "
            + CHECK_THE_MODE_FILE),
    "ansible": ("failed", "failed", "Ansible reports: {detail}: " + CHECK_THE_MODE_FILE),
    "become": ("failed", "failed", "could not become root through sudo: {detail}; nothing was "
               "sent: not switched"),
}
# And what the status says of them: it sent nothing, so each is just a host it could not read.
READ_ENDED = {
    "stopped": "no answer within {timeout} s (offswitch_timeout) plus the connection's time",
    "silent": "timed out after {connect} connecting or reading",
    "connect": "timed out after {connect} connecting or reading",
    "login": "could not log in: {detail}",
    "ssh": "ssh failed: {detail}",
    "ansible": "Ansible reports: {detail}",
    "become": "could not become root through sudo: {detail}",
}


def _connect(connect_timeout):
    return f"{connect_timeout} s" if connect_timeout is not None else "the connect timeout"


def outcome(status=None, stdout="", failure=None, stopped=False, *, path, timeout,
            connect_timeout=None, key_file=None):
    """The entry of one host's switch (its host and time not set yet).

    status, stdout: the command's exit status and output, when it ended;
    failure: ("connection", ssh's message) when ssh failed (Ansible's unreachable),
      ("become", Ansible's message) when becoming root failed before anything was sent, or
      ("ansible", Ansible's message) for any other error of the connection (see failure_of);
    stopped: the command was stopped on the control machine at the run's bound;
    path, timeout, connect_timeout, key_file: offswitch's path on the host, the bounds and the
    key file the key was read from, for the words."""
    answer = answer_of(stdout)

    def ended(name, msg, kind="failed"):
        return Entry(outcome=name, reason=msg, status=status, answer=answer or "", kind=kind)

    early = session_failure(failure, stopped)
    if early:
        name, kind, text = SWITCH_ENDED[early[0]]
        return ended(name, text.format(timeout=timeout, connect=_connect(connect_timeout),
                                       detail=early[1]), kind)
    if answer is None:
        return ended("failed", f"{path} printed something that is not an answer of offswitch "
                               f"({len(stdout)} characters, not shown; status {status}): is "
                               "offswitch_path right?")
    if status in (124, 137):
        return ended("timed out", f"offswitch did not answer within {timeout} s "
                                  "(offswitch_timeout) and was stopped on the host: "
                                  f"{CHECK_THE_MODE_FILE}; a slow host may need more: -e "
                                  f"offswitch_timeout={timeout * 3}")
    if status == 0 and answer == SWITCHED:
        return ended("switched", "switched: the mode file holds 1", "changed")
    if status == 0 and answer == WRONG:
        given = f" from {key_file}" if key_file else ""
        return ended("refused", f'refused the key{given}: "{WRONG}": its offswitch was built for '
                                "another key; give it the key file of its package (the host's "
                                "or its group's offswitch_key_file in the inventory)")
    if status == 0:
        return ended("failed", f"offswitch gave no answer (status 0): {CHECK_THE_MODE_FILE}")
    if status == 1 and stdout.startswith(PROMPT):
        return ended("failed", 'could not write the mode file (status 1): see "When the status '
                               'is 1" in offswitch(8)')
    if status == 126:
        return ended("failed", f"{path} cannot be run on the host (status 126): is "
                               "offswitch_path right?")
    if status == 127:
        return ended("failed", f"{path} or timeout(1) was not found on the host (status 127): is "
                               "offswitch_path right?")
    if status == 125:
        return ended("failed", "timeout(1) failed on the host (status 125): offswitch was not "
                               "run")
    return ended("failed", f"offswitch did not run as expected (status {status}): "
                           f"{CHECK_THE_MODE_FILE}")


def _shown(data):
    """Bytes a mode file holds, shown safely: printable ASCII as it is, the rest escaped."""
    return "".join(chr(b) if 32 <= b < 127 and b not in b'"\\' else f"\\x{b:02x}" for b in data)


FIELDS = ("offswitch", "package", "mode", "file")  # what the reading prints, each at most once
SHOWN_AT_MOST = 200  # bytes of an answer that cannot be read shown in its reason


def answer_fields(stdout, marker):
    """The fields the reading printed between its two marker lines, or None when what came back
    is not exactly one such answer: nothing a session prints before or after it (login or logout
    scripts), or a second copy, is taken for it."""
    # A session with a terminal (ssh -tt) ends its lines with CR LF.
    lines = [line.removesuffix("\r") for line in stdout.split("\n")]
    begin, end = f"{marker} begin", f"{marker} end"
    if lines.count(begin) != 1 or lines.count(end) != 1:
        return None
    first, last = lines.index(begin), lines.index(end)
    fields = {}
    for line in lines[first + 1:last] if first < last else [None]:
        name, equals, value = (line or "").partition("=")
        if not equals or name not in FIELDS or name in fields:
            return None
        fields[name] = value
    return fields if {"offswitch", "package", "mode"} <= set(fields) else None


def read_mode(status=None, stdout="", failure=None, stopped=False, *, marker, mode_file, timeout,
              connect_timeout=None):
    """The entry of reading a host's mode file (its host and time not set yet), from what the
    reading script printed (see the action read_mode) between the lines of its marker, with what
    it saw: package and file."""
    seen = {"package": None, "file": None}

    def ended(name, msg, kind="failed"):
        return Entry(outcome=name, reason=msg, status=status, seen=seen, kind=kind)

    early = session_failure(failure, stopped)
    if early:
        return ended("unreachable", READ_ENDED[early[0]].format(
            timeout=timeout, connect=_connect(connect_timeout), detail=early[1]), "unreachable")
    if status in (124, 137):
        return ended("unreachable", f"the host did not answer within {timeout} s "
                                    "(offswitch_timeout)", "unreachable")
    fields = answer_fields(stdout, marker) if status == 0 else None
    if fields is None:
        shown = _shown(stdout.encode("utf-8", "surrogateescape")[:SHOWN_AT_MOST])
        more = " ..." if len(stdout.encode("utf-8", "surrogateescape")) > SHOWN_AT_MOST else ""
        return ended("unreadable", f"the host's answer could not be read (status {status}): "
                                   f'"{shown}"{more}')
    seen["package"] = fields["package"] or None
    owner, rest = (fields.get("file", "").split(" ", 1) + [""])[:2]
    permissions, changed = (rest.split(" ", 1) + [""])[:2]
    mode = fields["mode"]
    if mode not in UNREAD:
        try:
            content = bytes.fromhex(mode)
        except ValueError:
            return ended("unreadable", "the host's answer could not be read: mode "
                                       f'"{_shown(mode.encode())}"')
        learned = changed if changed.isdigit() else None
        seen["file"] = {"content": _shown(content), "owner": owner, "mode": permissions,
                        "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(learned)))
                        if learned else None}
        if content == b"1":
            return ended("off", f"off: {mode_file} holds 1", None)
        return ended("not off", f'not off: {mode_file} holds "{_shown(content)}"')
    if mode == "none" and fields["offswitch"] != "yes":
        return ended("no offswitch", f"offswitch is not installed, and {mode_file} is not there")
    if mode == "none":
        return ended("no mode file", f"{mode_file} is not there: the agent was never switched off "
                                     "on this host")
    return ended("unreadable", UNREAD[mode].format(mode_file))


# What the reading says instead of the mode file's bytes, and the cause each names.
UNREAD = {
    "none": None,
    "unreadable": "{} cannot be read by the login user: run the status with -b (become)",
    "directory": "{} is a directory, not a mode file: remove it, then switch the host off",
    "dangling": "{} is a symbolic link to nothing: remove it, then switch the host off",
    "no-od": "od (coreutils) is not installed on the host, so {} cannot be read: install "
             "coreutils",
    "error": "{} could not be read (an I/O error?): check the host's disk (dmesg)",
}
