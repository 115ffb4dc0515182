"""`tarnquill daemon`: the single-instance GTK application under Xvfb on a private session bus, with the
real adb server; its actions reached from a second process, its way out on a stop signal, a link
phone's file landing in Downloads with a desktop notification, and the files `cmake --install` puts
in place for starting it at login."""
import hashlib
import os
import signal
import socket
import struct
import subprocess
import time

import gi
import pytest

from testing.fixtures.sanitizers import lsan_options
from test_mirror_window import forwards, until, xserver  # noqa: F401

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

START_LINE = "daemon running for {} known phone(s); tray menu or `tarnquill mirror [serial]` opens a window"
ALREADY = "a tarnquill daemon is already running \u2014 opened its settings"
SETTINGS_TITLE = "TarnQuill \u2014 настройки"
TOKEN = bytes(range(32))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def notifications(session_bus, tmp_path):
    """python3-dbusmock's notification server on the private bus; the log of the calls it took."""
    log = tmp_path / "notifications.log"
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": session_bus}
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon",
                             "-l", str(log)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until(lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
            env=env, capture_output=True, text=True).stdout, "the notification server on the bus")
        yield log
    finally:
        proc.terminate()
        proc.wait(10)


class Daemon:
    """Writes the settings, then runs `tarnquill daemon` in the background."""

    def __init__(self, spawn, run, home, adb_server, artifacts, session_bus, xserver, devices=(), paired=(),
                 full_mode=False, env=None, muted=(), extra=""):
        """`full_mode` is one flag for every phone, or a map from serial to flag; `extra` is more
        TOML for the settings file."""
        self.home, self.adb_server, self.run_cmd = home, adb_server, run
        self.link_port = free_port()
        settings = home.config_dir / "tarnquill"
        settings.mkdir(parents=True, exist_ok=True)

        def mode(serial):
            on = full_mode.get(serial, False) if isinstance(full_mode, dict) else full_mode
            return "true" if on else "false"
        text = "".join(f'[devices."{serial}"]\nfull_mode = {mode(serial)}\n\n' for serial in devices)
        text += f"[link]\nport = {self.link_port}\n\n"
        # A paired record may carry the adb serial it is bound to as its fourth item.
        text += "".join(f'[[link.paired]]\nid = "{p[0]}"\nname = "{p[1]}"\nsecret_sha256 = "{p[2]}"\n'
                        + "".join(f'serial = "{serial}"\n' for serial in p[3:]) + "\n" for p in paired)
        if muted:
            text += "[notifications]\nmuted = [" + ", ".join(f'"{p}"' for p in muted) + "]\n"
        text += extra
        (settings / "config.toml").write_text(text)
        self.settings = settings
        self.env = {**dict(ADB_SERVER_SOCKET=adb_server.socket_spec, DBUS_SESSION_BUS_ADDRESS=session_bus,
                           NO_COLOR="1", WAYLAND_DISPLAY=None, LSAN_OPTIONS=lsan_options("print_suppressions=0"),
                           **artifacts.env, **xserver.env), **(env or {})}
        self.command = spawn("daemon", env=self.env)
        self.command.wait_for_line(START_LINE.format(len(devices)))

    def again(self, *args):
        return self.run_cmd(*args, env=self.env)

    def log_has(self, text):
        return any(text in line for line in self.command.lines)

    def stop(self, sig=signal.SIGTERM):
        self.command.proc.send_signal(sig)
        return self.command.finish()


@pytest.fixture
def daemon(spawn, run, home, adb_server, artifacts, session_bus, xserver):
    return lambda **kw: Daemon(spawn, run, home, adb_server, artifacts, session_bus, xserver, **kw)


def test_without_a_graphical_session_the_daemon_refuses_before_any_adb_work(run):
    # Nothing listens on port 1: reaching for the adb server would give another error.
    r = run("daemon", env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "ADB_SERVER_SOCKET": "tcp:127.0.0.1:1"})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: no graphical session yet (WAYLAND_DISPLAY/DISPLAY unset)\n")


def test_an_empty_wayland_display_passes_but_broken_settings_stop_the_daemon(run, home, adb_server):
    # The same file costs the other commands only the language choice.
    (home.config_dir / "tarnquill").mkdir(parents=True)
    (home.config_dir / "tarnquill" / "config.toml").write_text("[video\n")
    r = run("daemon", env={"DISPLAY": None, "WAYLAND_DISPLAY": "", "ADB_SERVER_SOCKET": adb_server.socket_spec})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: ") and "graphical session" not in r.stderr
    assert "config.toml" in r.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_one_daemon_per_session_reached_by_later_commands_and_ended_by_a_signal(daemon, xserver, sig):
    d = daemon(devices=["R5CT1", "emulator-5554"])

    # The daemon's own start is its first activation: it opens nothing.
    assert not d.log_has("settings window")
    second = d.again("daemon")
    assert (second.returncode, second.stdout) == (0, ALREADY + "\n")
    until(lambda: len(xserver.visible_windows(SETTINGS_TITLE)) == 1, "the settings window", command=d.command)

    asked = d.again("mirror", "NOPE")
    assert (asked.returncode, asked.stdout) == (0, "asked the running daemon to open the window\n")
    until(lambda: d.log_has('mirror: no connected phone matches (several connected? pass the serial) wanted="NOPE"'),
          "the mirror warning", command=d.command)

    status, stderr = d.stop(sig)
    assert status == 0, stderr
    assert forwards(d.adb_server) == []
    # Gone from the bus: the next daemon would start instead of activating this one.
    gone = d.again("mirror", "NOPE")
    assert "asked the running daemon" not in gone.stdout


def test_a_link_phone_sends_a_file_that_lands_in_downloads_with_a_notification(daemon, home, build_dir, notifications,
                                                                               tmp_path):
    incoming = home.path / "Incoming"
    (home.config_dir).mkdir(parents=True, exist_ok=True)
    (home.config_dir / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
    d = daemon(paired=[("phone-1", "Pixel 7", hashlib.sha256(TOKEN).hexdigest())])
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()

    sent = tmp_path / "holiday photo.jpg"
    sent.write_bytes(os.urandom(300_000))
    client = build_dir / "testing" / "tools" / "companion_client"
    r = subprocess.run([str(client), "send-file", str(sent), "--id", "phone-1", "--token", TOKEN.hex(),
                        "--name", "Pixel 7", "--port", str(d.link_port), "--fp", fingerprint, "--quiet"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (incoming / sent.name).read_bytes() == sent.read_bytes()

    def notified():
        return notifications.exists() and "Файл с телефона «Pixel 7»" in notifications.read_text()
    until(notified, "the received-file notification", command=d.command)
    assert "holiday photo.jpg" in notifications.read_text()

    status, stderr = d.stop()
    assert status == 0, stderr


def test_strangers_on_the_link_and_a_huge_mirror_serial_barely_grow_the_daemons_log(daemon, build_dir, session_bus):
    d = daemon()
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    before = sum(len(line) for line in list(d.command.lines))

    client = build_dir / "testing" / "tools" / "companion_client"
    for _ in range(20):
        r = subprocess.run([str(client), "hello", "--id", "x" * 60_000, "--token", "00" * 32, "--port", str(d.link_port),
                            "--fp", fingerprint], capture_output=True, text=True, timeout=60)
        assert r.returncode == 1 and "not paired with this PC" in r.stdout, r.stdout[-2000:] + r.stderr[-2000:]

    # Any process on the session bus may activate the daemon's actions, with any argument.
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(session_bus, flags, None, None)
    bus.call_sync("space.orvel.TarnQuill", "/space/orvel/TarnQuill", "org.gtk.Actions", "Activate",
                  GLib.Variant("(sava{sv})", ("mirror", [GLib.Variant("s", "S" * (4 << 20))], {})), None,
                  Gio.DBusCallFlags.NONE, 60_000, None)
    until(lambda: d.log_has("mirror: no connected phone matches"), "the mirror warning", command=d.command)
    status, stderr = d.stop()
    assert status == 0, stderr

    grown = sum(len(line) for line in d.command.lines) - before
    assert grown < 80 * 1024, f"{grown} bytes of log"
    warned = [line for line in d.command.lines if "mirror: no connected phone matches" in line]
    assert len(warned) == 1 and 'wanted="SSS' in warned[0] and "S\u2026\"" in warned[0], warned[0][:400]


def test_install_puts_a_valid_user_unit_and_desktop_entry_under_the_prefix(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    binary = prefix / "bin" / "tarnquill"
    unit = prefix / "lib" / "systemd" / "user" / "tarnquill.service"
    entry = prefix / "share" / "applications" / "space.orvel.TarnQuill.desktop"
    assert binary.is_file() and os.access(binary, os.X_OK)
    assert f"ExecStart={binary} daemon\n" in unit.read_text()

    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    verified = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], capture_output=True, text=True,
                              env={**os.environ, "XDG_RUNTIME_DIR": str(runtime)}, timeout=60)
    assert (verified.returncode, verified.stderr) == (0, "")
    validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=60)
    assert (validated.returncode, validated.stdout) == (0, "")

    # The entry's icon is there, drawn at every hicolor size a desktop asks for.
    [icon] = [line.split("=", 1)[1] for line in entry.read_text().splitlines() if line.startswith("Icon=")]
    for size in (16, 22, 24, 32, 48, 64, 128, 256):
        assert png_size(prefix / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{icon}.png") == (size, size)


def png_size(path):
    data = path.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and data[12:16] == b"IHDR", path
    return struct.unpack(">II", data[16:24])
