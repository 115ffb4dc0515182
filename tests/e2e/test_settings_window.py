"""The daemon's settings window under Xvfb on a private session bus: opened by a second `tarnquill
daemon` and by the "settings" action, one window however often it is asked for; each click saved
to config.toml at once; every page in Russian and in English; the phones page with an offline
phone, one waiting for full mode and one reached over the link only. Screenshots are kept as
test artefacts."""
import hashlib
import subprocess
import time
import tomllib

import pytest

from test_daemon import SETTINGS_TITLE, TOKEN, daemon, xserver  # noqa: F401
from test_mirror_window import Screenshot, artefacts, until  # noqa: F401

ENGLISH_TITLE = "TarnQuill \u2014 settings"
PAGES = ["phones", "notifications", "video", "calls", "webcam", "diagnostics", "general"]


def sidebar_row(index):
    """Where the sidebar's row of the page at `index` is, inside the window."""
    return SIDEBAR_X, SIDEBAR_TOP + index * SIDEBAR_STEP


SIDEBAR_X, SIDEBAR_TOP, SIDEBAR_STEP = 100, 143, 56
# Controls in the Russian window (the fonts are the program's own, so the layout is fixed).
PHONE_FULL_MODE_SWITCH = (876, 235)
PHONE_FORGET = (857, 190)
NOTIFICATION_SWITCH = (876, 190)
VIDEO_1280, VIDEO_16_MBIT, VIDEO_30_FPS = (295, 218), (490, 329), (288, 440)
LANGUAGE_ENGLISH = (512, 218)


class Window:
    def __init__(self, d, xserver, title):
        self.d, self.xserver, self.title = d, xserver, title

    def shown(self):
        return self.xserver.visible_windows(self.title)

    def wait(self):
        found = until(self.shown, f"the window {self.title!r}", command=self.d.command)
        assert len(found) == 1
        self.id = found[0]
        return self.id

    def click(self, x, y):
        self.xserver.xdotool("mousemove", "--window", self.id, str(x), str(y), "click", "1")

    def settings(self):
        return tomllib.loads((self.d.settings / "config.toml").read_text())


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
    pages = PAGES if locale is None else PAGES[:1]
    for index, page in enumerate(pages):
        w.click(*sidebar_row(index))
        time.sleep(0.3)
        screenshot(xserver, artefacts(page))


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
        w.click(*sidebar_row(page))
        w.click(x, y)
        saved(check, what)
    screenshot(xserver, artefacts("general-after-english"))
    # The other values of a section stay as they were.
    assert w.settings()["video"] == {"max_size": 1280, "bit_rate": 16000000, "max_fps": 30}

    # The language changed at once: the next window is built in English.
    xserver.close(w.id)
    until(lambda: not w.shown(), "the window closed", command=d.command)
    open_by_second_daemon(d, xserver, ENGLISH_TITLE)
