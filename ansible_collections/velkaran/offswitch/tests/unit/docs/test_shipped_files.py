# Copyright: Velkaran developers
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the collection ships beside its code, as AWX, ansible-builder and Galaxy read it: the
example AWX project, the execution environment's files, the licence and the README's lists."""

import glob
import os
import re
import unittest

import yaml

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir,
                                          os.pardir))
PROJECT = os.path.join(COLLECTION, "docs", "awx", "project")
# How AWX tells a playbook among a project's files (awx/main/utils/ansible.py): a line that
# matches; before AWX 21.2, without the ansible.builtin. spelling.
AWX_PLAYBOOK = [re.compile(r"^\s*?-?\s*?(?:hosts|include|import_playbook):\s*?.*?$"),
                re.compile(r"^\s*?-?\s*?(?:hosts|(ansible\.builtin\.)?include|"
                           r"(ansible\.builtin\.)?import_playbook):\s*?.*?$")]
# ansible-builder 3.x's definition (its documented sections) and the collection-level file's.
EE_SECTIONS = {"additional_build_files", "additional_build_steps", "build_arg_defaults",
               "dependencies", "images", "options", "version"}
EE_DEPENDENCIES = {"ansible_core", "ansible_runner", "galaxy", "python", "python_interpreter",
                   "system", "exclude"}


def load(*path):
    with open(os.path.join(*path), encoding="utf-8") as f:
        return yaml.safe_load(f)


class AwxProject(unittest.TestCase):
    def test_every_playbook_is_one_that_awx_offers(self):
        playbooks = glob.glob(os.path.join(PROJECT, "*.yml"))
        self.assertEqual(sorted(map(os.path.basename, playbooks)),
                         ["execution-environment.yml", "status.yml", "switch_off.yml"])
        for path in playbooks:
            if path.endswith("execution-environment.yml"):
                continue
            with open(path, encoding="utf-8") as f:
                lines = f.readlines()
            for rule in AWX_PLAYBOOK:
                with self.subTest(os.path.basename(path), rule=rule.pattern):
                    self.assertTrue(any(rule.match(line) for line in lines))

    def test_the_requirements_name_this_releases_tarball(self):
        version = load(COLLECTION, "galaxy.yml")["version"]
        wanted = load(PROJECT, "collections", "requirements.yml")["collections"]
        self.assertEqual([(os.path.basename(c["name"]), c["type"]) for c in wanted],
                         [(f"velkaran-offswitch-{version}.tar.gz", "url")])

    def test_the_execution_environments(self):
        project = load(PROJECT, "execution-environment.yml")
        self.assertEqual(project["version"], 3)
        self.assertLessEqual(set(project), EE_SECTIONS)
        self.assertLessEqual(set(project["dependencies"]), EE_DEPENDENCIES)
        self.assertTrue(project["images"]["base_image"]["name"])
        for name in ("ansible_core", "ansible_runner"):
            self.assertIn("package_pip", project["dependencies"][name])
        self.assertIn("<2.23", project["dependencies"]["ansible_core"]["package_pip"])
        collection = load(COLLECTION, "meta", "execution-environment.yml")
        self.assertEqual(set(collection), {"version", "dependencies"})
        self.assertEqual(set(collection["dependencies"]), {"python", "system"})
        with open(os.path.join(COLLECTION, collection["dependencies"]["system"])) as f:
            system = [line.split()[0] for line in f if line.strip() and line[0] != "#"]
        self.assertEqual(system, ["openssh-client", "openssh-clients"])
        with open(os.path.join(COLLECTION, collection["dependencies"]["python"])) as f:
            self.assertEqual([line for line in f if line.strip() and line[0] != "#"], [])


class Licence(unittest.TestCase):
    def test_the_text_and_the_metadata_agree(self):
        with open(os.path.join(COLLECTION, "COPYING"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007",
                      text)
        self.assertEqual(load(COLLECTION, "galaxy.yml")["license"], ["GPL-3.0-or-later"])

    def test_the_readme_lists_what_is_included(self):
        with open(os.path.join(COLLECTION, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        included = readme.split("## Included content")[1].split("\n## ")[0]
        found = {os.path.splitext(os.path.basename(p))[0]
                 for kind in ("action", "callback", "modules")
                 for p in glob.glob(os.path.join(COLLECTION, "plugins", kind, "*.py"))}
        found |= {os.path.splitext(os.path.basename(p))[0]
                  for p in glob.glob(os.path.join(COLLECTION, "playbooks", "*.yml"))}
        for name in found:
            self.assertIn(f"velkaran.offswitch.{name}", included)
        self.assertIn("## Licensing", readme)


if __name__ == "__main__":
    unittest.main()
