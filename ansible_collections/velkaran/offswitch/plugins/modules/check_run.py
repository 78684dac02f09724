# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The documentation of the action velkaran.offswitch.check_run, which runs on the control
machine; this file is never sent to a host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type  # pylint: disable=invalid-name

DOCUMENTATION = r"""
module: check_run
short_description: Check once, before any host is contacted, that the switch may send the key
description:
  - Fails, once for the whole run, when the switch would be refused on every host - the callback
    velkaran.offswitch.record is not enabled (the message gives the command that enables it, and
    the C(ansible.cfg) line that enables it for good), or the callback has refused the run
    (C(--step), a setting of an earlier playbook, a key file that cannot be read) - and says
    why; otherwise ok, not changed.
  - Run it with C(run_once) (and C(delegate_to) C(localhost), so that nothing of the first host is
    loaded) before velkaran.offswitch.switch_off, as the playbook velkaran.offswitch.switch_off
    does - the linear strategy then ends the play at its failure, before any host's switch, so
    that the reason is said once instead of once for each host.
  - This is an action, run on the control machine; it contacts no host.
version_added: 3.0.0
options: {}
attributes:
  check_mode:
    support: full
    description: It changes nothing, and checks the same in check mode.
extends_documentation_fragment:
  - velkaran.offswitch.hosts
author: Velkaran developers (@velkaran)
"""

EXAMPLES = r"""
- name: Check once that the run may send the key
  velkaran.offswitch.check_run: {}
  run_once: true
  delegate_to: localhost
"""

RETURN = r"""
msg:
  description: Why no key may be sent, or that it may.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec={}, supports_check_mode=True)
    module.fail_json(msg="velkaran.offswitch.check_run runs on the control machine, as an action")


if __name__ == "__main__":
    main()
