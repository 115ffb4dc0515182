"""`tarnquill mirror`: asking a running daemon over a private session bus, and what it does before
preparing the phone itself."""

import subprocess
from pathlib import Path

import pytest

from testing.fixtures.sanitizers import lsan_options

ROOT = Path(__file__).resolve().parents[2]


def test_mirror_asks_the_running_daemon(tarnquill_bin, home, session_bus):
    env = dict(home.env, DBUS_SESSION_BUS_ADDRESS=session_bus, ADB_SERVER_SOCKET="tcp:127.0.0.1:1")
    daemon = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tarnquill" / "tests" / "fake_daemon.py")], env=env,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert daemon.stdout.readline().strip() == "ready"
        done = subprocess.run([tarnquill_bin, "mirror", "SER"], env=env, capture_output=True, text=True, timeout=30)
        assert (done.returncode, done.stdout) == (0, "asked the running daemon to open the window\n")
        assert daemon.stdout.readline().strip() == "mirror 'SER'"
    finally:
        daemon.terminate()
        daemon.wait(10)


@pytest.mark.parametrize("display", [
    {},
    {"DISPLAY": ":4711"},
    {"WAYLAND_DISPLAY": "tq-no-such-display"},
], ids=["none", "no-X-server", "no-compositor"])
def test_mirror_without_a_display_fails_before_touching_the_phone(run, session_bus, adb_server, phone, artifacts,
                                                                 display):
    env = dict(ADB_SERVER_SOCKET=adb_server.socket_spec, DBUS_SESSION_BUS_ADDRESS=session_bus, DISPLAY=None,
               WAYLAND_DISPLAY=None, GDK_BACKEND=None, LSAN_OPTIONS=lsan_options("print_suppressions=0"), **artifacts.env)
    done = run("mirror", phone.adb_serial(), env={**env, **display})
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "Error: cannot open the window: no graphical display (WAYLAND_DISPLAY/DISPLAY)\n")
    assert adb_server.adb("forward", "--list", check=True).stdout.split() == []
    assert phone.journal.opens() == []
