"""The daemon's tray as a tray host sees it: the real `status-notifier-watcher` on a private session
bus lists the item whether it starts before or after the daemon, and again after a restart; a small
dbusmenu client reads the menu, the icon and the tooltip, follows LayoutUpdated and NewToolTip, and
clicks. A link phone (the test companion client) and the emulator phone in full mode fill the menu."""
import hashlib
import os
import struct
import subprocess
import time

import gi
import pytest

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from testing.fixtures.processes import Background  # noqa: E402
from test_daemon import TOKEN, daemon, notifications, xserver  # noqa: E402,F401
from test_mirror_window import until  # noqa: E402

APP = "space.orvel.TarnQuill"
ITEM, MENU = "/StatusNotifierItem", "/MenuBar"
ITEM_IFACE, MENU_IFACE = "org.kde.StatusNotifierItem", "com.canonical.dbusmenu"
WATCHER = "org.kde.StatusNotifierWatcher"
LINK_ID, LINK_NAME = "phone-1", "Pixel 7"
PAIRED = [(LINK_ID, LINK_NAME, hashlib.sha256(TOKEN).hexdigest())]
FIXED = ["", "Настройки…", "Выход"]


class Host:
    """A tray host's side of the bus: the daemon's two objects and the watcher, through GDBus."""

    def __init__(self, address):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.signals = []
        for iface, name in ((MENU_IFACE, "LayoutUpdated"), (ITEM_IFACE, "NewToolTip")):
            self.conn.signal_subscribe(None, iface, name, None, None, Gio.DBusSignalFlags.NONE, self._got, None)

    def _got(self, conn, sender, path, iface, name, params, data):
        self.signals.append((name, params.unpack()))

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def call(self, dest, path, iface, method, args=None, reply=None):
        result = self.conn.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                     Gio.DBusCallFlags.NONE, 10_000, None)
        return result.unpack() if result is not None else None

    def prop(self, dest, path, iface, name):
        return self.call(dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)),
                         "(v)")[0]

    def owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             GLib.Variant("(s)", (name,)), "(s)")[0]
        except GLib.Error:
            return None

    def registered(self):
        """The watcher's RegisteredStatusNotifierItems, or None while no watcher answers."""
        try:
            return self.prop(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredStatusNotifierItems")
        except GLib.Error:
            return None

    def layout(self):
        revision, (root, props, children) = self.call(APP, MENU, MENU_IFACE, "GetLayout",
                                                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        assert (root, props) == (0, {"children-display": "submenu"})
        # One level deep: no item has children of its own.
        assert all(sub == [] for _, _, sub in children)
        return revision, [(i, p) for i, p, _ in children]

    def labels(self):
        return [p.get("label", "") for _, p in self.layout()[1]]

    def id_of(self, label):
        return next(i for i, p in self.layout()[1] if p.get("label") == label)

    def click(self, item, event="clicked"):
        return self.call(APP, MENU, MENU_IFACE, "Event", GLib.Variant("(isvu)", (item, event, GLib.Variant("s", ""), 0)))


@pytest.fixture
def host(session_bus):
    return Host(session_bus)


@pytest.fixture
def watcher(session_bus):
    """Starts the real watcher on the private bus; each call starts one more, all killed at the end."""
    started = []

    def start():
        proc = subprocess.Popen(["status-notifier-watcher"], env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": session_bus},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()
        proc.wait(10)


def ours(host):
    """Whether the watcher lists the item of the daemon's connection."""
    unique = host.owner(APP)
    items = host.registered() or []
    return unique is not None and any(item.startswith(unique) for item in items)


def test_the_watcher_lists_the_item_started_before_the_daemon_and_after_each_restart(daemon, host, watcher):  # noqa: F811
    first = watcher()
    until(lambda: host.registered() is not None, "the watcher on the bus")
    d = daemon()
    until(lambda: ours(host), lambda: f"the item in {host.registered()}", command=d.command)

    for _ in range(2):
        first.kill()
        first.wait(10)
        until(lambda: host.registered() is None, "the watcher gone")
        first = watcher()
        until(lambda: ours(host), lambda: f"the item in {host.registered()} again", command=d.command)

    status, stderr = d.stop()
    assert status == 0, stderr


# A watcher that takes its name a second before it exports its object, as a panel starting up may;
# it prints each service registered with it.
SLOW_WATCHER = """
import sys, time
from gi.repository import Gio, GLib
xml = '<node><interface name="org.kde.StatusNotifierWatcher"><method name="RegisterStatusNotifierItem">' \\
      '<arg type="s" direction="in"/></method></interface></node>'
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 0)), None, 0, -1)
time.sleep(1)
def call(conn, sender, path, iface, method, args, invocation):
    print(args.unpack()[0], flush=True)
    invocation.return_value(None)
bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], call, None, None)
GLib.MainLoop().run()
"""


def test_a_watcher_that_exports_its_object_late_still_gets_the_item(daemon, host, session_bus):  # noqa: F811
    """No watcher at start: one warning, and the item still goes to the watcher that comes later, whose
    early answers (no object yet) warn of nothing."""
    d = daemon()
    until(lambda: d.log_has("no tray"), "the warning of no watcher", command=d.command)
    slow = Background(["/usr/bin/python3", "-c", SLOW_WATCHER], {**os.environ, "DBUS_SESSION_BUS_ADDRESS": session_bus},
                      None)
    try:
        until(lambda: slow.lines, "the item registered", command=slow)
        assert slow.lines == [host.owner(APP) + "\n"]
    finally:
        slow.proc.kill()
        slow.proc.wait()
    warned = [line for line in d.command.lines if "no tray" in line]
    assert len(warned) == 1 and warned[0].endswith(
        "WARN tarnquill::tray: no tray (StatusNotifierWatcher): the name org.kde.StatusNotifierWatcher has no owner\n")
    status, stderr = d.stop()
    assert status == 0, stderr


def test_without_phones_the_menu_icon_and_tooltip_and_a_click_on_quit(daemon, host, watcher):  # noqa: F811
    d = daemon()
    # The panel comes after the daemon.
    watcher()
    until(lambda: ours(host), lambda: f"the item in {host.registered()}", command=d.command)

    revision, items = host.layout()
    assert revision == 1
    assert items == [
        (1, {"label": "Нет известных телефонов", "enabled": False}),
        (2, {"type": "separator"}),
        (3, {"label": "Настройки…", "enabled": True}),
        (4, {"label": "Выход", "enabled": True}),
    ]
    group = host.call(APP, MENU, MENU_IFACE, "GetGroupProperties", GLib.Variant("(aias)", ([3, 0, 99, 1], [])),
                      "(a(ia{sv}))")[0]
    assert group == [(3, {"label": "Настройки…", "enabled": True}), (1, {"label": "Нет известных телефонов",
                                                                         "enabled": False})]
    assert host.call(APP, MENU, MENU_IFACE, "GetProperty", GLib.Variant("(is)", (1, "label")), "(v)") == ("",)
    assert host.call(APP, MENU, MENU_IFACE, "AboutToShow", GLib.Variant("(i)", (1,)), "(b)") == (False,)
    assert host.call(APP, MENU, MENU_IFACE, "AboutToShowGroup", GLib.Variant("(ai)", ([1, 2],)), "(aiai)") == ([], [])
    assert host.call(APP, MENU, MENU_IFACE, "EventGroup",
                     GLib.Variant("(a(isvu))", ([(4, "clicked", GLib.Variant("s", ""), 0)],)), "(ai)") == ([],)
    assert host.prop(APP, MENU, MENU_IFACE, "Version") == 3
    assert host.prop(APP, MENU, MENU_IFACE, "IconThemePath") == []

    for name, want in (("Category", "Communications"), ("Id", "tarnquill"), ("Title", "TarnQuill"),
                       ("Status", "Active"), ("IconName", APP), ("ItemIsMenu", False), ("Menu", MENU)):
        assert host.prop(APP, ITEM, ITEM_IFACE, name) == want, name
    icon_name, pixmaps, title, body = host.prop(APP, ITEM, ITEM_IFACE, "ToolTip")
    assert (icon_name, pixmaps, body) == (APP, [], "Нет подключённых телефонов")
    assert title.startswith("TarnQuill ")

    icons = host.prop(APP, ITEM, ITEM_IFACE, "IconPixmap")
    assert [(w, h, len(data)) for w, h, data in icons] == [(s, s, s * s * 4) for s in (22, 32, 48, 64)]
    data = icons[0][2]
    centre = (11 * 22 + 11) * 4
    # A, R, G, B: the dark body is opaque, the corner transparent.
    assert tuple(data[centre:centre + 4]) == (255, 10, 10, 10)
    assert data[0] == 0

    # Nothing to show: a left click, other event names and clicks on items without a command do nothing.
    host.call(APP, ITEM, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (0, 0)))
    host.click(4, "hovered")
    for item in (0, 1, 2, 99, -1):
        host.click(item)
    assert host.labels() == ["Нет известных телефонов", *FIXED]
    assert d.command.running()

    host.click(4)
    assert d.command.finish()[0] == 0


def link_phone(d, build_dir, *args):
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    client = build_dir / "testing" / "tools" / "companion_client"
    return Background([str(client), *args, "--id", LINK_ID, "--token", TOKEN.hex(), "--name", LINK_NAME,
                       "--port", str(d.link_port), "--fp", fingerprint], d.home.env, d.home.path)


LINK_MENU = [f"{LINK_NAME} — базовый режим", "    Экран и звук — включить полный режим…", "    Отправить файл…",
             "    Найти телефон (звонок)", *FIXED]


def settings_opened(d, xserver):
    """The settings window of the daemon is up (or, in a build without one, its stand-in said so)."""
    shown = xserver.xdotool("search", "--onlyvisible", "--pid", str(d.command.proc.pid)).stdout.split()
    return shown or d.log_has("the settings window is not part of this build")


def test_a_link_phone_fills_the_menu_rings_and_its_stale_item_runs_nothing(daemon, host, build_dir, xserver):  # noqa: F811
    d = daemon(paired=PAIRED)
    assert host.layout()[0] == 1
    phone = link_phone(d, build_dir, "hello", "--for", "0")
    try:
        until(lambda: (host.pump(), host.labels() == LINK_MENU)[1], lambda: f"the link phone's items in {host.labels()}",
              command=d.command)
        revision = host.layout()[0]
        assert revision > 1
        host.pump()
        names = [name for name, _ in host.signals]
        assert names[:2] == ["LayoutUpdated", "NewToolTip"]
        assert ("LayoutUpdated", (revision, 0)) in host.signals
        _, _, _, body = host.prop(APP, ITEM, ITEM_IFACE, "ToolTip")
        assert body == f"Подключено: {LINK_NAME}"

        find = host.id_of("    Найти телефон (звонок)")
        host.click(find)
        until(lambda: any(line == "find-phone ring=1\n" for line in phone.lines), "the ring at the phone",
              command=phone)
    finally:
        phone.kill()

    until(lambda: host.labels() == ["Нет известных телефонов", *FIXED], lambda: f"the menu without the phone: {host.labels()}",
          command=d.command)
    # The host still shows the older menu: its click on the phone's item must not land on
    # whatever sits there now.
    host.click(find)
    host.click(host.id_of("Настройки…"))
    # Idle callbacks run in their order: once the settings window is up, the stale click is done.
    until(lambda: settings_opened(d, xserver), "the settings window", command=d.command)
    assert d.command.running()

    status, stderr = d.stop()
    assert status == 0, stderr


def test_a_full_mode_phone_opens_its_screen_from_a_left_click_and_from_the_menu(daemon, host, make_phone, xserver,  # noqa: F811
                                                                                notifications):
    phone = make_phone()
    d = daemon(devices=[phone.adb_serial()], full_mode=True)
    header = "Pixel 7 — полный режим"
    until(lambda: header in host.labels(), lambda: f"the phone in full mode in {host.labels()}", timeout=60,
          command=d.command)
    assert host.labels() == [header, "    Показать экран", "    Звук на ПК", "    Веб-камера", *FIXED]
    toggles = {p["label"]: (p["toggle-type"], p["toggle-state"]) for _, p in host.layout()[1] if "toggle-type" in p}
    assert toggles == {"    Звук на ПК": ("checkmark", 0), "    Веб-камера": ("checkmark", 0)}

    title = "TarnQuill \u2014 Pixel 7"
    host.call(APP, ITEM, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (10, 10)))
    [window] = until(lambda: xserver.visible_windows(title), "the mirror window", command=d.command)
    xserver.close(window)
    until(lambda: not xserver.visible_windows(title), "the mirror window closed", command=d.command)

    host.click(host.id_of("    Показать экран"))
    until(lambda: xserver.visible_windows(title), "the mirror window again", command=d.command)

    # No loopback camera device here: the user is told where to set it up, and nothing starts.
    host.click(host.id_of("    Веб-камера"))
    until(lambda: notifications.exists() and "Веб-камера не настроена" in notifications.read_text(),
          "the webcam notice", command=d.command)
    assert "v4l2loopback" in notifications.read_text()
    toggles = {p["label"]: p["toggle-state"] for _, p in host.layout()[1] if "toggle-type" in p}
    assert toggles == {"    Звук на ПК": 0, "    Веб-камера": 0}

    status, stderr = d.stop()
    assert status == 0, stderr


CHOOSER = "Отправить файл на телефон"


def choose(host, xserver, d, path):
    """A click on the phone's send item, then the user's way through GTK's file chooser: the
    location field (Ctrl+L), the path, Enter; `path` None cancels with Escape."""
    def open_choosers():
        return xserver.xdotool("search", "--onlyvisible", "--name", f"^{CHOOSER}$").stdout.split()

    host.click(host.id_of("    Отправить файл…"))
    [window] = until(open_choosers, "the file chooser", command=d.command)
    xserver.xdotool("windowfocus", "--sync", window)
    if path is not None:
        xserver.xdotool("key", "ctrl+l")
        xserver.xdotool("type", "--delay", "20", str(path))
    # The entry's completion may take the first Enter, as it does when a user types fast.
    for _ in range(5):
        xserver.xdotool("key", "Escape" if path is None else "Return")
        try:
            until(lambda: not open_choosers(), "the file chooser closed", timeout=3, command=d.command)
            return
        except AssertionError:
            continue
    until(lambda: not open_choosers(), "the file chooser closed", command=d.command)


def test_a_file_chosen_in_the_chooser_is_reported_sent_only_once_the_phone_confirmed_it(  # noqa: F811
        daemon, home, host, build_dir, notifications, xserver, tmp_path):
    # Without recent files the chooser opens on a folder, where the typed path is taken at once.
    (home.config_dir / "gtk-4.0").mkdir(parents=True)
    (home.config_dir / "gtk-4.0" / "settings.ini").write_text("[Settings]\ngtk-recent-files-enabled=false\n")
    d = daemon(paired=PAIRED)
    received = tmp_path / "received"
    received.mkdir()
    sent = tmp_path / "report.pdf"
    sent.write_bytes(os.urandom(600_000))

    def notices():
        return notifications.read_text() if notifications.exists() else ""

    phone = link_phone(d, build_dir, "hello", "--download-dir", str(received), "--for", "0", "--quiet")
    try:
        until(lambda: "    Отправить файл…" in host.labels(), "the link phone's items", command=d.command)
        # Cancelling sends nothing.
        choose(host, xserver, d, None)
        choose(host, xserver, d, sent)
        until(lambda: any(line.startswith("received-file ") for line in phone.lines), "the file at the phone",
              command=phone)
        assert (received / sent.name).read_bytes() == sent.read_bytes()
        until(lambda: f"Файл отправлен на «{LINK_NAME}»" in notices(), "the sent notice", command=d.command)
        assert sent.name in notices()
        assert len([line for line in phone.lines if line.startswith("received-file ")]) == 1
    finally:
        phone.kill()
    until(lambda: "    Отправить файл…" not in host.labels(), "the phone's items gone", command=d.command)

    # This phone cannot write the file and says so: no "sent" notice, the phone's own reason instead.
    before = notices().count("Файл отправлен")
    refusing = link_phone(d, build_dir, "hello", "--download-dir", str(tmp_path / "missing"), "--for", "0", "--quiet")
    try:
        until(lambda: "    Отправить файл…" in host.labels(), "the refusing phone's items", command=d.command)
        choose(host, xserver, d, sent)
        until(lambda: "Файл не отправлен" in notices(), "the not-sent notice", command=d.command)
        assert "cannot write" in notices()
        assert notices().count("Файл отправлен") == before
    finally:
        refusing.kill()

    status, stderr = d.stop()
    assert status == 0, stderr


class SoundServer:
    """A private PulseAudio server with a null sink "out"; `env` points a client at it."""

    def __init__(self, tmp_path):
        runtime = tmp_path / "pulse"
        runtime.mkdir()
        socket = runtime / "native"
        env = {**os.environ, "HOME": str(runtime), "XDG_RUNTIME_DIR": str(runtime), "PULSE_RUNTIME_PATH": str(runtime),
               "PULSE_STATE_PATH": str(runtime), "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        self.proc = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                      f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
                                      "--load=module-null-sink sink_name=out"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {"PULSE_SERVER": f"unix:{socket}"}
        until(lambda: subprocess.run(["pactl", "info"], env={**os.environ, **self.env},
                                     capture_output=True).returncode == 0, "the sound server")

    def record(self, seconds):
        """What the null sink plays for `seconds`: signed 16-bit little-endian stereo at 48 kHz."""
        rec = subprocess.Popen(["parec", "-d", "out.monitor", "--raw", "--format=s16le", "--rate=48000",
                                "--channels=2"], env={**os.environ, **self.env}, stdout=subprocess.PIPE)
        time.sleep(seconds)
        rec.terminate()
        data, _ = rec.communicate(timeout=10)
        return data

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def sound(tmp_path):
    server = SoundServer(tmp_path)
    try:
        yield server
    finally:
        server.stop()


def tone_crossings(data):
    """The left channel's tone in Hz, from the median distance of its rising zero crossings over the loud part
    of a recording: a gap where a loaded machine fed the sink late lengthens a few distances, not the median,
    while bytes lost or misplaced in the stream leave no steady tone at all."""
    left = [v for i, (v,) in enumerate(struct.iter_unpack("<h", data[:len(data) // 4 * 4])) if i % 2 == 0]
    loud = [i for i, v in enumerate(left) if abs(v) > 1000]
    if len(loud) < 48000 // 2:
        return 0
    part = left[loud[0]:loud[-1]]
    rising = [i for i, (a, b) in enumerate(zip(part, part[1:])) if a < 0 <= b]
    distances = sorted(b - a for a, b in zip(rising, rising[1:]))
    if len(distances) < 100:
        return 0
    # The mean of the middle half: a 1 kHz tone at 48 kHz gives 48 samples, never a fraction.
    middle = distances[len(distances) // 4:len(distances) * 3 // 4]
    return 48000 * len(middle) / sum(middle)


def whole_tone(record, what):
    """Waits for 2 s of the phone's 1 kHz tone, whole, from `record()`; a recording with a gap (a loaded
    machine starves the sound server now and then) is taken again."""
    heard = []

    def whole():
        heard.append(tone_crossings(record()))
        return 990 <= heard[-1] <= 1010

    until(whole, lambda: f"{what} (crossings per second heard: {heard})", timeout=40)


def audio_state(host):
    return {p["label"]: p["toggle-state"] for _, p in host.layout()[1] if "toggle-type" in p}.get("    Звук на ПК")


def test_the_sound_item_plays_the_phone_on_the_computer_and_stops_it(daemon, host, make_phone, sound):  # noqa: F811
    phone = make_phone()
    phone.tones["tarnquill-audio"] = 1000
    phone.faults.pcm_split = True
    d = daemon(devices=[phone.adb_serial()], full_mode=True, env=sound.env)

    until(lambda: audio_state(host) == 0, "the phone's sound item", timeout=60, command=d.command)
    host.click(host.id_of("    Звук на ПК"))
    until(lambda: audio_state(host) == 1, "the sound item checked", command=d.command)
    phone.journal.wait_for("stream_request", socket="tarnquill-audio", timeout=20)
    # The phone's tone, sent in pieces of odd sizes, plays whole on the computer.
    whole_tone(lambda: sound.record(2), "the phone's tone in the sink")

    host.click(host.id_of("    Звук на ПК"))
    until(lambda: audio_state(host) == 0, "the sound item unchecked", command=d.command)
    phone.journal.wait_for("audio", socket="tarnquill-audio", event="stop", timeout=20)

    status, stderr = d.stop()
    assert status == 0, stderr


def test_a_dead_sound_server_turns_the_sound_item_off_by_itself(daemon, host, make_phone, sound):  # noqa: F811
    phone = make_phone()
    d = daemon(devices=[phone.adb_serial()], full_mode=True, env=sound.env)
    until(lambda: audio_state(host) == 0, "the phone's sound item", timeout=60, command=d.command)
    host.click(host.id_of("    Звук на ПК"))
    until(lambda: audio_state(host) == 1, "the sound item checked", command=d.command)
    phone.journal.wait_for("stream_request", socket="tarnquill-audio", timeout=20)

    sound.stop()
    until(lambda: audio_state(host) == 0, "the sound item unchecked by itself", command=d.command)
    until(lambda: d.log_has("audio: video pipeline: "), "the bridge's warning", command=d.command)

    status, stderr = d.stop()
    assert status == 0, stderr
