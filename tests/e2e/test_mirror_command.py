"""`tarnquill mirror`: asking a running daemon over a private session bus."""

import subprocess
from pathlib import Path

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
