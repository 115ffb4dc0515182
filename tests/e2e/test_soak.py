"""The soak (scripts/soak, never scripts/test): the daemon's session with the emulator phone started and
stopped over and over — the phone's server exiting, the transport dropping, full mode switched off and
on and the phone restarted from the settings window — and a link phone connecting and disconnecting
as often. The adb server's forwards and the daemon's descriptors, threads and resident memory are read
after a warm-up and at the end: nothing may grow beyond the bounds below."""
import hashlib
import os
import subprocess

import pytest

from load import companion_client, usage
from test_clip import wayland  # noqa: F401
from test_daemon import SETTINGS_TITLE, TOKEN, daemon, xserver  # noqa: F401
from test_mirror_window import forwards, until
from test_settings_window import PHONE_FULL_MODE_SWITCH, open_by_second_daemon

CYCLES = int(os.environ.get("TQ_SOAK_CYCLES", "0"))
pytestmark = pytest.mark.skipif(CYCLES <= 0, reason="a long run: scripts/soak [COUNT] runs it")

# Cycles before the first reading: caches, pools and the allocator's arenas settle.
WARM_UP = 5
# Growth allowed between the two readings, whatever the count.
MAX_MORE_FDS, MAX_MORE_THREADS, MAX_MORE_RSS_KIB = 8, 2, 16 * 1024
CONNECTED = "Pixel 7: connected\n"
LINK_ID, LINK_NAME = "phone-1", "Pixel 7 (link)"
# The card's restart button, under the full-mode switch of the first phone.
PHONE_RESTART = (790, 268)


def report(what, before, after, fwd_before, fwd_after):
    print(f"\n{what}: before {before} forwards={len(fwd_before)}; after {after} forwards={len(fwd_after)}")


def check_bounds(before, after, fwd_before, fwd_after):
    assert len(fwd_after) == len(fwd_before), (fwd_before, fwd_after)
    assert after.fds - before.fds <= MAX_MORE_FDS, (before, after)
    assert after.threads - before.threads <= MAX_MORE_THREADS, (before, after)
    assert after.rss_kib - before.rss_kib <= MAX_MORE_RSS_KIB, (before, after)


def soak(cycle, what, pid, adb_server):
    """The warm-up cycles, then CYCLES more between two readings of the daemon's use and the forwards."""
    for n in range(WARM_UP):
        cycle(n)
    fwd_before, before = forwards(adb_server), usage(pid)
    for n in range(CYCLES):
        cycle(n)
    fwd_after, after = forwards(adb_server), usage(pid)
    report(what, before, after, fwd_before, fwd_after)
    check_bounds(before, after, fwd_before, fwd_after)


def test_a_thousand_session_starts_and_stops(daemon, make_phone, adb_server, xserver, wayland):  # noqa: F811
    phone = make_phone()
    d = daemon(devices=[phone.adb_serial()], full_mode=True, env=wayland)
    pid = d.command.proc.pid
    window = open_by_second_daemon(d, xserver, SETTINGS_TITLE)

    def connected():
        return d.command.lines.count(CONNECTED)

    def running(count):
        until(lambda: connected() >= count and forwards(adb_server), f"session {count}", timeout=60,
              command=d.command)

    running(1)

    def server_exits():
        phone.server_exit()

    def transport_drops():
        phone.drop_transport()

    def bootstraps():
        return sum(1 for line in d.command.lines if "bootstrapping" in line)

    def click_until(xy, done, what):
        """The page is rebuilt on each change of the phone's row, and a click that lands while it is
        rebuilt is lost: the click is repeated until it took effect."""
        for _ in range(5):
            window.click(*xy)
            try:
                return until(done, what, timeout=5, command=d.command)
            except AssertionError:
                continue
        raise AssertionError(f"no {what} after 5 clicks")

    def full_mode(on):
        return window.settings()["devices"][phone.adb_serial()].get("full_mode", True) is on

    def full_mode_off_and_on():
        click_until(PHONE_FULL_MODE_SWITCH, lambda: full_mode(False), "full mode off")
        until(lambda: not forwards(adb_server), "no forward with full mode off", command=d.command)
        click_until(PHONE_FULL_MODE_SWITCH, lambda: full_mode(True), "full mode on")

    def restarted():
        count = bootstraps()
        click_until(PHONE_RESTART, lambda: bootstraps() > count, "restart")

    kinds = [server_exits, transport_drops, full_mode_off_and_on, restarted]

    def cycle(n):
        count = connected()
        kinds[n % len(kinds)]()
        running(count + 1)

    soak(cycle, f"{CYCLES} session starts and stops", pid, adb_server)

    status, stderr = d.stop()
    assert status == 0, stderr
    assert forwards(adb_server) == []


def test_a_thousand_link_connects_and_disconnects(daemon, build_dir, adb_server):  # noqa: F811
    d = daemon(paired=[(LINK_ID, LINK_NAME, hashlib.sha256(TOKEN).hexdigest())])
    pid = d.command.proc.pid
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    argv = [str(companion_client(build_dir)), "hello", "--for", "0.05", "--id", LINK_ID, "--token", TOKEN.hex(),
            "--name", LINK_NAME, "--port", str(d.link_port), "--fp", fingerprint]

    def cycle(n):
        r = subprocess.run(argv, env=d.home.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and r.stdout.startswith("connected "), (n, r.stdout, r.stderr)

    soak(cycle, f"{CYCLES} link connects and disconnects", pid, adb_server)

    status, stderr = d.stop()
    assert status == 0, stderr
