# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""One host's outcome, in one shape: what the action returns, what the record keeps and what the
custom statistic shows are views of it. Nothing here imports Ansible."""

from __future__ import annotations

import dataclasses
import time

# The outcomes of a switch, in the order the summary counts them. The last four are the record's
# own: a host whose result had not come back (pending: so far; interrupted: when a signal stopped
# the run), one the key was never sent to (not sent), and one the switch never ran on (not run).
OUTCOMES = ("switched", "refused", "failed", "timed out", "unreachable", "interrupted", "pending",
            "not sent", "not run")
# What a host's own state can be, as the status reads it, in the order its summary counts them.
MODES = ("off", "not off", "no mode file", "unreadable", "no offswitch", "unreachable")
DONE = ("switched", "off")  # the outcomes of a host known to be off
# The fields a record's entry may hold beyond the outcome's own: what the status read on the host.
SEEN = ("package", "file")
# Who learned an entry, from where, in which run: the user who ran ansible-playbook, the control
# machine's name, the inventory sources, the limit, and the AWX job (its id) when there is one.
ORIGIN = ("user", "machine", "inventory", "limit", "job")
# The outcomes that tell what a host's mode file holds, and what they tell: the observation that
# the record keeps of the host until a newer one (an outcome that tells nothing of the mode file,
# a refusal or a connection never made, leaves it as it was).
OBSERVED = {"switched": "off", "off": "off", "not off": "not off",
            "no mode file": "no mode file", "no offswitch": "no mode file"}


def now():
    """The time a state is learned: UTC, to the millisecond, ordered as text."""
    stamp = time.time()
    return (time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp))
            + f".{int(stamp * 1000) % 1000:03d}Z")


@dataclasses.dataclass(frozen=True)
class Entry:
    """host, its outcome and the reason in words; offswitch's exit status and answer (its only
    output ever kept); when it was learned and by which run; what the status saw on the host;
    and how Ansible counts the result (changed, failed, unreachable, or None for ok)."""

    outcome: str
    reason: str
    status: int | None = None
    answer: str = ""
    host: str | None = None
    time: str | None = None
    run: str | None = None
    seen: dict = dataclasses.field(default_factory=dict)
    kind: str | None = "failed"
    last_seen: dict | None = None  # an earlier observation of the mode file, kept
    origin: dict = dataclasses.field(default_factory=dict)  # who learned it, from where (ORIGIN)

    @property
    def off(self):
        return self.outcome in DONE

    def observation(self):
        """What this entry tells of the host's mode file, {mode, time, run, by}; else what was last
        seen of it; or None."""
        if self.outcome in OBSERVED and self.time is not None:
            return {"mode": OBSERVED[self.outcome], "time": self.time, "run": self.run,
                    "by": "status" if self.outcome in MODES else "switch"}
        return self.last_seen

    def learned(self, host, run=None, when=None, origin=None):
        """The entry of host, as learned now (or when) by run, whose origin says who ran it from
        where (see ORIGIN)."""
        return dataclasses.replace(self, host=host, run=run, time=when or now(),
                                   origin=dict(origin or self.origin))

    def result(self):
        """The fields of the action's result."""
        fields = {"outcome": self.outcome, "status": self.status, "answer": self.answer,
                  "msg": self.reason, "changed": self.kind == "changed",
                  "failed": self.kind == "failed"}
        if self.kind == "unreachable":
            fields["unreachable"] = True
        return {**fields, **self.seen}

    def record(self):
        """The record's entry: what the report keeps of the host."""
        found = {"host": self.host, "outcome": self.outcome, "status": self.status,
                 "answer": self.answer, "reason": self.reason, **self.seen}
        for name in ("time", "run"):
            if getattr(self, name) is not None:
                found[name] = getattr(self, name)
        found.update({k: v for k, v in self.origin.items() if k in ORIGIN})
        if self.observation() is not None:
            found["last_seen"] = self.observation()
        return found

    def statistic(self):
        """The custom statistic's value for the host: the record's entry without its name."""
        return {k: v for k, v in self.record().items() if k != "host"}

    @classmethod
    def of_record(cls, found):
        """The entry a record holds (of this release, or an earlier one)."""
        return cls(outcome=str(found.get("outcome", "")), reason=str(found.get("reason", "")),
                   status=found.get("status"), answer=str(found.get("answer", "")),
                   host=found["host"], time=found.get("time"), run=found.get("run"),
                   seen={k: found[k] for k in SEEN if k in found},
                   last_seen=found.get("last_seen") if isinstance(found.get("last_seen"), dict)
                   else None, origin={k: found[k] for k in ORIGIN if k in found})

    @classmethod
    def of_result(cls, fields):
        """The entry in the fields of a result the action made (they hold "outcome")."""
        kind = ("unreachable" if fields.get("unreachable") else "failed" if fields.get("failed")
                else "changed" if fields.get("changed") else None)
        return cls(outcome=fields["outcome"], reason=str(fields.get("msg", "")),
                   status=fields.get("status"), answer=str(fields.get("answer", "")),
                   seen={k: fields[k] for k in SEEN if k in fields}, kind=kind)


def without_result(outcome, reason, kind="failed"):
    """The entry of a host with no outcome of its own from the action: one not reached yet, not
    sent, not run, interrupted, or one whose result Ansible made."""
    return Entry(outcome=outcome, reason=reason, kind=kind)
