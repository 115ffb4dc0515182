"""`scripts/demo` under Xvfb: the emulator's picture in the mirror window, and every process it started
gone once it is stopped, whichever way that comes."""

import os
import re
import signal
import socket
from pathlib import Path

import pytest

from testing.fixtures.processes import Background, with_changes
from testing.fixtures.sanitizers import lsan_options
from test_mirror_window import BARS, Screenshot, artefacts, near, until, xserver  # noqa: F401

ROOT = Path(__file__).resolve().parents[2]
TITLE = "TarnQuill \u2014 Pixel 7"


def process_table():
    """pid -> (parent pid, state, command line) of every process."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry.name)] = (int(fields[1]), fields[0], cmdline)
    return table


def descendants(root, table):
    found, todo = set(), [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, _, _) in table.items():
            if ppid == parent and pid not in found:
                found.add(pid)
                todo.append(pid)
    return found


def running(pids):
    """The ones of `pids` still running (a zombie has ended)."""
    table = process_table()
    return {pid: table[pid][2] for pid in pids if pid in table and table[pid][1] != "Z"}


class Demo:
    """scripts/demo in a process group of its own, as a terminal starts it."""

    def __init__(self, home, session_bus, xserver, tmp):
        self.xserver, self.tmp = xserver, tmp
        env = with_changes(home.env, dict(
            DBUS_SESSION_BUS_ADDRESS=session_bus, WAYLAND_DISPLAY=None, NO_COLOR="1", TMPDIR=str(tmp),
            LSAN_OPTIONS=lsan_options("print_suppressions=0"), **xserver.env))
        # Default signal handling, as a terminal gives it: a shell that starts with Ctrl+C ignored (a
        # test run started in the background) cannot trap it.
        self.command = Background(["env", "--default-signal=INT,QUIT,HUP", str(ROOT / "scripts" / "demo")], env,
                                  home.path, new_session=True)

    def window(self):
        """The window, waited for in the demo's own steps, each with its own limit: the emulator
        attached, the program's first frame, then the window."""
        until(lambda: "demo: phone emulator attached as" in self.command.stderr, "the phone emulator",
              command=self.command)
        until(lambda: any("first video frame" in line for line in self.command.lines), "the first video frame",
              command=self.command)
        shown = until(lambda: self.xserver.visible_windows(TITLE), "the mirror window", command=self.command)
        assert len(shown) == 1
        return shown[0]

    def adb_port(self):
        said = re.search(r"^demo: adb server at tcp:127\.0\.0\.1:(\d+)$", self.command.stderr, re.M)
        assert said, self.command.stderr
        return int(said.group(1))

    def started(self, port):
        """Every process the demo runs: its descendants and the adb server, which detaches itself."""
        table = process_table()
        adb = {pid for pid, (_, _, cmd) in table.items() if cmd.startswith("adb ") and f"tcp:{port} " in cmd}
        return descendants(self.command.proc.pid, table) | adb


def stop_with_ctrl_c(demo, window):
    os.killpg(demo.command.proc.pid, signal.SIGINT)


def stop_with_sigint(demo, window):
    demo.command.proc.send_signal(signal.SIGINT)


def stop_by_closing_the_window(demo, window):
    demo.xserver.close(window)


@pytest.fixture
def demo(home, session_bus, xserver, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    # Settings the program cannot read: the demo must not get to them.
    (home.config_dir / "tarnquill" / "config.toml").mkdir(parents=True)
    run = Demo(home, session_bus, xserver, tmp)
    yield run
    # A test that failed half way still gets the demo's own clean-up, not a kill that would orphan its children.
    if run.command.running():
        run.command.proc.terminate()
        try:
            run.command.finish()
        finally:
            run.command.kill()


def where(pids):
    """What each of `pids` still running is doing: state, kernel wait channel, command line."""
    table = process_table()
    lines = []
    for pid in sorted(pids):
        if pid in table:
            try:
                wchan = Path(f"/proc/{pid}/wchan").read_text()
                masks = " ".join(line.replace("\t", "") for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                                 if line.startswith(("SigBlk", "SigIgn", "SigCgt")))
            except OSError:
                wchan, masks = "?", ""
            lines.append(f"{pid} parent {table[pid][0]} {table[pid][1]} {wchan} {masks}: {table[pid][2]}")
    return "\n".join(lines)


@pytest.mark.parametrize("stop", [stop_with_ctrl_c, stop_with_sigint, stop_by_closing_the_window],
                         ids=["ctrl-c", "sigint", "window-closed"])
def test_demo_mirrors_the_emulator_and_leaves_nothing_running(demo, xserver, artefacts, home, stop):
    window = demo.window()
    port = demo.adb_port()

    def picture():
        win = xserver.geometry(window)
        shot = Screenshot(artefacts("window"), xserver.env)
        video = shot.video_in(win, 864 / 1920)
        return video and all(near(shot.colour_at(video, (i + 0.5) / 7, 0.3), c) for i, c in enumerate(BARS))

    until(picture, "the emulator's picture in the window", command=demo.command)
    started = demo.started(port)
    commands = " ".join(cmd for cmd in running(started).values())
    for part in ("phone-emulator", "gst-launch-1.0", os.environ["TARNQUILL_BIN"], f"adb -L tcp:{port}"):
        assert part in commands

    stop(demo, window)
    try:
        status, stderr = demo.command.finish(timeout=90)
    except AssertionError as e:
        left = started | {demo.command.proc.pid} | descendants(demo.command.proc.pid, process_table())
        raise AssertionError(f"{e}\nstill running:\n{where(left)}") from None
    assert status == 0, stderr
    assert "did not stop" not in stderr
    assert running(started) == {}
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert list(demo.tmp.iterdir()) == []
    assert [p.name for p in (home.config_dir / "tarnquill").iterdir()] == ["config.toml"]
    assert xserver.visible_windows(TITLE) == []
