"""`tarnquill mirror SERIAL` with no daemon: a fresh phone is prepared and its screen shown in the
standalone window under Xvfb, until the window is closed, a stop signal comes, or the phone goes."""

import fcntl
import math
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from Xlib import X, display as xdisplay, protocol

from testing.fixtures.sanitizers import lsan_options

SCREEN = (1920, 1080)
HEADER_ALLOWANCE = 46

# The emulator's picture (videotestsrc "smpte"): seven colour bars over the top two thirds, and
# below them a strip of the same width: blue, magenta, cyan and white between black ones.
WHITE, YELLOW, CYAN, GREEN, MAGENTA, RED, BLUE, BLACK = (
    (255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0))
BARS = [WHITE, YELLOW, CYAN, GREEN, MAGENTA, RED, BLUE]
STRIP = [BLUE, BLACK, MAGENTA, BLACK, CYAN, BLACK, WHITE]


STOP_SIGNALS = pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                                       ids=["SIGINT", "SIGTERM", "SIGHUP"])


@dataclass
class Rect:
    x: int
    y: int
    width: int
    height: int


def default_size(video, screen):
    """The window's size for a video (width, height) on a monitor: fitted into 85 % of it, never enlarged."""
    (w, h), (mw, mh) = video, screen
    avail_h = max(int(mh * 0.85) - HEADER_ALLOWANCE, 200)
    avail_w = max(int(mw * 0.85), 200)
    scale = min(avail_h / h, avail_w / w, 1.0)
    return math.floor(w * scale + 0.5), math.floor(h * scale + 0.5) + HEADER_ALLOWANCE


def near(colour, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class Screenshot:
    def __init__(self, path: Path, env):
        subprocess.run(["import", "-window", "root", str(path)], env=env, check=True, timeout=30)
        self.rgb = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True, timeout=30,
                                  capture_output=True).stdout
        self.width, self.height = SCREEN

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def video_in(self, win: Rect, aspect: float):
        """Where the window shows the video, found by its bars; None before it shows them. The white bar
        is hard to tell from the window's background: the yellow one marks the left."""
        y = win.y + win.height // 2
        xs = range(win.x, win.x + win.width)
        yellow = next((x for x in xs if near(self.at(x, y), YELLOW)), None)
        end = next((x + 1 for x in reversed(xs) if near(self.at(x, y), BLUE)), None)
        if yellow is None or end is None or end <= yellow:
            return None
        width = round((end - yellow) * 7 / 6)
        left = end - width
        green = int(left + width * 3.5 / 7)
        top = next((v for v in range(win.y, y) if near(self.at(green, v), GREEN)), None)
        if top is None:
            return None
        return Rect(left, top, width, round(width / aspect))

    def colour_at(self, video: Rect, nx, ny):
        return self.at(int(video.x + nx * video.width), int(video.y + ny * video.height))


class Xserver:
    """Xvfb on a free display, with the environment GTK needs to draw on it without GL."""

    def __init__(self):
        # One start at a time across parallel test processes: two servers choosing a display at the same
        # moment can take each other's socket.
        with open("/tmp/tarnquill-tests-xvfb.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # -noreset: without it the server resets whenever its last client leaves, dropping a
            # client still in its connection set-up (a program starting while xdotool polls).
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                          f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
                                         stdout=subprocess.PIPE, text=True)
            self.display = ":" + self.proc.stdout.readline().strip()
            self._wait_until_it_answers()
        # GDK_DEBUG keeps GDK from probing GL at all: the probe loads Mesa's software driver, which on some
        # processors loses an allocation when it is unloaded again, a leak no suppression can match.
        self.env = {"DISPLAY": self.display, "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo", "GDK_DEBUG": "gl-disable",
                    "GTK_A11Y": "none"}

    def _wait_until_it_answers(self, timeout=30):
        """The display number comes before the server serves its first client: one full
        connection shows it does, so the program under test never meets a server still starting."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                xdisplay.Display(self.display).close()
                return
            except Exception:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)

    def visible_windows(self, title):
        # xdotool's pattern does not take the em dash of the title: match on the name's start.
        found = self.xdotool("search", "--onlyvisible", "--name", f"^{title.split()[0]}").stdout.split()
        return [w for w in found if self.xdotool("getwindowname", w).stdout == title + "\n"]

    def geometry(self, window) -> Rect:
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window)
                      .stdout.splitlines() if "=" in line)
        return Rect(int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))

    def close(self, window):
        """What a window manager does on a click on its close button. The round trip at the end makes
        sure the server has the request before this connection closes, which may drop it otherwise."""
        conn = xdisplay.Display(self.display)
        try:
            target = conn.create_resource_object("window", int(window))
            protocols = conn.intern_atom("WM_PROTOCOLS")
            delete = conn.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            target.send_event(event, event_mask=X.NoEventMask)
            conn.sync()
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def xserver():
    server = Xserver()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def artefacts(build_dir, request):
    """Where this test keeps its screenshots. No brackets in the names: ImageMagick reads them as a frame
    selection, as in a parametrized test's name."""
    folder = build_dir / "e2e-artefacts"
    folder.mkdir(parents=True, exist_ok=True)
    test = request.node.name.replace("[", "-").replace("]", "")
    return lambda name: folder / f"{test}-{name}.png"


def until(condition, what, timeout=30, command=None):
    """Polls `condition` until it gives a true value, which is returned; gives up early when `command` ends.
    `what` may be a function giving the text, to show the last state seen."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        ended = command is not None and not command.running()
        if ended or time.monotonic() > deadline:
            output = f"; output {command.lines}, errors {command.stderr!r}" if command else ""
            what = what() if callable(what) else what
            raise AssertionError(f"gave up waiting for {what}{' (the command ended)' if ended else ''}{output}")
        time.sleep(0.05)


def forwards(adb_server):
    return [line for line in adb_server.adb("forward", "--list", check=True).stdout.decode().splitlines() if line]


class MirrorRun:
    """`tarnquill mirror SERIAL` on a private session bus and X server, and the window it opens."""

    def __init__(self, spawn, adb_server, artifacts, session_bus, xserver, phone):
        self.phone, self.xserver, self.adb_server = phone, xserver, adb_server
        self.title = f"TarnQuill \u2014 {phone.state.model}"
        self.command = spawn("mirror", phone.adb_serial(), env=dict(
            ADB_SERVER_SOCKET=adb_server.socket_spec, DBUS_SESSION_BUS_ADDRESS=session_bus, NO_COLOR="1",
            WAYLAND_DISPLAY=None, LSAN_OPTIONS=lsan_options("print_suppressions=0"), **artifacts.env, **xserver.env))

    def window(self):
        """The one visible mirror window, once it is shown."""
        shown = until(lambda: self.xserver.visible_windows(self.title), "the mirror window", command=self.command)
        assert len(shown) == 1
        return shown[0]

    def finish(self):
        status, stderr = self.command.finish()
        assert self.xserver.visible_windows(self.title) == []
        assert forwards(self.adb_server) == []
        return status, stderr


@pytest.fixture
def mirror_of(spawn, home, adb_server, artifacts, session_bus, xserver):
    # The window controls of a stock desktop, a close button only, so the header bar is not the
    # widest part of the window.
    gtk = home.config_dir / "gtk-4.0"
    gtk.mkdir(parents=True)
    (gtk / "settings.ini").write_text("[Settings]\ngtk-decoration-layout=menu:close\n")
    return lambda phone: MirrorRun(spawn, adb_server, artifacts, session_bus, xserver, phone)


def test_mirror_shows_a_fresh_phone_takes_a_click_and_closes_cleanly(mirror_of, make_phone, xserver, artefacts):
    phone = make_phone()
    run = mirror_of(phone)
    window = run.window()
    assert run.command.lines[0] == f"bootstrapping {phone.adb_serial()}\u2026\n"
    # The video request is the default settings' one, and the window is sized for what came.
    request = phone.journal.wait_for("stream_request", socket="tarnquill-video")[0]
    assert (request["max_size"], request["bit_rate"], request["max_fps"]) == (1920, 8000000, 60)
    started = phone.journal.wait_for("video", event="start")[0]
    stream = (started["width"], started["height"])
    assert stream == (864, 1920)
    size = default_size(stream, SCREEN)
    seen = []
    win = until(lambda: (lambda g: seen.append(g) or (g if (g.width, g.height) == size else None))(
        xserver.geometry(window)), lambda: f"a window of {size}, last seen {seen[-1]}")

    def picture():
        shot = Screenshot(artefacts("window"), xserver.env)
        video = shot.video_in(win, stream[0] / stream[1])
        if video and all(near(shot.colour_at(video, (i + 0.5) / 7, 0.3), c) for i, c in enumerate(BARS)):
            return shot, video
        return None

    shot, video = until(picture, "the phone's picture in the window")
    # Right below the header bar, filling the rest of the window.
    assert abs(video.y - (win.y + HEADER_ALLOWANCE)) <= 2
    assert abs(video.x - win.x) <= 2
    assert video.width >= win.width - 2
    assert win.y + win.height - 2 <= video.y + video.height <= win.y + win.height
    for i, colour in enumerate(STRIP):
        assert near(shot.colour_at(video, (i + 0.5) / 7, 0.7), colour), (i, shot.colour_at(video, (i + 0.5) / 7, 0.7))

    assert phone.journal.inputs() == []
    xserver.xdotool("mousemove", str(int(video.x + 0.3 * video.width)), str(int(video.y + 0.6 * video.height)),
                    "click", "1")
    touches = [r["message"] for r in phone.journal.wait_for("frame", direction="in", type="Touch", count=2)]
    assert [t["action"] for t in touches] == [0, 2]
    for touch in touches:
        assert touch["x"] == pytest.approx(0.3, abs=0.02)
        assert touch["y"] == pytest.approx(0.6, abs=0.02)

    assert forwards(run.adb_server) != []
    xserver.close(window)
    status, stderr = run.finish()
    assert (status, stderr) == (0, "")


@STOP_SIGNALS
def test_a_stop_signal_closes_the_window_and_the_session(mirror_of, make_phone, sig):
    run = mirror_of(make_phone())
    run.window()
    run.command.proc.send_signal(sig)
    assert run.finish() == (0, "")


@STOP_SIGNALS
def test_a_stop_signal_during_the_bootstrap_leaves_no_forward(mirror_of, make_phone, sig):
    phone = make_phone()
    phone.faults.install_delay = 20
    run = mirror_of(phone)
    phone.journal.wait_for("shell", line="pm install -r -g /data/local/tmp/tarnquill/companion.apk")
    assert len(forwards(run.adb_server)) == 1
    run.command.proc.send_signal(sig)
    assert run.finish() == (0, "")


def test_the_phone_server_exiting_closes_the_window_with_the_video_error(mirror_of, make_phone):
    phone = make_phone()
    run = mirror_of(phone)
    run.window()
    phone.server_exit()
    status, stderr = run.finish()
    assert (status, stderr) == (1, "Error: video stream closed by the phone\n")
    warned = [line for line in run.command.lines if "WARN mirror::window: video stopped: " in line]
    assert len(warned) == 1 and warned[0].endswith(": video stopped: video stream closed by the phone\n")
