"""The daemon's settings window under Xvfb on a private session bus: opened by a second `tarnquill
daemon` and by the "settings" action, one window however often it is asked for; each click saved
to config.toml at once; every page in Russian and in English; the phones page with an offline
phone, one waiting for full mode and one reached over the link only; a firewall probe still waiting
when the daemon stops ends with it. Screenshots are kept as test artefacts."""
import hashlib
import os
import signal
import subprocess
import time
import tomllib
from pathlib import Path

import pytest

from testing.fixtures.processes import Background
from test_daemon import SETTINGS_TITLE, TOKEN, daemon, xserver  # noqa: F401
from test_mirror_window import Screenshot, artefacts, until  # noqa: F401

ENGLISH_TITLE = "TarnQuill \u2014 settings"
# The fonts the program carries, from Debian's packages.
FONTS = {p.name: p for p in map(Path, [
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf", "/usr/share/fonts/opentype/inter/Inter-Medium.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf", "/usr/share/fonts/truetype/manrope/Manrope-Medium.ttf",
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf",
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf"])}
PAGES = ["phones", "notifications", "video", "calls", "webcam", "diagnostics", "general"]


def sidebar_row(index):
    """Where the sidebar's row of the page at `index` is, inside the window."""
    return SIDEBAR_X, SIDEBAR_TOP + index * SIDEBAR_STEP


SIDEBAR_X, SIDEBAR_TOP, SIDEBAR_STEP = 100, 143, 56
# Inside a sidebar row, left of its text: where the row's background shows.
ROW_BACKGROUND_X = 22
# Controls in the Russian window (the fonts are the program's own, so the layout is fixed).
PHONE_FULL_MODE_SWITCH = (876, 235)
PHONE_FORGET = (857, 190)
NOTIFICATION_SWITCH = (876, 190)
VIDEO_1280, VIDEO_16_MBIT, VIDEO_30_FPS = (295, 218), (490, 329), (288, 440)
LANGUAGE_ENGLISH = (512, 218)
LINK_CARD_FIND, LINK_CARD_STOP, SECOND_CARD_FORGET = (529, 230), (629, 230), (857, 300)


class Window:
    def __init__(self, d, xserver, title):
        self.d, self.xserver, self.title = d, xserver, title

    def shown(self):
        return self.xserver.visible_windows(self.title)

    def wait(self):
        found = until(self.shown, f"the window {self.title!r}", command=self.d.command)
        assert len(found) == 1
        self.id = found[0]
        # Mapped is not drawn: under a loaded sanitizer build the first frame comes seconds later,
        # and clicks or screenshots before it are lost.
        until(lambda: painted(self.xserver), "the window's first frame", command=self.d.command)
        # The first page's row is drawn selected: the colour of a row whose page shows.
        self.selected = self.row_colour(0)
        return self.id

    def click(self, x, y):
        self.xserver.xdotool("mousemove", "--window", self.id, str(x), str(y), "click", "1")

    def row_colour(self, index):
        return pixel(self.xserver, ROW_BACKGROUND_X, SIDEBAR_TOP + index * SIDEBAR_STEP)

    def show_page(self, index):
        """Clicks the page's sidebar row and returns once the row is drawn selected: the frame that drew it
        laid the page out. A click on the page that comes before that frame goes where its controls are not
        yet, and is lost."""
        self.click(*sidebar_row(index))
        until(lambda: self.row_colour(index) == self.selected, f"the page at {index} shown", command=self.d.command)

    def settings(self):
        return tomllib.loads((self.d.settings / "config.toml").read_text())


def pixel(xserver, x, y):
    """The colour at (x, y) of the screen, which has the window at its corner, as ImageMagick writes it."""
    return subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "txt:-"], env=xserver.env,
                          capture_output=True, text=True, timeout=30).stdout


def painted(xserver):
    """Whether the window has drawn its page: its background is never pure black."""
    return "#000000" not in pixel(xserver, 480, 300)


def brand_icon_brightness(xserver):
    """The mean grey (0-255) of the application icon beside the name at the top of the sidebar."""
    mean = subprocess.run(["import", "-window", "root", "-crop", "22x22+30+72", "-colorspace", "Gray", "-format",
                           "%[fx:mean*255]", "info:"], env=xserver.env, capture_output=True, text=True, timeout=30)
    return float(mean.stdout)


def screenshot(xserver, path):
    subprocess.run(["import", "-window", "root", str(path)], env=xserver.env, check=True, timeout=30)


def cache_env(home):
    return {"XDG_CACHE_HOME": str(home.path / ".cache")}


def open_by_second_daemon(d, xserver, title):
    second = d.again("daemon")
    assert second.returncode == 0, second.stderr
    w = Window(d, xserver, title)
    w.wait()
    return w


@pytest.mark.parametrize("language,locale,title", [
    ("ru", None, SETTINGS_TITLE),
    ("en", None, ENGLISH_TITLE),
    ("auto", "ru_RU.UTF-8", SETTINGS_TITLE),
    ("auto", "en_GB.UTF-8", ENGLISH_TITLE),
], ids=["ru", "en", "auto-ru", "auto-en"])
def test_every_page_in_the_chosen_language(daemon, xserver, home, artefacts, language, locale, title):  # noqa: F811
    d = daemon(env={**cache_env(home), "LANG": locale}, extra=f'[ui]\nlanguage = "{language}"\n')
    w = open_by_second_daemon(d, xserver, title)
    # The sidebar shows the drawn icon, dark with a light outline, not GTK's light grey missing image.
    assert brand_icon_brightness(xserver) < 100
    pages = PAGES if locale is None else PAGES[:1]
    for index, page in enumerate(pages):
        w.show_page(index)
        screenshot(xserver, artefacts(page))
    # The tallest page scrolls inside the window rather than stretching it past the screen.
    size = xserver.geometry(w.id)
    assert (size.width, size.height) == (960, 720)


def test_each_click_is_saved_at_once_and_building_saves_nothing(daemon, xserver, home, artefacts):  # noqa: F811
    extra = '[notifications]\nmuted = ["org.example.chat"]\n\n[video]\nmax_size = 1600\n\n[ui]\nlanguage = "ru"\n'
    d = daemon(devices=["R5CT1"], env=cache_env(home), extra=extra)
    before = (d.settings / "config.toml").read_text()
    w = open_by_second_daemon(d, xserver, SETTINGS_TITLE)
    # Every page was built with its switches and choices set: nothing was written.
    assert (d.settings / "config.toml").read_text() == before

    def saved(check, what):
        until(lambda: check(w.settings()), what, timeout=10, command=d.command)

    # (page, click, the saved settings that click gives)
    steps = [
        (0, PHONE_FULL_MODE_SWITCH, lambda s: s["devices"]["R5CT1"].get("full_mode", True) is True,
         "full mode on"),
        (1, NOTIFICATION_SWITCH, lambda s: s.get("notifications", {}).get("muted", []) == [], "the app unmuted"),
        (2, VIDEO_1280, lambda s: s["video"]["max_size"] == 1280, "max_size 1280"),
        (2, VIDEO_16_MBIT, lambda s: s["video"]["bit_rate"] == 16000000, "bit_rate 16 Mbit/s"),
        (2, VIDEO_30_FPS, lambda s: s["video"]["max_fps"] == 30, "max_fps 30"),
        (6, LANGUAGE_ENGLISH, lambda s: s["ui"]["language"] == "en", "language en"),
    ]
    for page, (x, y), check, what in steps:
        w.show_page(page)
        w.click(x, y)
        saved(check, what)
    screenshot(xserver, artefacts("general-after-english"))
    # The other values of a section stay as they were.
    assert w.settings()["video"] == {"max_size": 1280, "bit_rate": 16000000, "max_fps": 30}

    # The language changed at once: the next window is built in English.
    xserver.close(w.id)
    until(lambda: not w.shown(), "the window closed", command=d.command)
    open_by_second_daemon(d, xserver, ENGLISH_TITLE)


def activate_settings(d):
    """The application action "settings", as the tray's menu item sends it."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "space.orvel.TarnQuill", "--object-path",
                        "/space/orvel/TarnQuill", "--method", "org.gtk.Actions.Activate", "settings", "[]", "{}"],
                       env={**d.home.env, **{k: v for k, v in d.env.items() if v is not None}}, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def test_one_window_however_often_it_is_asked_for_and_a_new_one_after_closing(daemon, xserver, home, artefacts,  # noqa: F811
                                                                               build_dir):
    d = daemon(env=cache_env(home), extra='[ui]\nlanguage = "ru"\n')
    w = Window(d, xserver, SETTINGS_TITLE)
    timings = []

    def open_timed():
        asked = time.monotonic()
        activate_settings(d)
        while not w.shown():
            assert d.command.running()
            assert time.monotonic() - asked < 60, "no settings window"
        timings.append(round((time.monotonic() - asked) * 1000))
        return w.wait()

    first = open_timed()

    activate_settings(d)
    assert d.again("daemon").returncode == 0
    activate_settings(d)
    # The last request has been handled once a later round trip to the daemon comes back.
    activate_settings(d)
    assert w.shown() == [first]

    xserver.close(first)
    until(lambda: not w.shown(), "the window closed", command=d.command)
    assert open_timed() != first
    screenshot(xserver, artefacts("reopened"))
    # Measured for the report only: shared machines make it no fit bound.
    (build_dir / "e2e-artefacts" / "settings-window-open-ms.txt").write_text(
        f"first window {timings[0]} ms, a later one {timings[1]} ms from the action to the window mapped\n")

    # The daemon wrote the stylesheet's fonts at its start, the size of the files it carries.
    fonts = home.path / ".cache" / "tarnquill" / "fonts"
    assert sorted(p.name for p in fonts.iterdir()) == sorted(FONTS)
    for name, debian in FONTS.items():
        assert (fonts / name).read_bytes() == debian.read_bytes(), name


TEAL, STEEL = (0x26, 0x96, 0x84), (0x2f, 0x34, 0x3e)
DOT_COLUMN = range(255, 276)


def dots(shot):
    """The status dots of the phone cards, top to bottom: True for a reachable phone."""
    found, last_y = [], -100
    for y in range(150, 700):
        colours = {shot.at(x, y) for x in DOT_COLUMN}
        on, off = TEAL in colours, STEEL in colours
        if (on or off) and y - last_y > 10:
            found.append(on)
        if on or off:
            last_y = y
    return found


@pytest.mark.parametrize("language,title", [("ru", SETTINGS_TITLE), ("en", ENGLISH_TITLE)], ids=["ru", "en"])
def test_phones_page_shows_offline_waiting_and_link_only_phones(daemon, xserver, home, artefacts, build_dir,  # noqa: F811
                                                                language, title):
    d = daemon(devices=["R5CT1", "R5CT2"], full_mode={"R5CT2": True}, env=cache_env(home),
               paired=[("phone-1", "Pixel 7", hashlib.sha256(TOKEN).hexdigest())],
               extra=f'[ui]\nlanguage = "{language}"\n')
    w = open_by_second_daemon(d, xserver, title)
    # Sorted by name: R5CT1 (full mode off: offline), R5CT2 (full mode on, never seen: its status line).
    until(lambda: dots(Screenshot(artefacts("two-phones"), xserver.env)) == [False, False], "two offline cards",
          command=d.command)

    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    client = Background([str(build_dir / "testing" / "tools" / "companion_client"), "hello", "--for", "0", "--id",
                         "phone-1", "--token", TOKEN.hex(), "--name", "Pixel 7", "--port", str(d.link_port), "--fp",
                         fingerprint, "--timeout", "60"], home.env, home.path)
    try:
        # The page's own refresh brings the link phone in, first by its name, with a lit dot.
        until(lambda: dots(Screenshot(artefacts("three-phones"), xserver.env)) == [True, False, False],
              "the link phone's card", command=d.command)
        if language != "ru":
            return
        # The buttons' places are those of the Russian texts.
        w.click(*LINK_CARD_FIND)
        until(lambda: any(line == "find-phone ring=1\n" for line in client.lines), "the ring on the phone",
              command=client)
        w.click(*LINK_CARD_STOP)
        until(lambda: any(line == "find-phone ring=0\n" for line in client.lines), "the ring stopped",
              command=client)

        # Forgetting the offline phone takes it out of the settings and, at the next refresh, off the page.
        w.click(*SECOND_CARD_FORGET)
        until(lambda: "R5CT1" not in w.settings().get("devices", {}), "R5CT1 forgotten", command=d.command)
        until(lambda: dots(Screenshot(artefacts("forgotten"), xserver.env)) == [True, False], "the card gone",
              command=d.command)
    finally:
        client.kill()


def probe_runs(pid):
    """Whether the process is a live part of the firewall-cmd stand-in (not gone, not a zombie, not
    a later process that got the same id)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z" and (b"firewall-cmd" in cmdline or b"3600" in cmdline)


@pytest.mark.parametrize("window", [False, True], ids=["probe-at-start", "diagnostics-page-probe"])
def test_a_firewall_probe_that_never_answers_ends_with_the_daemon(daemon, xserver, home, tmp_path,  # noqa: F811
                                                                   window):
    # A firewall-cmd that never answers, with a child of its own; both note their ids once running.
    pids = tmp_path / "firewall-cmd.pids"
    tool = tmp_path / "hung-bin" / "firewall-cmd"
    tool.parent.mkdir()
    tool.write_text(f"#!/bin/sh\nsleep 3600 &\necho $$ $! >> {pids}\nwait\n")
    tool.chmod(0o755)
    # A probe limit of an hour: the stand-in is surely within it when the daemon goes, however slow the machine.
    d = daemon(env={**cache_env(home), "PATH": f"{tool.parent}:{os.environ['PATH']}",
                    "TQ_TEST_PROBE_LIMIT_MS": "3600000"}, extra='[ui]\nlanguage = "ru"\n')
    started = []
    try:
        # The daemon's own check of its port at the start, then the diagnostics page's.
        probes = 2 if window else 1
        if window:
            activate_settings(d)
        until(lambda: pids.exists() and len(pids.read_text().splitlines()) >= probes, f"{probes} probe(s) waiting",
              command=d.command)
        started = [int(pid) for pid in pids.read_text().split()]
        # Within the probe's limit: the stand-in still waits when the daemon goes.
        assert probe_runs(started[-1])
        status, stderr = d.stop()
        assert status == 0, stderr
        # SIGKILL takes effect a moment after it is sent; a process left behind never goes.
        until(lambda: not any(map(probe_runs, started)),
              lambda: f"the stand-in to end; still running: {[pid for pid in started if probe_runs(pid)]}",
              timeout=10)
    finally:
        for pid in started:
            if probe_runs(pid):
                os.kill(pid, signal.SIGKILL)
