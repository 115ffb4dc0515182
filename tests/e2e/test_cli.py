"""The command line: usage, help, version, exit statuses and the error report."""
import os
import pathlib
import signal
import subprocess

import pytest

from testing.fixtures.adb import detach

USAGE = """usage: tarnquill <command>

commands:
  devices                    list adb devices and wireless devices seen via mDNS
  connect [<host:port>]      connect over Wi-Fi; without target: every advertised device
  pair <host:port> <code>    pair using the 6-digit code from "Pair device with pairing code"
  pair --qr                  show a QR code for "Pair device with QR code"
  watch                      keep known devices connected (auto-reconnect)
  clip [<serial>]            bootstrap the phone and sync the clipboard
  mirror [<serial>]          phone screen in a window with mouse/keyboard control, plus clipboard sync
                             (with a daemon running, the daemon opens the window)
  daemon                     keep every known phone connected, share the clipboard with all of them,
                             open mirror windows on request (`tarnquill mirror`)

environment:
  TARNQUILL_LOG              log filter, e.g. TARNQUILL_LOG=debug
  ADB_SERVER_SOCKET          tcp:<host>:<port> of the adb server (default tcp:localhost:5037)
  TARNQUILL_SERVER_JAR       android/server jar (default: server.jar next to tarnquill)
  TARNQUILL_COMPANION_APK    android/companion APK (default: companion.apk next to tarnquill)
"""

VERSION = "tarnquill " + (pathlib.Path(os.environ.get("TQ_BUILD_DIR", "")) / "version.txt").read_text().strip() + "\n"


@pytest.mark.parametrize("args", [
    [], ["help", "devices"], ["DEVICES"], ["Help"], ["-v"], ["--Version"], ["pair", "x"], ["pair"],
    ["daemon", "now"], ["connect", "a", "b"], ["pair", "a", "b", "c"], ["frobnicate"],
], ids=repr)
def test_usage_error_prints_usage_on_stderr_with_status_2(run, args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", USAGE)


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_prints_usage_on_stdout(run, word):
    r = run(word)
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, "")


@pytest.mark.parametrize("word", ["-V", "--version"])
def test_version(run, word):
    r = run(word)
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION, "")


@pytest.mark.parametrize("text", ['[video]\nmax_fps = "60"\n', "[video\n", "\xff\xfe"], ids=["type", "syntax", "binary"])
def test_broken_settings_only_cost_the_language(run, home, text):
    settings = home.config_dir / "tarnquill"
    settings.mkdir(parents=True)
    (settings / "config.toml").write_bytes(text.encode("latin-1"))
    assert run("--version").stdout == VERSION
    r = run("help")
    assert (r.returncode, r.stdout) == (0, USAGE)


@pytest.mark.parametrize("value, message", [
    ("localhost:5037", "ADB_SERVER_SOCKET must be tcp:<host>:<port>"),
    ("unix:/tmp/adb", "ADB_SERVER_SOCKET must be tcp:<host>:<port>"),
    ("tcp", "ADB_SERVER_SOCKET must be tcp:<host>:<port>"),
    ("tcp:", "invalid socket address"),
    ("tcp:localhost", "invalid socket address"),
    ("tcp:localhost:70000", "invalid port value"),
])
@pytest.mark.parametrize("args", [["help"], ["--version"], ["devices"], []], ids=repr)
def test_malformed_adb_server_socket_fails_before_the_command(run, value, message, args):
    r = run(*args, env={"ADB_SERVER_SOCKET": value})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"Error: {message}\n")


@pytest.mark.parametrize("value", ["tcp:127.0.0.1:5037", "tcp:[::1]:5037", "tcp:localhost:5037"])
def test_well_formed_adb_server_socket(run, value):
    r = run("help", env={"ADB_SERVER_SOCKET": value})
    assert (r.returncode, r.stdout) == (0, USAGE)


def test_error_report_without_causes(run):
    r = run("watch")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Error: no known devices; connect or pair one first (tarnquill connect / pair)\n"


def test_error_report_with_one_cause_spanning_lines(run, home):
    settings = home.config_dir / "tarnquill"
    settings.mkdir(parents=True)
    (settings / "config.toml").write_text('[devices.x]\n[webcam]\nmax_fps = "60"\n')
    r = run("watch")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (
        f"Error: parsing {settings / 'config.toml'}\n"
        "\n"
        "Caused by:\n"
        "    TOML parse error at line 3, column 11\n"
        "      |\n"
        '    3 | max_fps = "60"\n'
        "      |           ^^^^\n"
        '    invalid type: string "60", expected u32\n'
    )


def test_settings_key_of_20000_parts_is_an_error_not_a_crash(run, home):
    settings = home.config_dir / "tarnquill"
    settings.mkdir(parents=True)
    (settings / "config.toml").write_text("[" + ".".join(["a"] * 20000) + "]\n")
    r = run("watch")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (
        f"Error: parsing {settings / 'config.toml'}\n"
        "\n"
        "Caused by:\n"
        "    TOML parse error at line 1, column 130\n"
        "      |\n"
        "    1 | …" + "a." * 100 + "…\n"
        "      |" + " " * 102 + "^\n"
        "    key nested deeper than 64 levels\n"
    )


def test_error_report_for_an_unreadable_settings_file(run, home):
    (home.config_dir / "tarnquill" / "config.toml").mkdir(parents=True)
    r = run("watch")
    assert r.returncode == 1
    assert r.stderr == (f"Error: reading {home.config_dir / 'tarnquill' / 'config.toml'}\n\n"
                        "Caused by:\n    Is a directory\n")


def known_phone(home, serial):
    settings = home.config_dir / "tarnquill"
    settings.mkdir(parents=True)
    (settings / "config.toml").write_text(f'[devices."{serial}"]\n')


WATCH_ENV = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/tq-no-bus"}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_watch_ends_cleanly_on_a_stop_request(spawn, home, adb_server, phone, sig):
    """A user presses Ctrl+C the moment the ready line shows: every time a clean stop, never a death by the
    signal."""
    known_phone(home, phone.adb_serial())
    for attempt in range(10):
        watch = spawn("watch", env=dict(WATCH_ENV, ADB_SERVER_SOCKET=adb_server.socket_spec))
        watch.wait_for_line("watching 1 device(s), Ctrl+C to stop")
        watch.proc.send_signal(sig)
        assert watch.finish() == (0, ""), f"attempt {attempt}"


def test_watch_ends_when_nobody_reads_its_lines(tarnquill_bin, home, adb_server, phone):
    """`tarnquill watch | head -2`: the next change finds no reader."""
    known_phone(home, phone.adb_serial())
    env = dict(home.env, ADB_SERVER_SOCKET=adb_server.socket_spec, TARNQUILL_LOG="off", **WATCH_ENV)
    proc = subprocess.Popen([tarnquill_bin, "watch"], env=env, cwd=home.path, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "watching 1 device(s), Ctrl+C to stop\n"
        assert proc.stdout.readline().endswith(" online (tcp)\n")
        proc.stdout.close()
        detach(phone, adb_server)
        assert proc.wait(30) == 0
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
