"""`tarnquill clip` against Debian's adb server and the phone emulator."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from testing.fixtures.adb import *  # noqa: E402,F401,F403


@pytest.fixture
def start_clip(spawn, adb_server, artifacts):
    """Starts `tarnquill clip ARGS` with no Wayland display."""
    return lambda *args: spawn("clip", *args, env=dict(ADB_SERVER_SOCKET=adb_server.socket_spec, NO_COLOR="1",
                                                       WAYLAND_DISPLAY=None, **artifacts.env))


def forwards(adb_server):
    return adb_server.query("host:list-forward").splitlines()


STOP_SIGNALS = pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                                       ids=["SIGINT", "SIGTERM", "SIGHUP"])


@STOP_SIGNALS
def test_clip_runs_until_stopped_and_leaves_no_forward(start_clip, adb_server, phone, sig):
    clip = start_clip(phone.adb_serial())
    clip.wait_for_line("clipboard sync with Pixel 7 running, Ctrl+C to stop")
    assert clip.lines[0] == f"bootstrapping {phone.adb_serial()}\u2026\n"
    assert len(forwards(adb_server)) == 5
    clip.proc.send_signal(sig)
    status, stderr = clip.finish()
    assert status == 0, stderr
    assert forwards(adb_server) == []


def test_clip_ends_with_the_reason_when_the_server_on_the_phone_goes(start_clip, adb_server, phone):
    clip = start_clip(phone.adb_serial())
    clip.wait_for_line("clipboard sync with Pixel 7 running, Ctrl+C to stop")
    phone.server_exit()
    status, stderr = clip.finish()
    assert status == 1
    assert stderr in ("Error: server on the phone exited\n", "Error: connection to server closed\n")
    assert forwards(adb_server) == []


@STOP_SIGNALS
def test_clip_stopped_during_the_bootstrap_leaves_no_forward(start_clip, adb_server, make_phone, sig):
    phone = make_phone()
    phone.faults.install_delay = 20
    clip = start_clip(phone.adb_serial())
    phone.journal.wait_for("shell", line="pm install -r -g /data/local/tmp/tarnquill/companion.apk")
    assert len(forwards(adb_server)) == 1
    clip.proc.send_signal(sig)
    status, stderr = clip.finish()
    assert status == 0, stderr
    assert forwards(adb_server) == []


# Retitles the terminal and clears it when printed raw.
HOSTILE = "\x1b]2;pwned\x07\x1b[2J"


def test_clip_escapes_the_model_the_phone_reports(start_clip, make_phone):
    phone = make_phone(model=HOSTILE)
    clip = start_clip(phone.adb_serial())
    clip.wait_for_line("clipboard sync with \\x1b]2;pwned\\x07\\x1b[2J running, Ctrl+C to stop")
    clip.proc.send_signal(signal.SIGINT)
    status, stderr = clip.finish()
    assert status == 0, stderr
    assert not any("\x1b" in line or "\x07" in line for line in clip.lines), clip.lines


def test_clip_escapes_a_remembered_serial_it_bootstraps(start_clip, home):
    (home.config_dir / "tarnquill").mkdir(parents=True)
    (home.config_dir / "tarnquill" / "config.toml").write_text('[devices."\\u001b]2;pwned\\u0007"]\n')
    clip = start_clip()
    status, stderr = clip.finish()
    assert status == 1, stderr
    assert clip.lines[0] == "bootstrapping \\x1b]2;pwned\\x07\u2026\n"


def test_clip_whose_reader_goes_away_closes_its_session(tarnquill_bin, home, adb_server, make_phone, artifacts):
    """`TARNQUILL_LOG=off tarnquill clip | head -1`: the running line finds no reader."""
    phone = make_phone()
    # The bootstrap waits at the install until the reader is gone, so the running line finds none.
    phone.faults.install_held = True
    env = dict(home.env, ADB_SERVER_SOCKET=adb_server.socket_spec, TARNQUILL_LOG="off", **artifacts.env)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([tarnquill_bin, "clip", phone.adb_serial()], env=env, cwd=home.path, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == f"bootstrapping {phone.adb_serial()}\u2026\n"
        proc.stdout.close()
        phone.faults.install_held = False
        assert proc.wait(30) == 0
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert forwards(adb_server) == []


def adb_server_pid(server):
    """The process of the adb server that listens on `server`'s port."""
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"fork-server" in argv and f"tcp:{server.port}".encode() in argv:
            return int(entry.name)
    raise AssertionError(f"no adb server on port {server.port}")


@pytest.fixture
def frozen_adb(spawn, own_adb_server, make_phone, artifacts):
    """clip running on an adb server of its own, which is then stopped with SIGSTOP; resumed at the end."""
    phone = make_phone(server=own_adb_server)
    clip = spawn("clip", phone.adb_serial(), env=dict(ADB_SERVER_SOCKET=own_adb_server.socket_spec, NO_COLOR="1",
                                                      WAYLAND_DISPLAY=None, **artifacts.env))
    clip.wait_for_line("clipboard sync with Pixel 7 running, Ctrl+C to stop")
    pid = adb_server_pid(own_adb_server)
    os.kill(pid, signal.SIGSTOP)
    try:
        yield clip
    finally:
        clip.kill()
        os.kill(pid, signal.SIGCONT)


def test_clip_stopped_while_the_adb_server_hangs_gives_up_on_the_forwards(frozen_adb):
    frozen_adb.proc.send_signal(signal.SIGINT)
    # Each removal waits 5 s at most, and the five wait together.
    status, stderr = frozen_adb.finish(timeout=20)
    assert (status, stderr) == (0, "")


def test_a_second_stop_request_ends_a_hanging_close_at_once(frozen_adb):
    frozen_adb.proc.send_signal(signal.SIGINT)
    # Spaced out, so that no two of them merge into one delivery.
    for _ in range(100):
        if not frozen_adb.running():
            break
        frozen_adb.proc.send_signal(signal.SIGINT)
        try:
            frozen_adb.proc.wait(0.1)
        except subprocess.TimeoutExpired:
            pass
    assert frozen_adb.finish() == (128 + signal.SIGINT, "")


def test_clip_without_a_serial_and_no_known_phone(start_clip):
    clip = start_clip()
    status, stderr = clip.finish()
    assert status == 1
    assert stderr == "Error: no known devices; connect or pair one first (tarnquill connect / pair)\n"


@pytest.fixture
def wayland():
    """A headless sway with the data-control protocol, run as an unprivileged user (sway refuses root)."""
    # Outside pytest's own temporary tree, which that user cannot enter.
    top = Path(tempfile.mkdtemp(prefix="tq-sway-"))
    top.chmod(0o755)
    runtime = top / "runtime"
    runtime.mkdir()
    config = top / "config"
    config.write_text("")
    config.chmod(0o644)
    user = 65534
    os.chown(runtime, user, user)
    runtime.chmod(0o700)
    proc = subprocess.Popen(
        ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "env", "-i",
         f"XDG_RUNTIME_DIR={runtime}", f"HOME={runtime}", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
         "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c", str(config)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        sockets = []
        while not sockets and time.monotonic() < deadline:
            sockets = [p.name for p in runtime.glob("wayland-*") if not p.name.endswith(".lock")]
            time.sleep(0.05)
        if not sockets:
            pytest.fail("sway did not open a Wayland socket")
        yield {"XDG_RUNTIME_DIR": str(runtime), "WAYLAND_DISPLAY": sockets[0]}
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(top, ignore_errors=True)


def wl(env, *args, input=None):
    # wl-copy leaves a process behind that serves the text; it must not hold our pipes.
    out = subprocess.PIPE if args[0] == "wl-paste" else subprocess.DEVNULL
    return subprocess.run(list(args), env={**os.environ, **env}, input=input, stdout=out, stderr=subprocess.DEVNULL,
                          text=True, timeout=10)


def test_clip_shares_the_wayland_clipboard_both_ways(tarnquill_bin, home, adb_server, phone, artifacts, wayland,
                                                      tmp_path):
    env = dict(home.env, ADB_SERVER_SOCKET=adb_server.socket_spec, NO_COLOR="1", **artifacts.env, **wayland)
    errors = open(tmp_path / "stderr", "w+")
    proc = subprocess.Popen([tarnquill_bin, "clip", phone.adb_serial()], env=env, cwd=home.path, text=True,
                            stdout=subprocess.DEVNULL, stderr=errors)
    try:
        assert wl(wayland, "wl-copy", input="from the desktop").returncode == 0
        phone.journal.wait_for("clipboard", source="computer", text="from the desktop", timeout=20)
        phone.set_clipboard("from the phone")
        deadline = time.monotonic() + 10
        while wl(wayland, "wl-paste", "--no-newline").stdout != "from the phone":
            assert time.monotonic() < deadline, "the phone's text never reached the desktop clipboard"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(30)
        errors.seek(0)
        assert status == 0, errors.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert forwards(adb_server) == []
