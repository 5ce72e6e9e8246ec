import os
import subprocess
import sys
import textwrap

import pytest

BUNDLE = os.environ["YARVEL_BUNDLE_DIR"]
APP_PACKAGES = os.path.join(BUNDLE, "app_packages")
TESTDATA = os.environ["YARVEL_TESTDATA_DIR"]
TEST_MODULES = os.environ.get("YARVEL_TEST_MODULES", "")
if TEST_MODULES:
    sys.path.append(TEST_MODULES)


def run_python(code, env=None, path=(APP_PACKAGES, TEST_MODULES)):
    """Runs code in a fresh interpreter (state such as sys.stdout or IS_MAC is per process)."""
    environment = {k: v for k, v in os.environ.items() if k != "YARVEL_COPIES_MAC"}
    environment["PYTHONPATH"] = os.pathsep.join(p for p in path if p)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def python():
    return run_python
