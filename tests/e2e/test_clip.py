"""`tarnquill clip` against Debian's adb server and the phone emulator."""

import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from testing.fixtures.adb import *  # noqa: E402,F401,F403


class Clip:
    def __init__(self, tarnquill_bin, home, adb_server, artifacts, *args):
        env = dict(home.env, ADB_SERVER_SOCKET=adb_server.socket_spec, NO_COLOR="1", **artifacts.env)
        env.pop("WAYLAND_DISPLAY", None)
        self.lines = []
        self.proc = subprocess.Popen([tarnquill_bin, "clip", *args], env=env, cwd=home.path, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = threading.Thread(target=self._read, daemon=True)
        self._out.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.lines:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"no line {text!r}; have {self.lines}; stderr {self.proc.stderr.read() if self.proc.poll() is not None else ''}")

    def finish(self, timeout=30):
        status = self.proc.wait(timeout)
        self._out.join(5)
        return status, self.proc.stderr.read()


def forwards(adb_server):
    return adb_server.query("host:list-forward").splitlines()


def test_clip_runs_until_ctrl_c_and_leaves_no_forward(tarnquill_bin, home, adb_server, phone, artifacts):
    clip = Clip(tarnquill_bin, home, adb_server, artifacts, phone.adb_serial())
    clip.wait_for_line("clipboard sync with Pixel 7 running, Ctrl+C to stop")
    assert clip.lines[0] == f"bootstrapping {phone.adb_serial()}\u2026"
    assert len(forwards(adb_server)) == 5
    clip.proc.send_signal(signal.SIGINT)
    status, _ = clip.finish()
    assert status == 0
    assert forwards(adb_server) == []


def test_clip_ends_with_the_reason_when_the_server_on_the_phone_goes(tarnquill_bin, home, adb_server, phone,
                                                                      artifacts):
    clip = Clip(tarnquill_bin, home, adb_server, artifacts, phone.adb_serial())
    clip.wait_for_line("clipboard sync with Pixel 7 running, Ctrl+C to stop")
    phone.server_exit()
    status, stderr = clip.finish()
    assert status == 1
    assert stderr in ("Error: server on the phone exited\n", "Error: connection to server closed\n")
    assert forwards(adb_server) == []


def test_clip_interrupted_during_the_bootstrap_leaves_no_forward(tarnquill_bin, home, adb_server, make_phone,
                                                                  artifacts):
    phone = make_phone()
    phone.faults.install_delay = 20
    clip = Clip(tarnquill_bin, home, adb_server, artifacts, phone.adb_serial())
    phone.journal.wait_for("shell", line="pm install -r -g /data/local/tmp/tarnquill/companion.apk")
    assert len(forwards(adb_server)) == 1
    clip.proc.send_signal(signal.SIGINT)
    status, _ = clip.finish()
    assert status == 0
    assert forwards(adb_server) == []


def test_clip_without_a_serial_and_no_known_phone(tarnquill_bin, home, adb_server, artifacts):
    clip = Clip(tarnquill_bin, home, adb_server, artifacts)
    status, stderr = clip.finish()
    assert status == 1
    assert stderr == "Error: no known devices; connect or pair one first (tarnquill connect / pair)\n"
