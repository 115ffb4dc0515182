"""The figures of `tarnquill daemon` as a whole, on the fixtures of the end-to-end suites; run by
bench/system-figures (pytest collects this file there only), which prints the rows each test appends
to $TQ_FIGURES_OUT as JSON lines. Figures are recorded, never asserted.

idle: one emulator phone in full mode, nothing happening: the daemon's CPU (its own, and its children's,
which are the wl-paste runs of the clipboard poll), the adb server's CPU (answering the device listing
of the reconnect supervisor) and the daemon's resident memory, from /proc over the window.
reconnect: the phone is dropped from the adb server and connected again; from the server listing it
as `device` to the daemon's "{model}: connected".
vanish: a link phone stops answering without closing its connection; how long until the daemon logs it
gone. Needs a network namespace of its own (the driver runs it under `unshare -n`), where the loopback
is taken down to lose the phone's packets.
locked: how long the tray takes to answer GetLayout while another process holds the settings lock and
each of --rounds renames of a link phone has its save wait for it and give up.
memory, accept: the daemon's resident memory per idle link connection, and the handshakes per second
it completes under a flood, with the scale run's steps (tests/e2e/test_scale.py)."""
import hashlib
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "e2e")]

PHONES = int(os.environ.get("TQ_FIGURES_PHONES", "100"))
# The scale run's fleet makes this many paired phones.
os.environ["TQ_SCALE_PHONES"] = str(PHONES)

from conftest import *  # noqa: E402,F401,F403
from load import companion_client, usage  # noqa: E402
from test_clip import adb_server_pid, wayland  # noqa: E402,F401
from test_config_saves import hold_lock, lock_open, menu_shows, phone_args  # noqa: E402
from test_daemon import TOKEN, daemon, xserver  # noqa: E402,F401
from test_daemon_phone import CONNECTED, remembered  # noqa: E402,F401
from test_mirror_window import until  # noqa: E402
from test_scale import MAX_RSS_KIB_PER_PHONE, flood, fleet, idle_connections  # noqa: E402,F401
from test_tray import PAIRED, host  # noqa: E402,F401
from testing.fixtures.processes import Background  # noqa: E402
from testing.phone_emulator import attach, detach  # noqa: E402

OUT = os.environ.get("TQ_FIGURES_OUT")
IDLE_S = float(os.environ.get("TQ_FIGURES_IDLE_S", "600"))
ROUNDS = int(os.environ.get("TQ_FIGURES_ROUNDS", "8"))
SILENT_LIMIT_S = float(os.environ.get("TQ_FIGURES_SILENT_LIMIT_S", "200"))
TICK = os.sysconf("SC_CLK_TCK")
# The link's keepalive period and the TCP user timeout of its sockets (phone-link's LinkLimits).
KEEPALIVE_S, USER_TIMEOUT_S = 30, 60
LINK_ID, LINK_NAME = "phone-1", "Pixel 7"


def row(figure, value, unit, target, passed=None, reference=None):
    with open(OUT, "a") as out:
        out.write(json.dumps({"figure": figure, "value": value, "unit": unit, "reference": reference,
                              "target": target, "pass": passed}) + "\n")


def when(condition, what, timeout, command=None, step=0.005):
    """The monotonic time `condition` first held, polled every `step` s."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return time.monotonic()
        if time.monotonic() > deadline or (command is not None and not command.running()):
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(step)


def cpu_ticks(pid):
    """(own utime+stime, waited-for children's cutime+cstime) of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        # The name in parentheses may hold spaces: the fields are counted after it.
        fields = f.read().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def percent(ticks, seconds):
    return round(ticks / TICK / seconds * 100, 3)


# ---- idle ----

def test_idle(remembered, adb_server):  # noqa: F811
    d, phone = remembered()
    until(lambda: d.command.lines.count(CONNECTED) == 1, "the phone connected", timeout=60, command=d.command)
    pid, adb_pid = d.command.proc.pid, adb_server_pid(adb_server)
    # The session's start (bootstrap, first clipboard exchange) is over.
    time.sleep(5)
    own0, children0 = cpu_ticks(pid)
    adb0, _ = cpu_ticks(adb_pid)
    began = time.monotonic()
    rss = []
    while time.monotonic() - began < IDLE_S:
        rss.append(usage(pid).rss_kib)
        time.sleep(1)
    seconds = time.monotonic() - began
    own1, children1 = cpu_ticks(pid)
    adb1, _ = cpu_ticks(adb_pid)
    assert d.command.lines.count(CONNECTED) == 1 and d.command.running(), "the session did not stay up"
    own, children = percent(own1 - own0, seconds), percent(children1 - children0, seconds)
    window = f"idle {seconds:.0f} s, one phone in full mode"
    row(f"CPU of the daemon with its children ({window})", round(own + children, 3), "% of one core", "< 1",
        own + children < 1)
    row("  of which the daemon's own (sessions, the device listing every 2 s)", own, "% of one core", "")
    row("  of which its children (wl-paste twice a second: the clipboard poll)", children, "% of one core", "")
    row("CPU of the adb server meanwhile (answering the device listing, the phone's transport)",
        percent(adb1 - adb0, seconds), "% of one core", "")
    row(f"resident memory of the daemon ({window}), median of {len(rss)}", round(statistics.median(rss) / 1024, 1),
        "MiB", "")
    status, stderr = d.stop()
    assert status == 0, stderr


# ---- locked ----

def test_tray_while_locked(daemon, host, build_dir):  # noqa: F811
    d = daemon(paired=PAIRED)
    lock = hold_lock(d)
    answers, phone = [], None
    try:
        for n in range(ROUNDS):
            name, waited = f"Pixel {n}", False
            if phone:
                phone.kill()
            # The phone connects under its new name and stays.
            argv = [str(companion_client(build_dir)), *phone_args(d, build_dir, LINK_ID, name, "0")[1:]]
            phone = Background(argv, d.home.env, d.home.path)
            deadline = time.monotonic() + 60
            # From the phone's hello until the new name is in the menu and the rename's save has waited
            # on the lock (the daemon holds the lock file open only then) and given up.
            while not (waited and not lock_open(d) and menu_shows(host, name)):
                assert time.monotonic() < deadline and d.command.running(), f"round {n}: the rename's save not seen"
                began = time.monotonic()
                host.layout()
                answers.append(time.monotonic() - began)
                waited = waited or lock_open(d)
    finally:
        lock.close()
        if phone:
            phone.kill()
    what = f"tray GetLayout while the settings lock is held, {ROUNDS} renames' saves waiting, {len(answers)} calls"
    largest, p99 = max(answers) * 1000, statistics.quantiles(answers, n=100)[98] * 1000
    row(f"{what}, largest", round(largest, 1), "ms", "< 100", largest < 100)
    row(f"{what}, 99th percentile", round(p99, 1), "ms", "")
    status, stderr = d.stop()
    assert status == 0, stderr


# ---- reconnect ----

def test_reconnect(remembered, adb_server):  # noqa: F811
    d, phone = remembered()
    serial = phone.adb_serial()

    def connected():
        return d.command.lines.count(CONNECTED)

    def disconnected():
        return sum(1 for line in d.command.lines if line.startswith("Pixel 7: disconnected"))

    until(lambda: connected() == 1, "the phone connected", timeout=60, command=d.command)
    delays = []
    for n in range(ROUNDS):
        count, gone = connected(), disconnected()
        detach(phone, adb_server)
        until(lambda: disconnected() > gone and serial not in adb_server.devices(), f"round {n}: the phone gone",
              timeout=60, command=d.command)
        # A random phase against the supervisor's 2 s listing.
        time.sleep(random.uniform(0.5, 2.5))
        attach(phone, adb_server, state=None)
        listed = when(lambda: adb_server.devices().get(serial, ("",))[0] == "device", f"round {n}: adb lists it",
                      timeout=30)
        up = when(lambda: connected() > count, f"round {n}: connected again", timeout=60, command=d.command)
        delays.append(up - listed)
    what = f"reconnect: adb lists the phone as device again to \"Pixel 7: connected\", {ROUNDS} rounds"
    median, largest = statistics.median(delays), max(delays)
    row(f"{what}, median", round(median, 3), "s", "< 2", median < 2)
    row(f"{what}, largest", round(largest, 3), "s", "< 2", largest < 2)
    status, stderr = d.stop()
    assert status == 0, stderr


# ---- vanish ----

def own_network_namespace():
    """Whether this runs in another network namespace than the driver's."""
    return os.readlink("/proc/self/ns/net") != os.environ.get("TQ_FIGURES_OUTER_NETNS")


def test_vanish(daemon, build_dir):  # noqa: F811
    assert own_network_namespace(), "run under `unshare -n`: the loopback goes down here"
    d = daemon(paired=[(LINK_ID, LINK_NAME, hashlib.sha256(TOKEN).hexdigest())], env={"TARNQUILL_LOG": "info"})
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    argv = [str(companion_client(build_dir)), "hello", "--for", "0", "--timeout", "3600", "--id", LINK_ID,
            "--token", TOKEN.hex(), "--name", LINK_NAME, "--port", str(d.link_port), "--fp", fingerprint]

    def log_count(text):
        return sum(text in line for line in d.command.errors + d.command.lines)

    def connect():
        phones = log_count("link: phone connected")
        client = subprocess.Popen(argv, env=d.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until(lambda: log_count("link: phone connected") > phones, "the link phone connected", timeout=30,
              command=d.command)
        return client

    def gone_after(silence, limit):
        """Seconds from `silence` to the daemon's "link: phone disconnected", or None past `limit`."""
        gone = log_count("link: phone disconnected")
        began = time.monotonic()
        silence()
        try:
            return when(lambda: log_count("link: phone disconnected") > gone, "the phone gone", timeout=limit,
                        command=d.command, step=0.05) - began
        except AssertionError:
            if not d.command.running():
                raise
            return None

    target = f"<= {KEEPALIVE_S + USER_TIMEOUT_S + KEEPALIVE_S} (90 s + one keepalive)"
    expected = KEEPALIVE_S + USER_TIMEOUT_S

    # The phone's app hangs: its kernel still acknowledges every byte the daemon sends.
    client = connect()
    try:
        seconds = gone_after(lambda: client.send_signal(signal.SIGSTOP), SILENT_LIMIT_S)
    finally:
        client.send_signal(signal.SIGCONT)
        client.kill()
        client.wait()
    row(f"vanished link phone: the app hangs (SIGSTOP), connection open"
        + ("" if seconds is not None else f"; not seen gone within {SILENT_LIMIT_S:.0f} s"),
        None if seconds is None else round(seconds, 1), "s", target, seconds is not None and seconds <= 120,
        reference=expected)

    # The phone leaves the network: nothing it sends or acknowledges arrives any more. One second
    # after the connection: the first keepalive is 29 s away, the worst case short of a full period.
    client = connect()
    time.sleep(1)
    try:
        seconds = gone_after(lambda: subprocess.run(["ip", "link", "set", "lo", "down"], check=True),
                             expected + KEEPALIVE_S + 30)
    finally:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        client.kill()
        client.wait()
    row("vanished link phone: its packets are lost (loopback down 1 s after its Hello)",
        None if seconds is None else round(seconds, 1), "s", target, seconds is not None and seconds <= 120,
        reference=expected)
    status, stderr = d.stop()
    assert status == 0, stderr


# ---- memory, accept ----

def test_link_load(fleet):
    d = fleet
    idle = usage(d.command.proc.pid).rss_kib
    for n, now in idle_connections(d, sorted({1, min(50, PHONES), PHONES})):
        per = (now.rss_kib - idle) / n
        row(f"resident memory per idle link connection, {n} phone(s)", round(per, 1), "KiB",
            f"<= {MAX_RSS_KIB_PER_PHONE} (+8 MiB in all)", now.rss_kib - idle <= MAX_RSS_KIB_PER_PHONE * n + 8 * 1024)
    status, flooded = flood(d, PHONES)
    assert (status, flooded["ok"]) == (0, str(PHONES)), flooded
    row(f"accepted link connections under a flood of {PHONES} TLS handshakes (each to its Hello reply)",
        round(PHONES / float(flooded["seconds"]), 1), "per s", "")
    row("  connections closed by the limits on handshakes in flight, then tried again", int(flooded["retries"]),
        "connections", "")
    status, stderr = d.stop()
    assert status == 0, stderr
