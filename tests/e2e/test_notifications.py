"""The notification mirror of `tarnquill daemon`: a link phone (the test companion client) posts its
notifications, python3-dbusmock's notification server shows them on a private session bus, and the
server's signals (sent through the mock's EmitSignal, so they come from the name's owner) carry the
user's answers back to the phone. Signals forged by another bus client, sent straight to the daemon,
must change nothing. Without an inline reply, the reply window takes the text under Xvfb."""
import hashlib
import json
import os
import re
import statistics
import subprocess
import time

import dbus
import dbus.lowlevel
import pytest

from load import usage
from testing.fixtures.processes import Background
from test_daemon import daemon, xserver  # noqa: F401
from test_mirror_window import artefacts, until  # noqa: F401

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
MOCK = "org.freedesktop.DBus.Mock"
TOKEN = bytes(range(32))
PHONE_ID, PHONE_NAME, SERIAL = "phone-1", "Pixel 7", "R5CT1"
# The smallest valid PNG: one transparent pixel.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                    "0000000d4944415478da63f8cfc0f01f0005000201ba3aa5cd0000000049454e44ae426082")
MIB = 1 << 20
# The largest icon the daemon shows, and how many notifications of one phone it keeps.
ICON_LIMIT = MIB
KNOWN_LIMIT = 200


def png_of(path, size):
    """The one-pixel PNG padded with zeros after its end to `size` bytes."""
    path.write_bytes(PNG + bytes(size - len(PNG)))
    return path


class Server:
    """python3-dbusmock's notification server with the given capabilities."""

    def __init__(self, address, caps, log):
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": address}
        self.log = log
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                      "notification_daemon", "-p", json.dumps({"capabilities": caps}),
                                      "-l", str(log)], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(address)
        until(lambda: self.bus.name_has_owner(NAME), "the notification server on the bus")
        self.mock = dbus.Interface(self.bus.get_object(NAME, PATH), MOCK)

    def notify_calls(self):
        """The arguments of every Notify call so far, in order."""
        return [list(args) for _, args in self.mock.GetMethodCalls("Notify")]

    def emit(self, signal, signature, *args):
        """A signal of the server itself."""
        self.mock.EmitSignal(NAME, signal, signature, list(args))

    def stop(self):
        self.bus.close()
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def server(session_bus, tmp_path):
    started = []

    def start(caps):
        started.append(Server(session_bus, caps, tmp_path / "notifications.log"))
        return started[-1]
    yield start
    for s in started:
        s.stop()


class Forger:
    """Another client of the session bus that sends the server's signals straight to the daemon.
    Each forged signal is followed, on the same connection, by the mock's EmitSignal call: the bus
    delivers the forged one to the daemon first, and the daemon handles them in that order."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)

    def send(self, daemon_name, signal, signature, *args):
        message = dbus.lowlevel.SignalMessage(PATH, NAME, signal)
        message.set_destination(self.bus.get_name_owner(daemon_name))
        message.append(*args, signature=signature)
        self.bus.send_message(message)

    def close(self):
        self.bus.close()


@pytest.fixture
def forger(session_bus):
    f = Forger(session_bus)
    yield f
    f.close()


FIELD = re.compile(r'([\w-]+)=("(?:[^"\\]|\\.)*"|\S*)')


def events(command, word):
    """The client's lines of one event word as dictionaries."""
    return [{k: json.loads(v) if v.startswith('"') else v for k, v in FIELD.findall(line)}
            for line in command.lines if line.startswith(word + " ")]


def actions(command):
    return [(e["key"], int(e["index"]), e.get("reply", "")) for e in events(command, "notification-action")]


def dismissals(command):
    return [e["key"] for e in events(command, "dismiss-notification")]


@pytest.fixture
def phone(server, daemon, build_dir, tmp_path):  # noqa: F811
    """Starts the notification server with the given capabilities, then the daemon with one link phone
    bound to a configured serial; gives the server, the daemon and a function that runs the client
    with one `notify` message (each run is a new connection of the same phone)."""
    running = []

    def start(caps, muted=(), env=None):
        srv = server(caps)
        runtime = tmp_path / "runtime"
        icons = runtime / "tarnquill" / "icons"
        icons.mkdir(parents=True)
        runtime.chmod(0o700)
        (icons / "0123456789abcdef.png").write_bytes(PNG)
        d = daemon(devices=[SERIAL], paired=[(PHONE_ID, PHONE_NAME, hashlib.sha256(TOKEN).hexdigest(), SERIAL)],
                   env={"XDG_RUNTIME_DIR": str(runtime), **(env or {})}, muted=muted)
        d.icons = icons
        fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
        client = build_dir / "testing" / "tools" / "companion_client"
        png = tmp_path / "icon.png"
        png.write_bytes(PNG)

        def argv(*args, icon=False):
            extra = ["--icon", str(png)] if icon else []
            return [str(client), "notify", *args, *extra, "--id", PHONE_ID, "--token", TOKEN.hex(), "--name", PHONE_NAME,
                    "--port", str(d.link_port), "--fp", fingerprint, "--for", "60"]

        def notify(*args, icon=False):
            c = Background(argv(*args, icon=icon), d.home.env, d.home.path)
            running.append(c)
            until(lambda: any(line.startswith("sent ") for line in c.lines), "the client's notice sent", command=c)
            return c
        notify.argv = argv
        return srv, d, notify

    yield start
    for c in running:
        c.kill()


def shown(srv, count, d):
    return until(lambda: len(srv.notify_calls()) >= count and srv.notify_calls(), f"{count} Notify call(s)",
                 command=d.command)[count - 1]


def test_a_phone_notification_shows_with_its_actions_and_only_the_servers_signals_reach_the_phone(
        phone, forger):
    srv, d, notify = phone("body actions inline-reply")
    # The icons an earlier run left behind are gone.
    assert list(d.icons.iterdir()) == []

    first = notify("--key", "k1", "--package", "org.chat", "--app", "Chat", "--title", "Anna", "--text", "1 < 2 & 'ok'",
                   "--action", "Mark read", "--reply-action", "Reply", "--open-action", "View", "--category", "call",
                   icon=True)
    app_name, replaces, app_icon, summary, body, offered, hints, expire = shown(srv, 1, d)
    assert (app_name, replaces, summary, body, expire) == (
        "Chat \u00b7 Pixel 7", 0, "Anna", "1 &lt; 2 &amp; &apos;ok&apos;", -1)
    assert list(offered) == ["default", "Открыть", "a0", "Mark read", "inline-reply", "Reply", "a2", "View"]
    [icon] = list(d.icons.iterdir())
    assert icon.read_bytes() == PNG and app_icon == str(icon)
    assert dict(hints) == {"image-path": str(icon), "x-kde-reply-placeholder-text": "Ответ…", "urgency": 2,
                           "category": "call"}

    # The default action: index -1 to the phone, and the phone's mirror asked for.
    srv.emit("ActionInvoked", "us", dbus.UInt32(1), "default")
    until(lambda: actions(first) == [("k1", -1, "")], "the default action at the phone", command=first)
    until(lambda: d.log_has(f'mirror: no connected phone matches (several connected? pass the serial) wanted="{SERIAL}"'),
          "the mirror asked for the phone", command=d.command)

    # Forged signals change nothing: the inline reply that follows still finds its notification.
    forger.send("space.orvel.TarnQuill", "ActionInvoked", "us", dbus.UInt32(1), "a0")
    forger.send("space.orvel.TarnQuill", "NotificationReplied", "us", dbus.UInt32(1), "forged")
    forger.send("space.orvel.TarnQuill", "NotificationClosed", "uu", dbus.UInt32(1), dbus.UInt32(2))
    srv.emit("NotificationReplied", "us", dbus.UInt32(1), "on my way")
    until(lambda: len(actions(first)) == 2, "the inline reply at the phone", command=first)
    assert actions(first) == [("k1", -1, ""), ("k1", 1, "on my way")]

    # Closed by the user after an action: nothing to dismiss, and the icon is no one's now.
    srv.emit("NotificationClosed", "uu", dbus.UInt32(1), dbus.UInt32(2))
    until(lambda: list(d.icons.iterdir()) == [], "the icon file deleted", command=d.command)

    # The phone again, on a new connection, with a notification it never acts on: the user's
    # dismissal reaches the phone; a forged action just before it did not count.
    second = notify("--key", "k2", "--package", "org.mail", "--app", "Mail", "--title", "", "--text", "hello",
                    "--action", "Archive")
    app_name, replaces, app_icon, summary, body, offered, hints, expire = shown(srv, 2, d)
    assert (app_name, replaces, app_icon, summary, list(offered), dict(hints)) == (
        "Mail \u00b7 Pixel 7", 0, "", "Mail", ["default", "Открыть", "a0", "Archive"], {})
    forger.send("space.orvel.TarnQuill", "ActionInvoked", "us", dbus.UInt32(2), "a0")
    srv.emit("NotificationClosed", "uu", dbus.UInt32(2), dbus.UInt32(2))
    until(lambda: dismissals(second) == ["k2"], "the dismissal at the phone", command=second)
    assert actions(second) == [] and dismissals(first) == []

    status, stderr = d.stop()
    assert status == 0, stderr


def test_icon_files_live_while_a_shown_notification_uses_them(phone):
    srv, d, notify = phone("body actions")
    notify("--key", "k1", "--app", "Chat", "--title", "one", icon=True)
    shown(srv, 1, d)
    notify("--key", "k2", "--app", "Chat", "--title", "two", icon=True)
    shown(srv, 2, d)
    [icon] = list(d.icons.iterdir())

    # The phone takes one back: the other still shows the same icon.
    notify("--remove", "k1")
    until(lambda: [args[0] for _, args in srv.mock.GetMethodCalls("CloseNotification")] == [1],
          "the first notification closed", command=d.command)
    assert icon.exists()
    # The server closes the other (it expired): no notification uses the icon any more.
    srv.emit("NotificationClosed", "uu", dbus.UInt32(2), dbus.UInt32(1))
    until(lambda: not icon.exists(), "the icon file deleted", command=d.command)

    # Shown again with the same icon: written anew.
    notify("--key", "k3", "--app", "Chat", "--title", "three", icon=True)
    assert shown(srv, 3, d)[2] == str(icon)
    assert icon.read_bytes() == PNG
    status, stderr = d.stop()
    assert status == 0, stderr


def test_snapshots_show_what_is_new_and_recent_and_close_what_the_phone_no_longer_has(phone):
    srv, d, notify = phone("body actions")
    now = int(time.time() * 1000)
    # Ten minutes old and never seen: only remembered.
    notify("--snapshot", "--key", "old", "--app", "Chat", "--title", "old", "--posted-ms", str(now - 600_000))
    posted = str(now)
    notify("--key", "k1", "--app", "Chat", "--title", "one", "--text", "first", "--posted-ms", posted)
    shown(srv, 1, d)
    # The same record again changes nothing (and "old", no longer listed, is only forgotten); a changed
    # text replaces it in place.
    notify("--snapshot", "--key", "k1", "--app", "Chat", "--title", "one", "--text", "first", "--posted-ms", posted)
    notify("--snapshot", "--key", "k1", "--app", "Chat", "--title", "one", "--text", "edited", "--posted-ms", posted)
    shown(srv, 2, d)
    # A snapshot without k1 closes it before showing what is new.
    notify("--snapshot", "--key", "k2", "--app", "Chat", "--title", "two", "--posted-ms", str(now - 60_000))
    shown(srv, 3, d)
    assert [(call[1], call[3], call[4]) for call in srv.notify_calls()] == [
        (0, "one", "first"), (1, "one", "edited"), (0, "two", "")]
    assert [args[0] for _, args in srv.mock.GetMethodCalls("CloseNotification")] == [1]
    calls = [line.split()[1] for line in srv.log.read_text().splitlines()]
    assert [c for c in calls if c in ("Notify", "CloseNotification")] == ["Notify", "Notify", "CloseNotification",
                                                                          "Notify"]
    status, stderr = d.stop()
    assert status == 0, stderr


def test_a_muted_app_is_remembered_but_never_shown(phone):
    srv, d, notify = phone("body actions", muted=["org.quiet"])
    posted = str(int(time.time() * 1000))
    notify("--key", "q1", "--package", "org.quiet", "--app", "Quiet", "--title", "hush", "--posted-ms", posted)
    notify("--key", "k1", "--package", "org.chat", "--app", "Chat", "--title", "one")
    # Shown before the next run's connection ends this one, which may drop what it has not read yet.
    shown(srv, 1, d)
    # Known already: the same record in a snapshot shows nothing either.
    notify("--snapshot", "--key", "q1", "--package", "org.quiet", "--app", "Quiet", "--title", "hush",
           "--posted-ms", posted)
    notify("--key", "k2", "--package", "org.chat", "--app", "Chat", "--title", "two")
    shown(srv, 2, d)
    assert [call[3] for call in srv.notify_calls()] == ["one", "two"]
    status, stderr = d.stop()
    assert status == 0, stderr


@pytest.mark.parametrize("key, sent, mirror", [
    ("default", [("k1", -1, "")], True),
    ("a2", [("k1", 2, "")], True),
    ("a0", [("k1", 0, "")], False),
    ("a-1", [("k1", -1, "")], False),
    ("ax", [], False),
    ("inline-reply", [], False),
])
def test_action_keys(phone, key, sent, mirror):
    srv, d, notify = phone("body actions")
    notify("--key", "k1", "--app", "Chat", "--title", "Anna", "--action", "Like", "--reply-action", "Reply",
           "--open-action", "View")
    assert list(shown(srv, 1, d)[5]) == ["default", "Открыть", "a0", "Like", "r1", "Reply", "a2", "View"]
    c = notify("--key", "k2", "--app", "Chat", "--title", "Ben")
    shown(srv, 2, d)
    srv.emit("ActionInvoked", "us", dbus.UInt32(1), key)
    # The user's dismissal afterwards shows whether the key counted as handled.
    srv.emit("NotificationClosed", "uu", dbus.UInt32(1), dbus.UInt32(2))
    # Handled after the signals above: once it arrives, they have been.
    srv.emit("ActionInvoked", "us", dbus.UInt32(2), "default")
    until(lambda: ("k2", -1, "") in actions(c), "the second notification's default action", command=c)
    assert actions(c) == sent + [("k2", -1, "")]
    assert dismissals(c) == []
    mirror_asked = [line for line in d.command.lines if f'wanted="{SERIAL}"' in line]
    assert len(mirror_asked) == (2 if mirror else 1), mirror_asked
    status, stderr = d.stop()
    assert status == 0, stderr


def test_a_server_that_signals_before_it_answers_notify_loses_no_action(phone):
    # The user's click can reach the daemon before the Notify reply it belongs to has been handled.
    srv, d, notify = phone("body actions")
    srv.mock.AddMethod(NAME, "Notify", "susssasa{sv}i", "u",
                       f"self.EmitSignal('{NAME}', 'ActionInvoked', 'us', [dbus.UInt32(7), 'a0'])\n"
                       "ret = dbus.UInt32(7)")
    c = notify("--key", "k1", "--app", "Chat", "--title", "Anna", "--action", "Like")
    until(lambda: actions(c) == [("k1", 0, "")], "the action at the phone", command=c)
    status, stderr = d.stop()
    assert status == 0, stderr


def test_without_inline_reply_the_reply_window_takes_the_text(phone, xserver, artefacts):  # noqa: F811
    srv, d, notify = phone("body actions")
    c = notify("--key", "k1", "--app", "Chat", "--title", "Anna", "--reply-action", "Reply",
               "--reply-action", "Reply all")
    _, _, _, _, _, offered, hints, _ = shown(srv, 1, d)
    assert list(offered) == ["default", "Открыть", "r0", "Reply", "r1", "Reply all"]
    assert "x-kde-reply-placeholder-text" not in hints

    title = "Ответ: Anna"
    srv.emit("ActionInvoked", "us", dbus.UInt32(1), "r1")
    [window] = until(lambda: xserver.visible_windows(title), "the reply window", command=d.command)
    xserver.xdotool("windowfocus", "--sync", window)
    xserver.xdotool("type", "--delay", "20", "see you")
    subprocess.run(["import", "-window", "root", str(artefacts("reply-window"))], env=xserver.env, check=True,
                   timeout=30)
    xserver.xdotool("key", "Return")
    until(lambda: actions(c) == [("k1", 1, "see you")], "the reply at the phone", command=c)
    until(lambda: not xserver.visible_windows(title), "the reply window closed", command=d.command)

    # An empty reply only closes the window; the default action that follows is all the phone gets.
    srv.emit("ActionInvoked", "us", dbus.UInt32(1), "r0")
    [window] = until(lambda: xserver.visible_windows(title), "the reply window again", command=d.command)
    xserver.xdotool("windowfocus", "--sync", window)
    xserver.xdotool("key", "Return")
    until(lambda: not xserver.visible_windows(title), "the empty reply window closed", command=d.command)
    srv.emit("ActionInvoked", "us", dbus.UInt32(1), "default")
    until(lambda: len(actions(c)) == 2, "the default action at the phone", command=c)
    assert actions(c) == [("k1", 1, "see you"), ("k1", -1, "")]
    status, stderr = d.stop()
    assert status == 0, stderr


def test_latency_from_the_clients_write_to_notify(phone, capsys):
    """Measured, not asserted: from the client's line after its frame write to the server's logged Notify."""
    srv, d, notify = phone("body actions")
    latency = []
    for i in range(100):
        c = subprocess.Popen([*notify.argv("--key", f"k{i}", "--app", "Chat", "--title", f"n{i}")], env=d.home.env,
                             cwd=d.home.path, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in c.stdout:
                if line.startswith("sent "):
                    written = time.time()
                    break
            shown(srv, i + 1, d)
            notified = [float(line.split()[0]) for line in srv.log.read_text().splitlines() if " Notify " in line]
            latency.append(notified[i] - written)
        finally:
            c.kill()
            c.wait()
    latency.sort()
    with capsys.disabled():
        print(f"\nNotify latency over {len(latency)} notifications: median {statistics.median(latency) * 1000:.1f} ms, "
              f"p99 {latency[98] * 1000:.1f} ms, largest {latency[-1] * 1000:.1f} ms (the log clock has millisecond steps)")
    status, stderr = d.stop()
    assert status == 0, stderr


def test_icons_are_held_once_and_those_over_the_limit_not_at_all(phone, tmp_path, capsys):
    # Without the sanitizer's quarantine of freed blocks, freed memory goes back at once, as in a
    # release build: what the readings show is what the daemon holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    srv, d, notify = phone("body actions", env={"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=0".lstrip(":")})
    # Everything a notification needs loaded before the first reading.
    notify("--key", "warm", "--app", "Chat", "--title", "warm", icon=True)
    shown(srv, 1, d)
    count, shown_before, growth = 60, 1, {}
    for size in (8 * MIB, ICON_LIMIT):
        icon = png_of(tmp_path / f"{size}.png", size)
        before = usage(d.command.proc.pid).rss_kib * 1024
        # As many as fit the phone's notice queue whole: none is dropped on the way.
        notify("--repeat", str(count), "--every-ms", "0", "--key", f"s{size}", "--app", "Chat", "--title", "big",
               "--icon", str(icon))
        total = shown_before + count
        until(lambda: len(srv.notify_calls()) == total,
              lambda: f"{total} Notify calls, {len(srv.notify_calls())} so far", timeout=600, command=d.command)
        after = usage(d.command.proc.pid).rss_kib * 1024
        growth[size] = after - before
        calls = srv.notify_calls()[shown_before:]
        assert len({call[2] for call in calls}) == 1
        assert (calls[0][2] != "") == (size <= ICON_LIMIT)
        shown_before = total
        with capsys.disabled():
            print(f"\nresident memory grew {growth[size] / MIB:.0f} MiB over {count} notifications with "
                  f"{size / MIB:.0f} MiB icons, to {after / MIB:.0f} MiB")
    # Left out, 480 MiB of icons leave little behind: kept, they were all held twice. (In a release
    # build glibc's allocator keeps some 170 MiB of the freed frames for reuse; here it is a few MiB.)
    assert growth[8 * MIB] < count * 8 * MIB // 2
    # Shown, each icon is held once.
    assert growth[ICON_LIMIT] < count * ICON_LIMIT * 3 // 2
    status, stderr = d.stop()
    assert status == 0, stderr


def test_an_icon_over_the_limit_is_left_out_and_no_icon_file_outlives_the_daemon(phone, tmp_path):
    srv, d, notify = phone("body actions")
    runtime = d.icons.parent.parent
    for i, (size, kept) in enumerate([(ICON_LIMIT, True), (ICON_LIMIT + 1, False)]):
        icon = png_of(tmp_path / f"{size}.png", size)
        notify("--key", f"k{i}", "--app", "Chat", "--title", f"{size} bytes", "--icon", str(icon))
        _, _, app_icon, summary, _, _, hints, _ = shown(srv, i + 1, d)
        assert summary == f"{size} bytes"
        if kept:
            [file] = list(d.icons.iterdir())
            assert (app_icon, dict(hints)) == (str(file), {"image-path": str(file)})
            assert file.read_bytes() == icon.read_bytes()
        else:
            assert (app_icon, dict(hints)) == ("", {})
    assert len(list(d.icons.iterdir())) == 1

    status, stderr = d.stop()
    assert status == 0, stderr
    assert [p for p in runtime.rglob("*") if not p.is_dir()] == []


def test_a_phone_keeps_its_newest_notifications_and_the_oldest_go_with_their_icons(phone, tmp_path):
    srv, d, notify = phone("body actions")
    own = png_of(tmp_path / "own.png", len(PNG) + 1)
    posted = str(int(time.time() * 1000))
    first = ("--key", "first", "--app", "Chat", "--title", "first", "--posted-ms", posted, "--icon", str(own))
    notify(*first)
    shown(srv, 1, d)
    [own_file] = list(d.icons.iterdir())
    # The rest in batches the phone's notice queue holds whole, each shown before the next.
    batch = 50
    for b in range(KNOWN_LIMIT // batch):
        notify("--repeat", str(batch), "--every-ms", "0", "--key", f"b{b}", "--app", "Chat", "--title", "more",
               icon=True)
        shown(srv, 1 + batch * (b + 1), d)
    # The first one made room for the last: closed, and its icon file with it; the shared one stays.
    assert [args[0] for _, args in srv.mock.GetMethodCalls("CloseNotification")] == [1]
    assert not own_file.exists()
    assert [p.read_bytes() for p in d.icons.iterdir()] == [PNG]

    # Forgotten, not only closed: the same record in a snapshot is new again, and everything else
    # the phone no longer lists is closed before it shows.
    notify("--snapshot", *first)
    assert shown(srv, KNOWN_LIMIT + 2, d)[1:4] == [0, str(own_file), "first"]
    closed = [args[0] for _, args in srv.mock.GetMethodCalls("CloseNotification")]
    assert sorted(closed) == list(range(1, KNOWN_LIMIT + 2))
    status, stderr = d.stop()
    assert status == 0, stderr
