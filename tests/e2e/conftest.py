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
from testing.fixtures.processes import Background, with_changes  # noqa: E402
from testing.fixtures.sanitizers import with_lsan  # noqa: E402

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
    env = with_lsan({k: v for k, v in os.environ.items() if k not in _CLEARED})
    env["HOME"] = str(path)
    env["XDG_CONFIG_HOME"] = str(path / ".config")
    return Home(path, env)


@pytest.fixture
def run(tarnquill_bin, home):
    """Runs tarnquill with the test's home; `env` entries set (or, when None, remove) variables."""
    def run(*args, env=None, cwd=None):
        full = with_changes(home.env, env)
        return subprocess.run([tarnquill_bin, *args], env=full, cwd=cwd or home.path,
                              capture_output=True, text=True, timeout=60)
    return run


@pytest.fixture
def spawn(tarnquill_bin, home):
    """Starts tarnquill in the background with the test's home, `env` as for `run`; killed at the end of
    the test when still running."""
    started = []

    def spawn(*args, env=None):
        started.append(Background([tarnquill_bin, *args], with_changes(home.env, env), home.path))
        return started[-1]

    yield spawn
    for command in started:
        command.kill()


@pytest.fixture
def session_bus():
    """A private session bus; its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                            text=True)
    address = proc.stdout.readline().strip()
    try:
        yield address
    finally:
        proc.terminate()
        proc.wait(10)
