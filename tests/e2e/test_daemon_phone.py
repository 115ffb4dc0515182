"""`tarnquill daemon` with a phone, as a new user meets it: the emulator phone remembered in full mode
on Debian's adb server, Xvfb for its windows, a private session bus and a headless sway for the
clipboard. The phone stays connected across its server's exit, opens its mirror window on request,
has its companion paired over adb, and shares the clipboard with a link phone; a stop signal leaves
no forward behind."""
import hashlib
import signal
import tomllib

import pytest

from testing.fixtures.processes import Background
from testing.phone_emulator.state import COMPANION
from test_clip import wayland, wl  # noqa: F401
from test_daemon import daemon, xserver  # noqa: F401
from test_mirror_window import forwards, until

CONNECTED = "Pixel 7: connected\n"
# The server's end closes its shell stream and its control socket together: the session reports
# whichever of the two the computer sees first.
SERVER_EXITED = ("Pixel 7: disconnected (server on the phone exited)\n",
                 "Pixel 7: disconnected (connection to server closed)\n")
LINK_ID, LINK_NAME = "phone-1", "Pixel 7 (link)"


@pytest.fixture
def remembered(make_phone, daemon, wayland):  # noqa: F811
    """Starts the daemon for one emulator phone in full mode; `prepare` sets the phone up first."""
    def start(prepare=lambda phone: None, env=None):
        phone = make_phone()
        prepare(phone)
        d = daemon(devices=[phone.adb_serial()], full_mode=True, env={**wayland, **(env or {})})
        return d, phone
    return start


def connected_count(d):
    return d.command.lines.count(CONNECTED)


def disconnects(d):
    return [line for line in d.command.lines if line in SERVER_EXITED]


def settings(d):
    return tomllib.loads((d.settings / "config.toml").read_text())


def pair_broadcasts(phone):
    return phone.journal.records("broadcast", action=f"{COMPANION}.PAIR")


def test_the_phone_stays_connected_opens_its_mirror_window_and_a_stop_leaves_no_forward(remembered, xserver,  # noqa: F811
                                                                                         adb_server):
    d, phone = remembered()
    serial = phone.adb_serial()
    until(lambda: connected_count(d) == 1, "the phone connected", command=d.command)
    # The session runs with its forwards in place.
    assert forwards(adb_server)

    phone.server_exit()
    until(lambda: disconnects(d), "the disconnect line", command=d.command)
    until(lambda: connected_count(d) == 2, "the phone connected again", command=d.command)
    assert len(disconnects(d)) == 1
    assert len(phone.journal.records("server", event="started")) == 2, phone.journal.records("server")

    asked = d.again("mirror", serial)
    assert (asked.returncode, asked.stdout) == (0, "asked the running daemon to open the window\n")
    title = "TarnQuill \u2014 Pixel 7"
    shown = until(lambda: xserver.visible_windows(title), "the mirror window", command=d.command)
    assert len(shown) == 1
    phone.journal.wait_for("stream_request", timeout=20)

    status, stderr = d.stop()
    assert status == 0, stderr
    assert forwards(adb_server) == []
    assert xserver.visible_windows(title) == []


def test_the_companion_paired_over_adb_shares_the_clipboard_of_a_link_phone(remembered, adb_server, wayland,  # noqa: F811
                                                                            build_dir):
    def prepare(phone):
        phone.state.link_identity = (LINK_ID, LINK_NAME)
    d, phone = remembered(prepare)
    serial = phone.adb_serial()

    # Stored once the companion said "ok", bound to the serial of the settings.
    paired = until(lambda: settings(d).get("link", {}).get("paired"), "the stored pairing", command=d.command)
    assert [(p["id"], p["name"], p.get("serial")) for p in paired] == [(LINK_ID, LINK_NAME, serial)]
    [broadcast] = pair_broadcasts(phone)
    token = broadcast["extras"]["secret"]
    assert broadcast["extras"]["serial"] == serial
    assert paired[0]["secret_sha256"] == hashlib.sha256(bytes.fromhex(token)).hexdigest()

    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    client = build_dir / "testing" / "tools" / "companion_client"

    def link_phone(mode, *args):
        return Background([str(client), mode, *args, "--id", LINK_ID, "--token", token, "--port", str(d.link_port),
                           "--fp", fingerprint], d.home.env, d.home.path)

    def got(command, text):
        return lambda: any(f'text="{text}"' in line for line in command.lines if line.startswith("clipboard "))

    first = link_phone("hello")
    try:
        until(lambda: any(line.startswith("hello ") for line in first.lines), "the link phone's hello", command=first)
        assert wl(wayland, "wl-copy", input="from the desktop").returncode == 0
        until(got(first, "from the desktop"), "the desktop text at the link phone", command=first)
        phone.journal.wait_for("clipboard", source="computer", text="from the desktop", timeout=20)

        # The same phone again on a new connection, which ends the first: the first one's late
        # end must not take the new one off the clipboard.
        second = link_phone("clipboard", "from the link phone", "--for", "60")
        try:
            until(lambda: any(line.startswith("sent ") for line in second.lines), "the link phone's text sent",
                  command=second)
            until(lambda: wl(wayland, "wl-paste", "--no-newline").stdout == "from the link phone",
                  "the link phone's text in the desktop clipboard", command=d.command)
            phone.journal.wait_for("clipboard", source="computer", text="from the link phone", timeout=20)
            assert first.finish()[0] == 0
            assert wl(wayland, "wl-copy", input="after the reconnect").returncode == 0
            until(got(second, "after the reconnect"), "the desktop text at the reconnected link phone",
                  command=second)
        finally:
            second.kill()
    finally:
        first.kill()

    status, stderr = d.stop()
    assert status == 0, stderr
    assert forwards(adb_server) == []


def test_a_pairing_the_companion_never_answers_keeps_the_token_out_of_the_trace_log(remembered, adb_server):
    def prepare(phone):
        phone.state.link_identity = (LINK_ID, LINK_NAME)
        phone.state.pair_hang = True
    d, phone = remembered(prepare, env={"TARNQUILL_LOG": "trace"})
    until(lambda: pair_broadcasts(phone), "the pairing broadcast", command=d.command)
    token = pair_broadcasts(phone)[0]["extras"]["secret"]
    # The hanging broadcast went out through the traced request, its token masked.
    until(lambda: d.log_has("adb request") and d.log_has(".PAIR --es") and d.log_has("--es secret '***'"),
          "the traced broadcast", command=d.command)

    status, stderr = d.stop(signal.SIGTERM)
    assert status == 0, stderr
    assert len(token) == 64 and token not in stderr and token not in "".join(d.command.lines)
    assert "paired" not in settings(d).get("link", {})
    assert forwards(adb_server) == []


def test_each_phone_gets_its_own_mirror_window_after_another_was_closed(make_phone, daemon, xserver):  # noqa: F811
    """A closed window is freed, and the next phone's window may be made where it was: asking for the first
    phone again opens its own window, never the other phone's."""
    first, second = make_phone(model="Pixel 7"), make_phone(model="Pixel 8")
    d = daemon(devices=[first.adb_serial(), second.adb_serial()], full_mode=True)
    until(lambda: {"Pixel 7: connected\n", "Pixel 8: connected\n"} <= set(d.command.lines), "both phones connected",
          timeout=60, command=d.command)

    def open_window(phone):
        asked = d.again("mirror", phone.adb_serial())
        assert (asked.returncode, asked.stdout) == (0, "asked the running daemon to open the window\n")
        title = f"TarnQuill \u2014 {phone.state.model}"
        [window] = until(lambda: xserver.visible_windows(title), f"the window of {phone.state.model}",
                         command=d.command)
        return title, window

    title, window = open_window(first)
    xserver.close(window)
    until(lambda: not xserver.visible_windows(title), "the first window closed", command=d.command)
    second_title, _ = open_window(second)
    open_window(first)
    assert len(xserver.visible_windows(second_title)) == 1

    status, stderr = d.stop()
    assert status == 0, stderr
