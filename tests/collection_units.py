#!/usr/bin/env python3
"""Runs the collection's unit tests as ansible-test runs a collection's: under the Python that
runs ansible-core, with ansible-core's collection loader finding the collection in the checkout,
so that a test may build ansible-core's own objects and load the collection's plugins.

  collection_units.py [NAME ...]     (the test modules' names, test_*.py, default all)
"""
import glob
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNITS = os.path.join(TOP, "ansible_collections", "velkaran", "offswitch", "tests", "unit")

# Before ansible-core is imported: its configuration reads the path once.
os.environ["ANSIBLE_COLLECTIONS_PATH"] = TOP
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != TOP]
from ansible.plugins import loader  # noqa: E402 (2.14 sets the collection loader up on import)

if hasattr(loader, "init_plugin_loader"):  # 2.15 and later
    loader.init_plugin_loader()


def main():
    names = sys.argv[1:]
    modules = []
    for path in sorted(glob.glob(os.path.join(UNITS, "**", "test_*.py"), recursive=True)):
        if names and os.path.basename(path) not in names:
            continue
        relative = os.path.relpath(path, TOP)[:-len(".py")]
        modules.append(relative.replace(os.sep, "."))
    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() and result.testsRun else 1)


if __name__ == "__main__":
    main()
