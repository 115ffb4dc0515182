"""Fixtures for running the built tarnquill: the binary and a private home per test, and the
phone emulator's fixtures (a private adb server and fake phones)."""
import os
import pathlib
import subprocess
import sys
from dataclasses import dataclass

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))

from testing.fixtures.adb import *  # noqa: E402,F401,F403

# Variables of the caller's environment that would change what the program does.
_CLEARED = (
    "XDG_CONFIG_HOME", "ADB_SERVER_SOCKET", "TARNQUILL_LOG", "NO_COLOR", "TARNQUILL_SERVER_JAR",
    "TARNQUILL_COMPANION_APK", "LC_ALL", "LC_MESSAGES", "LANG",
)


@pytest.fixture(scope="session")
def tarnquill_bin():
    path = os.environ.get("TARNQUILL_BIN")
    if not path:
        pytest.fail("TARNQUILL_BIN is not set; run the suite through scripts/test")
    return path


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("TQ_BUILD_DIR")
    if not path:
        pytest.fail("TQ_BUILD_DIR is not set; run the suite through scripts/test")
    return pathlib.Path(path)


@dataclass
class Home:
    path: pathlib.Path  # HOME
    env: dict           # the environment the program runs with

    @property
    def config_dir(self):
        return self.path / ".config"


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    env["HOME"] = str(path)
    env["XDG_CONFIG_HOME"] = str(path / ".config")
    return Home(path, env)


@pytest.fixture
def run(tarnquill_bin, home):
    """Runs tarnquill with the test's home; `env` entries set (or, when None, remove) variables."""
    def run(*args, env=None, cwd=None):
        full = dict(home.env)
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        return subprocess.run([tarnquill_bin, *args], env=full, cwd=cwd or home.path,
                              capture_output=True, text=True, timeout=60)
    return run
