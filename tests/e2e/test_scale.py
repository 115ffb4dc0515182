"""The scale run (scripts/scale, never scripts/test): a hundred link phones at once from the test
companion client against the real daemon, each sending a file, clipboard texts and notifications while
it receives the desktop's clipboard. Nothing may cross from one phone to another, each phone's order
holds, the daemon's descriptors and memory stay bounded per connection, and the tray lists every phone.
Also prints the daemon's resident memory per idle link connection and the rate of accepted connections
under a flood of handshakes."""
import hashlib
import json
import os
from collections import defaultdict

import pytest

from load import companion_client, pattern, usage
from testing.fixtures.processes import Background
from test_clip import wayland, wl  # noqa: F401
from test_daemon import daemon, xserver  # noqa: F401
from test_mirror_window import until
from test_notifications import FIELD, Server
from test_tray import Host

PHONES = int(os.environ.get("TQ_SCALE_PHONES", "0"))
pytestmark = pytest.mark.skipif(PHONES <= 0, reason="a long run: scripts/scale [PHONES] runs it")

FILE_SIZE = 65_536 + 5  # not a whole number of pattern words: the tail is cut
CLIPBOARDS, NOTIFICATIONS = 3, 3
DESKTOP_TEXT = "from the desktop"
# What one more idle link connection may cost the daemon.
MAX_FDS_PER_PHONE, MAX_RSS_KIB_PER_PHONE = 3, 512
# What a second round of the same traffic may add.
MAX_RSS_KIB_GROWTH = 16 * 1024


def token(i):
    return hashlib.sha256(f"load phone {i}".encode()).digest()


def name(i):
    return f"Load phone {i}"


def fields(line):
    return {k: json.loads(v) if v.startswith('"') else v for k, v in FIELD.findall(line)}


def link_rows(host):
    host.pump()
    return sum(1 for label in host.labels() if label.endswith(" — базовый режим"))


@pytest.fixture
def fleet(daemon, session_bus, wayland, home, build_dir, tmp_path):  # noqa: F811
    """The notification server, the tray host's view and the daemon with PHONES paired link phones,
    their state files written for the client; gives a function that runs the client's load mode."""
    notifications = Server(session_bus, "body", tmp_path / "notifications.log")
    (home.config_dir).mkdir(parents=True, exist_ok=True)
    (home.config_dir / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
    paired = [(f"load-{i}", name(i), hashlib.sha256(token(i)).hexdigest()) for i in range(PHONES)]
    d = daemon(paired=paired, env=wayland)
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    states = tmp_path / "states"
    states.mkdir()
    for i in range(PHONES):
        (states / f"phone-{i}.json").write_text(json.dumps({
            "device_id": f"load-{i}", "device_name": name(i), "serial": "", "pc_id": "", "pc_name": "",
            "fingerprint": fingerprint, "token": token(i).hex()}))
    client = companion_client(build_dir)
    running = []

    def load(phones, *args):
        c = Background([str(client), "load", "--phones", str(phones), "--state-dir", str(states), "--port",
                        str(d.link_port), "--fp", fingerprint, "--timeout", "120", "--retries", "50", *args], d.home.env, d.home.path)
        running.append(c)
        return c

    d.notifications, d.host, d.load, d.downloads = notifications, Host(session_bus), load, home.path / "Incoming"
    try:
        yield d
    finally:
        for c in running:
            c.kill()
        notifications.stop()


def summary(c):
    status, stderr = c.finish(timeout=300)
    lines = [fields(line) for line in c.lines if line.startswith("load ")]
    assert lines, (status, c.lines[-5:], stderr)
    return status, lines[-1]


def idle_connections(d, counts):
    """For each count: that many phones connect, say Hello and stay; yields the count and the daemon's
    usage meanwhile, then they leave."""
    for n in counts:
        c = d.load(n, "--files", "0", "--for", "0")
        until(lambda: link_rows(d.host) == n, lambda: f"{n} link rows in the tray: {d.host.labels()}; {c.lines[-3:]}",
              timeout=120, command=c)
        yield n, usage(d.command.proc.pid)
        c.kill()
        until(lambda: link_rows(d.host) == 0, "the link rows gone", timeout=120, command=d.command)


def flood(d, phones):
    """Every phone connects at once, says Hello and leaves: the client's status and its summary."""
    status, result = summary(d.load(phones, "--files", "0"))
    until(lambda: link_rows(d.host) == 0, "the link rows gone", timeout=120, command=d.command)
    return status, result


def test_a_hundred_link_phones_at_once(fleet, wayland):  # noqa: F811
    d, pid = fleet, fleet.command.proc.pid
    idle = usage(pid)
    print(f"\nthe daemon with no link phone: {idle}")

    # Resident memory per idle connection: the phones connect, say Hello and stay.
    for n, now in idle_connections(d, sorted({1, min(50, PHONES), PHONES})):
        print(f"{n} idle link phone(s): {now}; per phone {(now.rss_kib - idle.rss_kib) / n:.0f} KiB, "
              f"{(now.sockets - idle.sockets) / n:.2f} sockets")
        assert now.sockets - idle.sockets <= MAX_FDS_PER_PHONE * n, (idle, now)
        assert now.rss_kib - idle.rss_kib <= MAX_RSS_KIB_PER_PHONE * n + 8 * 1024, (idle, now)

    # A flood of handshakes: every phone connects at once, says Hello and leaves.
    status, flooded = flood(d, PHONES)
    assert (status, flooded["ok"]) == (0, str(PHONES)), flooded
    print(f"{PHONES} phones connecting at once (TLS handshake and Hello each): {float(flooded['seconds']):.3f} s, "
          f"{PHONES / float(flooded['seconds']):.0f} accepted per second, {flooded['retries']} connections closed "
          f"by the limits on handshakes in flight and tried again")

    def traffic(round_):
        """Each phone a file, clipboard texts and notifications, then it stays to receive."""
        for old in d.downloads.glob("load-*.bin"):
            old.unlink()
        seen = len(d.notifications.notify_calls())
        desktop_text = f"{DESKTOP_TEXT} {round_}"
        c = d.load(PHONES, "--files", "1", "--size", str(FILE_SIZE), "--clipboards", str(CLIPBOARDS),
                   "--notifications", str(NOTIFICATIONS), "--events", "--for", "60")
        until(lambda: link_rows(d.host) == PHONES, f"{PHONES} link rows in the tray", timeout=120, command=c)

        def notes():
            return [(str(call[0]), str(call[3])) for call in d.notifications.notify_calls()[seen:]]
        until(lambda: sum(1 for app, _ in notes() if app.startswith("Load app ")) == PHONES * NOTIFICATIONS,
              lambda: f"{PHONES * NOTIFICATIONS} phone notifications, have {len(notes())}", timeout=120, command=c)
        until(lambda: len(list(d.downloads.glob("load-*.bin"))) == PHONES, "every phone's file", timeout=120, command=c)
        busy = usage(pid)
        print(f"{PHONES} busy link phones, round {round_}: {busy}")
        assert busy.sockets - idle.sockets <= MAX_FDS_PER_PHONE * PHONES, (idle, busy)

        def got_desktop():
            return {fields(line)["index"] for line in c.lines
                    if line.startswith("phone-clipboard ") and fields(line)["text"] == desktop_text}

        # The phones' last texts may still be on their way to the desktop and replace ours: copied
        # again until it stayed.
        for _ in range(10):
            assert wl(wayland, "wl-copy", input=desktop_text).returncode == 0
            try:
                until(lambda: len(got_desktop()) == PHONES, "the desktop text at every phone", timeout=10, command=c)
                break
            except AssertionError:
                if wl(wayland, "wl-paste", "--no-newline").stdout == desktop_text:
                    raise
        assert len(got_desktop()) == PHONES, got_desktop()
        c.kill()
        until(lambda: link_rows(d.host) == 0, "the link rows gone", timeout=120, command=d.command)

        # Each file holds its own phone's bytes.
        for i in range(PHONES):
            assert (d.downloads / f"load-{i}-0.bin").read_bytes() == pattern(i, 0, FILE_SIZE), i

        # Each notification under its own phone's name, in the order that phone sent them.
        titles = defaultdict(list)
        for app, summary_text in notes():
            if app.startswith("Load app "):
                titles[app].append(summary_text)
        assert titles == {f"Load app {i} \u00b7 {name(i)}": [f"note {k}" for k in range(NOTIFICATIONS)]
                          for i in range(PHONES)}

        # A phone never gets its own text back; another phone's texts arrive in the order it sent them.
        received = defaultdict(list)
        for line in c.lines:
            if line.startswith("phone-clipboard "):
                f = fields(line)
                received[int(f["index"])].append(f["text"])
        for i, texts in received.items():
            order = defaultdict(list)
            for text in texts:
                # A phone that joins gets what the clipboard holds: the last round's desktop text.
                if text.startswith(DESKTOP_TEXT):
                    continue
                words = text.split()
                assert words[0] == "load" and words[2] == "clip", (i, text)
                assert int(words[1]) != i, (i, texts)
                order[int(words[1])].append(int(words[3]))
            assert all(seq == sorted(seq) for seq in order.values()), (i, dict(order))

    traffic(1)
    first = usage(pid)
    print(f"after every phone left, round 1: {first}")
    # The same traffic again: what the first round left is the allocator's, not a leak.
    traffic(2)
    second = usage(pid)
    print(f"after every phone left, round 2: {second}")
    assert second.sockets == idle.sockets, (idle, second)
    assert second.rss_kib - first.rss_kib <= MAX_RSS_KIB_GROWTH, (first, second)
    status, stderr = d.stop()
    assert status == 0, stderr
