# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The adapter against the ansible-core at hand: every function of it on ansible-core's own
objects (a play loaded from YAML, its variable manager and inventory, a task result, a loaded
connection), so that a release that moves one of the names it reads fails here, in seconds."""

import inspect
import os
import tempfile
import unittest

from ansible import context
from ansible.executor.stats import AggregateStats
from ansible.executor.task_queue_manager import TaskQueueManager
from ansible.executor.task_result import TaskResult
from ansible.inventory.manager import InventoryManager
from ansible.module_utils.common.collections import ImmutableDict
from ansible.parsing.dataloader import DataLoader
from ansible.parsing.vault import VaultLib, VaultSecret
from ansible.playbook.play import Play
from ansible.playbook.play_context import PlayContext
from ansible.plugins.loader import connection_loader
from ansible.vars.manager import VariableManager

from ansible_collections.velkaran.offswitch.plugins.plugin_utils import ansible_core

INVENTORY = """[agents]
a offswitch_report=a.json
b
[agents:vars]
offswitch_retry="{{ 'group' }}.retry"
"""
PLAY = {"name": "Switch", "hosts": "all", "gather_facts": False, "vars": {"offswitch_timeout": 9},
        "tasks": [{"name": "Switch", "velkaran.offswitch.switch_off": {}},
                  {"block": [{"name": "Read", "velkaran.offswitch.read_mode": {}}]}]}
OPTIONS = {"extra_vars": ("offswitch_key_file=/k",), "forks": 7, "check": False,
           "subset": "agents", "inventory": ("inv",), "verbosity": 0}


class Core(unittest.TestCase):
    def setUp(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        inventory = os.path.join(top.name, "hosts")
        with open(inventory, "w") as f:
            f.write(INVENTORY)
        saved = context.CLIARGS
        self.addCleanup(setattr, context, "CLIARGS", saved)
        context.CLIARGS = ImmutableDict(OPTIONS)
        self.loader = DataLoader()
        self.inventory = InventoryManager(loader=self.loader, sources=[inventory])
        self.variables = VariableManager(loader=self.loader, inventory=self.inventory)
        self.play = Play.load(PLAY, variable_manager=self.variables, loader=self.loader)
        self.view = ansible_core.PlayView(self.play)

    def test_a_plays_hosts_and_their_variables(self):
        self.assertEqual(self.view.host_names(), ["a", "b"])
        names = ["offswitch_report", "offswitch_retry", "offswitch_timeout", "offswitch_key_file",
                 "unset"]
        self.assertEqual(self.view.variables("a", names), {
            "offswitch_report": "a.json", "offswitch_retry": "group.retry", "offswitch_timeout": 9,
            "offswitch_key_file": "/k"})
        self.assertEqual(self.view.variables(None, names), {"offswitch_timeout": 9,
                                                            "offswitch_key_file": "/k"})
        self.assertEqual(self.view.extra(["offswitch_key_file", "offswitch_timeout"]),
                         {"offswitch_key_file": "/k"})  # play vars are not -e
        self.assertEqual(self.view.extra(["offswitch_report"]), {})

    def test_a_vault_decrypted_with_the_runs_secrets(self):
        secrets = [("default", VaultSecret(b"a password"))]
        self.loader.set_vault_secrets(secrets)
        with tempfile.NamedTemporaryFile(mode="wb", suffix=".vault") as vault:
            data = VaultLib(secrets).encrypt(b"the key")
            vault.write(data)
            vault.flush()
            self.assertEqual(self.view.decrypt(vault.name, data), b"the key")

    def test_the_play_and_its_tasks(self):
        batch = self.play.copy()  # what the callbacks get of each serial batch
        self.assertEqual(ansible_core.play_id(batch), ansible_core.play_id(self.play))
        other = Play.load(PLAY, variable_manager=self.variables, loader=self.loader)
        self.assertNotEqual(ansible_core.play_id(other), ansible_core.play_id(self.play))
        task = self.play.tasks[0].block[0]
        self.assertEqual(ansible_core.action_of(task), "velkaran.offswitch.switch_off")
        self.assertTrue(ansible_core.runs_action(self.play, ("velkaran.offswitch.switch_off",)))
        self.assertTrue(ansible_core.runs_action(self.play, ("velkaran.offswitch.read_mode",)))
        self.assertFalse(ansible_core.runs_action(self.play, ("ansible.builtin.raw",)))
        self.assertFalse(ansible_core.debugger_on(task))
        task.debugger = "on_failed"
        self.assertTrue(ansible_core.debugger_on(task))

    def test_a_result_as_a_callback_is_handed_it(self):
        task = self.play.tasks[0].block[0]
        host = self.inventory.get_host("a")
        fields = {"outcome": "switched", "changed": True}
        name, handed, found = ansible_core.result_parts(self._result(host, task, fields))
        self.assertEqual((name, handed, {k: found[k] for k in fields}), ("a", task, fields))

    @staticmethod
    def _result(host, task, fields):
        """A result as the strategy makes it for the callbacks."""
        takes = inspect.signature(TaskResult.__init__).parameters
        if "utr" in takes:  # 2.22 and later: the result as ansible-core holds it internally
            from ansible._internal._task import UnifiedTaskResult  # pylint: disable=import-error
            return TaskResult(host, task, UnifiedTaskResult.from_action_result_dict(fields))
        return TaskResult(host, task, fields, task_fields=task.dump_attrs())

    def test_the_runs_options(self):
        self.assertEqual((ansible_core.option("subset"), ansible_core.forks()), ("agents", 7))
        self.assertIsInstance(ansible_core.stdout_callback(), str)
        self.assertFalse(ansible_core.debug_mode())

    def test_custom_statistics_by_both_routes(self):
        class Dispatcher(TaskQueueManager):  # a callback's event comes through send_callback
            def send_callback(self, method_name, *args, **kwargs):
                return ansible_core.Statistics.of_dispatcher()

        tqm = Dispatcher(inventory=self.inventory, variable_manager=self.variables,
                         loader=self.loader, passwords={})
        self.addCleanup(tqm.cleanup)
        statistics = tqm.send_callback("v2_playbook_on_play_start")
        statistics.set("offswitch", {"a": {"outcome": "pending"}, "b": {"outcome": "pending"}})
        # An ok result's ansible_stats, applied as the strategy applies them.
        stats = tqm._stats  # (the test reads it as the adapter does)
        self.assertIsInstance(stats, AggregateStats)
        given = ansible_core.in_result({"offswitch": {"a": {"outcome": "switched"}},
                                        "offswitch:a": {"outcome": "switched"}})
        for key, value in given["data"].items():
            stats.update_custom_stats(key, value, None if not given["per_host"] else "a")
        self.assertEqual(stats.custom["_run"], {
            "offswitch": {"a": {"outcome": "switched"}, "b": {"outcome": "pending"}},
            "offswitch:a": {"outcome": "switched"}})

    def test_a_connection_told_its_output_is_secret(self):
        connection = connection_loader.get("ssh", PlayContext(), None)
        self.assertEqual(ansible_core.plugin_name(connection), "ansible.builtin.ssh")
        self.assertIn("ControlMaster", ansible_core.default_ssh_args())
        before = connection._play_context.no_log  # (the test reads it as the adapter does)
        with ansible_core.output_kept_secret(connection):
            self.assertTrue(connection._play_context.no_log)
        self.assertEqual(connection._play_context.no_log, before)


class Commands(unittest.TestCase):
    CLI = {"inventory": ("inv", "more inv"), "subset": "agents"}
    # the command line, the environment -> the retry command (RETRY: its file), the status's
    CASES = [
        (["/usr/bin/ansible-playbook", "-i", "inv", "velkaran.offswitch.switch_off", "-f", "100",
          "-e", "offswitch_key_file=/root/k", "--limit", "agents"],
         {"ANSIBLE_CALLBACKS_ENABLED": "velkaran.offswitch.record"},
         "ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record ansible-playbook -i inv "
         "velkaran.offswitch.switch_off -f 100 -e offswitch_key_file=/root/k --limit @RETRY"),
        # every spelling of the limit goes; a password is not repeated; a pipe is said
        (["ansible-playbook", "-lweb", "--limit=db", "-l", "x", "site.yml",
          "-e", "ansible_become_password=secret", "--extra-vars=offswitch_key_file=/dev/fd/63",
          "-e@vars.yml"], {},
         "ansible-playbook site.yml --extra-vars offswitch_key_file=/dev/fd/63 -e @vars.yml "
         "--limit @RETRY (give the key as before: it came from a pipe; give again the -e that "
         "held a password, not shown here)"),
        (["ansible-playbook", "-i", "my inventory", "velkaran.offswitch.status"], {},
         "ansible-playbook -i 'my inventory' velkaran.offswitch.switch_off --limit @RETRY"),
    ]

    def test_each_command_line(self):
        for argv, environ, retry in self.CASES:
            with self.subTest(argv):
                commands = ansible_core.Commands(argv, environ, self.CLI)
                self.assertEqual(commands.retry("RETRY", switch="status" in argv[-1]), retry)
        # the same command with the record's callback, beside those already named
        for environ, start in [({}, "ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record"),
                               ({"ANSIBLE_CALLBACKS_ENABLED": "timer"},
                                "ANSIBLE_CALLBACKS_ENABLED=timer,velkaran.offswitch.record")]:
            self.assertEqual(ansible_core.Commands(["/usr/bin/ansible-playbook", "-l", "a b"],
                                                   environ, self.CLI).with_record(),
                             f"{start} ansible-playbook -l 'a b'")
        self.assertEqual(ansible_core.Commands(["ansible-playbook"], {}, self.CLI).status(
            "/r.json", "/r.retry"),
            "ansible-playbook -i inv -i 'more inv' velkaran.offswitch.status --limit agents "
            "-e offswitch_report=/r.json -e offswitch_retry=/r.retry")


if __name__ == "__main__":
    unittest.main()
