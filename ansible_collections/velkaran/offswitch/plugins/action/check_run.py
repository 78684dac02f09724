# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Checks, once for the whole run and before any host is contacted, that the switch may send the
key: that the callback velkaran.offswitch.record keeps the record of this run, and that it has
not refused the run. A refusal that holds for every host is then said once, in the failure of
this one task, instead of once for each host."""

from __future__ import annotations

from ansible.plugins.action import ActionBase

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import admission
from ansible_collections.velkaran.offswitch.plugins.plugin_utils.ansible_core import Commands

NOT_ENABLED = ("the callback velkaran.offswitch.record is not enabled, so the record of this run "
               "would not be kept and no key is sent to any host. Run: {command} - or enable it "
               "for good, in ansible.cfg: [defaults] callbacks_enabled = "
               "velkaran.offswitch.record (beside any callbacks already named there)")


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset()

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp  # nothing is written on any host
        granted = admission.granted()
        if granted is None:
            result.update(failed=True, changed=False,
                          msg=NOT_ENABLED.format(command=Commands().with_record()))
        elif granted.refusal:
            result.update(failed=True, changed=False,
                          msg=f"no key is sent to any host: {granted.refusal}")
        else:
            result.update(changed=False, msg="the record of this run is kept: the key may be sent")
        return result
