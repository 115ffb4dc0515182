"""How fast `tarnquill daemon` shows a phone's notifications and opens its settings window, under Xvfb
on a private session bus. Run by scripts/bench notify | settings (pytest collects this file there
only); figures are printed, never asserted, with the core count, since shared machines wander.

notify: python3-dbusmock's notification server logs each Notify with the wall clock (millisecond
steps); the test companion client prints the wall clock after each frame write. From one to the
other, idle and while the same client sends a 1 GiB file on the same connection; then a snapshot of
500 records, from its write to the last of its Notify calls.

settings: a `firewall-cmd` on PATH that never answers holds the diagnostics probe for its whole
limit. From the "settings" action to the window mapped, and to its first painted frame, while a
dbusmenu client times GetLayout calls to the tray; the same with a `firewall-cmd` that answers at
once, side by side. The window's page build times come from the daemon's debug log.

With TQ_BENCH_JSON naming a file, each test also appends its medians there as one line of JSON."""
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "e2e")]

from conftest import *  # noqa: E402,F401,F403
from test_daemon import SETTINGS_TITLE, TOKEN, daemon, xserver  # noqa: E402,F401
from test_mirror_window import until  # noqa: E402
from test_notifications import server  # noqa: E402,F401
from test_settings_window import activate_settings  # noqa: E402
from test_tray import Host  # noqa: E402
from Xlib import X, display as xdisplay  # noqa: E402

PHONE_ID, PHONE_NAME = "phone-1", "Pixel 7"
APP = "Chat"
GIB = 1 << 30
CORES = os.cpu_count()
AFFINITY = len(os.sched_getaffinity(0))


def say(text):
    sys.__stdout__.write(text + "\n")
    sys.__stdout__.flush()


def record(**figures):
    if path := os.environ.get("TQ_BENCH_JSON"):
        with open(path, "a") as f:
            f.write(json.dumps(figures) + "\n")


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def summary(values):
    """Median, 99th percentile and largest of a list of seconds."""
    values = sorted(values)
    if not values:
        return "no samples"
    p99 = values[min(len(values) - 1, round(0.99 * (len(values) - 1)))]
    return f"median {ms(statistics.median(values))}, p99 {ms(p99)}, largest {ms(values[-1])} over {len(values)}"


def companion(build_dir):
    """The release build keeps the client with the benchmarks, a test build with the test tools."""
    for path in (build_dir / "bench" / "companion_client", build_dir / "testing" / "tools" / "companion_client"):
        if path.exists():
            return path
    pytest.fail(f"no companion_client under {build_dir}")


# ---- notify ----

SENT = re.compile(r'^sent kind=\S+ key=(\S+) at=([\d.]+)')


def notify_times(log, start=0):
    """The wall clock of each Notify of the phone's app the server logged, from the `start`-th on (the
    daemon's own, such as a received file's, are left out)."""
    return [float(line.split()[0]) for line in log.read_text().splitlines()
            if " Notify " in line and APP in line][start:]


@pytest.fixture
def linked(server, daemon, build_dir, tmp_path):  # noqa: F811
    srv = server("body actions")
    d = daemon(paired=[(PHONE_ID, PHONE_NAME, hashlib.sha256(TOKEN).hexdigest())])
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    client = companion(build_dir)
    started = []

    def run(*args):
        argv = [str(client), "notify", *args, "--app", APP, "--id", PHONE_ID, "--token", TOKEN.hex(), "--name",
                PHONE_NAME, "--port", str(d.link_port), "--fp", fingerprint, "--quiet", "--timeout", "300"]
        c = subprocess.Popen(argv, env=d.home.env, cwd=d.home.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        started.append(c)
        return c
    yield srv, d, run
    for c in started:
        c.kill()
        c.wait()


def series(srv, run, count, every_ms, *extra):
    """Runs one client with `count` notifications; their latencies, and the client's other lines."""
    before = len(notify_times(srv.log))
    c = run("--repeat", str(count), "--every-ms", str(every_ms), "--key", "n", "--title", "t", "--text", "x", *extra)
    out, err = c.communicate(timeout=600)
    assert c.returncode == 0, (out, err)
    sent = [(m.group(1), float(m.group(2))) for m in map(SENT.match, out.splitlines()) if m]
    assert len(sent) == count, out
    shown = until(lambda: len(t := notify_times(srv.log, before)) >= count and t, f"{count} Notify calls")
    return [(at, shown[i] - at) for i, (_, at) in enumerate(sent)], out


def test_notify(linked):
    srv, d, run = linked
    say(f"\n# notify: {CORES} cores on the machine, {AFFINITY} usable by this run")
    # A first connection warms the daemon (icons directory, the server's first call).
    series(srv, run, 5, 10)

    now_ms = int(time.time() * 1000)
    before = len(notify_times(srv.log))
    c = run("--snapshot", "--records", "500", "--key", "s", "--title", "snap", "--posted-ms", str(now_ms))
    line = until(lambda: next((x for x in iter(c.stdout.readline, "") if x.startswith("sent ")), None), "the snapshot")
    written = float(re.search(r" at=([\d.]+)", line).group(1))
    shown = until(lambda: len(t := notify_times(srv.log, before)) >= 500 and t, "500 Notify calls", timeout=120)
    say(f"a 500-record snapshot (it closes the warm-up's 5 first): {ms(shown[499] - written)} from its write to the last Notify, "
        f"{ms(shown[0] - written)} to the first")

    idle, _ = series(srv, run, 300, 20)
    say(f"idle, 300 notifications 20 ms apart: {summary([lat for _, lat in idle])}")

    during, out = series(srv, run, 400, 25, "--during-file", str(GIB))
    [file_line] = [line for line in out.splitlines() if line.startswith("sent-file ")]
    seconds = float(re.search(r" seconds=([\d.]+)", file_line).group(1))
    # The file starts with the first notification: the samples written until its last chunk went out.
    file_end = during[0][0] + seconds
    in_flight = [lat for at, lat in during if at <= file_end]
    say(f"during a 1 GiB file on the same connection ({seconds:.1f} s, {GIB / seconds / 1e6:.0f} MB/s): "
        f"{summary(in_flight)}; after it: {summary([lat for at, lat in during if at > file_end])}")
    record(notify_idle_ms=statistics.median(lat for _, lat in idle) * 1000,
           notify_during_file_ms=statistics.median(in_flight) * 1000 if in_flight else None,
           snapshot_ms=(shown[499] - written) * 1000)
    status, stderr = d.stop()
    assert status == 0, stderr


# ---- settings ----

def fake_firewall(tmp_path, hangs):
    folder = tmp_path / ("hung-bin" if hangs else "quick-bin")
    folder.mkdir(exist_ok=True)
    tool = folder / "firewall-cmd"
    tool.write_text("#!/bin/sh\nexec sleep 3600\n" if hangs else "#!/bin/sh\necho not running\nexit 252\n")
    tool.chmod(0o755)
    return folder


class Painted:
    """Watches the root window for the settings window's map, then grabs it until something is drawn."""

    def __init__(self, xserver):
        self.conn = xdisplay.Display(xserver.display)
        self.root = self.conn.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.conn.sync()

    def wait(self, asked, timeout=30):
        """Seconds from `asked` to the map and to the first grab of the top-level window with more than a
        handful of colours (text and controls drawn, not just the background)."""
        mapped_at, window = None, None
        deadline = asked + timeout
        while mapped_at is None:
            assert time.monotonic() < deadline, "no settings window mapped"
            while self.conn.pending_events():
                event = self.conn.next_event()
                if event.type == X.MapNotify and self._is_settings(event.window):
                    mapped_at, window = time.monotonic(), event.window
            if mapped_at is None:
                time.sleep(0.001)
        while True:
            assert time.monotonic() < deadline, "the settings window never painted"
            geometry = window.get_geometry()
            try:
                image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
                if len(set(image.data[i:i + 4] for i in range(0, len(image.data), 4 * 97))) > 8:
                    return mapped_at - asked, time.monotonic() - asked
            except Exception:
                pass
            time.sleep(0.002)

    def _is_settings(self, window):
        try:
            name = window.get_full_text_property(self.conn.intern_atom("_NET_WM_NAME"))
        except Exception:
            return False
        return name == SETTINGS_TITLE

    def close(self):
        self.conn.close()


class TrayTimer(threading.Thread):
    """A dbusmenu client calling GetLayout every 10 ms; the latencies of the calls."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.host, self.latencies, self.stopping = Host(address), [], threading.Event()

    def run(self):
        while not self.stopping.is_set():
            t = time.monotonic()
            self.host.layout()
            self.latencies.append(time.monotonic() - t)
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join(30)
        return self.latencies


def open_rounds(d, xserver, session_bus, rounds):
    opened, tray = [], []
    for _ in range(rounds):
        watcher = Painted(xserver)
        timer = TrayTimer(session_bus)
        timer.start()
        time.sleep(0.05)
        asked = time.monotonic()
        activate_settings(d)
        opened.append(watcher.wait(asked))
        # The probe's limit is 5 s: the tray keeps answering through it.
        time.sleep(1.0)
        tray += timer.stop()
        watcher.close()
        [window] = xserver.visible_windows(SETTINGS_TITLE)
        xserver.close(window)
        until(lambda: not xserver.visible_windows(SETTINGS_TITLE), "the window closed", command=d.command)
    return opened, tray


BUILT = re.compile(r'settings pages built total_us=(\d+) pages_us="([^"]*)"')


def test_settings(daemon, xserver, session_bus, tmp_path, home):  # noqa: F811
    say(f"\n# settings: {CORES} cores on the machine, {AFFINITY} usable by this run")
    rounds = int(os.environ.get("TQ_BENCH_ROUNDS", "8"))
    for hangs in (True, False):
        path = f"{fake_firewall(tmp_path, hangs)}:{os.environ['PATH']}"
        d = daemon(env={"PATH": path, "XDG_CACHE_HOME": str(home.path / ".cache"),
                        "TARNQUILL_LOG": "info,tarnquill::settings=debug"}, extra='[ui]\nlanguage = "ru"\n')
        # Round 0 loads the fonts and the theme: kept apart from the rest.
        opened, tray = open_rounds(d, xserver, session_bus, rounds + 1)
        first, rest = opened[0], opened[1:]
        what = "firewall-cmd never answers" if hangs else "firewall-cmd answers at once"
        say(f"{what}: first window mapped {ms(first[0])}, painted {ms(first[1])}; "
            f"then mapped {summary([m for m, _ in rest])}; painted {summary([p for _, p in rest])}")
        say(f"  tray GetLayout meanwhile: {summary(tray)}")
        kind = "hung_probe" if hangs else "quick_probe"
        record(**{f"{kind}_mapped_ms": statistics.median(m for m, _ in rest) * 1000,
                  f"{kind}_painted_ms": statistics.median(p for _, p in rest) * 1000,
                  f"{kind}_tray_ms": statistics.median(tray) * 1000 if tray else None})
        built = [m for m in map(BUILT.search, d.command.lines) if m]
        assert len(built) == rounds + 1, d.command.lines
        pages = {}
        for m in built[1:]:
            for item in m.group(2).split():
                name, us = item.split("=")
                pages.setdefault(name, []).append(int(us) / 1e6)
        say(f"  page build: first window {int(built[0].group(1)) / 1000:.1f} ms, then "
            f"median {statistics.median(int(m.group(1)) for m in built[1:]) / 1000:.1f} ms in all; "
            + ", ".join(f"{name} {statistics.median(v) * 1000:.1f}" for name, v in pages.items()) + " ms")
        status, stderr = d.stop()
        assert status == 0, stderr
