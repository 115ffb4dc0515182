"""The phone's answers to the exact command lines the computer sends."""

import socket
import threading
import time

import pytest

from testing.phone_emulator import REMOTE_STATE, Reply, start_command

COMPANION = "space.orvel.tarnquill.companion"
APK = "/data/local/tmp/tarnquill/companion.apk"
TAG = "0.1.0-e71fa2190541574b"
PKG_LINE = f"package:/data/app/~~fAkE031==/{COMPANION}-Q2xhc3M==/base.apk\n"


def fresh(phone):
    pass


def with_everything(phone):
    phone.install_server(TAG)
    phone.install_companion("0.1.0-cbf29ce484222325")


def with_apk(phone):
    phone.state.put_file(APK, b"PK\x03\x04apk")


def with_apk_other_key(phone):
    with_apk(phone)
    phone.install_companion(signer="other")


def refusing_install(phone):
    with_apk(phone)
    phone.faults.install = "refused"


def with_companion(phone):
    phone.install_companion()


def with_linked_companion(phone):
    phone.install_companion()
    phone.state.link_identity = ("a1b2c3", "Pixel | work")


def with_old_companion(phone):
    phone.state.install_package("space.orvel.fernvolta.companion")
    phone.state.put_file("/data/local/tmp/fernvolta/server.jar", b"x")


GRANT = f"pm grant {COMPANION} android.permission."
CASES = [
    # (set-up, command line, output, check of the state afterwards)
    (fresh, REMOTE_STATE, "|\n|\n", None),
    (with_everything, REMOTE_STATE, f"{TAG}|\n0.1.0-cbf29ce484222325|\n{PKG_LINE}", None),
    (fresh, "mkdir -p /data/local/tmp/tarnquill", "",
     lambda p: p.state.lookup("/data/local/tmp/tarnquill")[0] == "dir"),
    (with_apk, f"pm install -r -g {APK}", "Performing Streamed Install\nSuccess\n",
     lambda p: COMPANION in p.state.packages),
    (fresh, f"pm install -r -g {APK}",
     f"Error: Can't open file: {APK}\nConsider using a file under /data/local/tmp/\n",
     lambda p: COMPANION not in p.state.packages),
    (with_apk_other_key, f"pm install -r -g {APK}",
     "Performing Streamed Install\nFailure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package "
     f"{COMPANION} signatures do not match newer version; ignoring!]\n",
     lambda p: p.state.packages[COMPANION].signer == "other"),
    (refusing_install, f"pm install -r -g {APK}",
     "Performing Streamed Install\nFailure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]\n", None),
    (with_apk_other_key, f"pm uninstall {COMPANION}", "Success\n", lambda p: COMPANION not in p.state.packages),
    (fresh, f"pm uninstall {COMPANION}", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", None),
    (with_apk, f"rm -f {APK}", "", lambda p: p.state.read_file(APK) is None),
    (with_old_companion,
     "pm uninstall space.orvel.fernvolta.companion 2>&1; rm -rf /data/local/tmp/fernvolta", "Success\n",
     lambda p: not p.state.packages and p.state.lookup("/data/local/tmp/fernvolta") is None),
    (with_companion, GRANT + "WRITE_SECURE_SETTINGS", "",
     lambda p: (COMPANION, "android.permission.WRITE_SECURE_SETTINGS") in p.state.granted),
    (with_companion, GRANT + "POST_NOTIFICATIONS", "", None),
    (with_companion, GRANT + "SEND_SMS", "", None),
    (fresh, GRANT + "SEND_SMS", "Exception occurred while executing 'grant':\n"
     f"java.lang.IllegalArgumentException: Unknown package: {COMPANION}\n", None),
    (with_companion, f"cmd notification allow_listener {COMPANION}/.NotificationService", "",
     lambda p: p.state.listeners == {f"{COMPANION}/.NotificationService"}),
    (with_companion, f"dumpsys deviceidle whitelist +{COMPANION}", f"Added: {COMPANION}\n",
     lambda p: p.state.idle_whitelist == {COMPANION}),
    (with_companion, f"am broadcast -f 0x20 -n {COMPANION}/.WirelessDebugReceiver -a {COMPANION}.REGISTER",
     f"Broadcasting: Intent {{ act={COMPANION}.REGISTER flg=0x20 cmp={COMPANION}/.WirelessDebugReceiver }}\n"
     "Broadcast completed: result=0\n", None),
    (with_linked_companion, f"am broadcast -f 0x20 -n {COMPANION}/.PairReceiver -a {COMPANION}.IDENTITY",
     f"Broadcasting: Intent {{ act={COMPANION}.IDENTITY flg=0x20 cmp={COMPANION}/.PairReceiver }}\n"
     'Broadcast completed: result=-1, data="a1b2c3|Pixel | work"\n', None),
    (with_companion, f"am broadcast -f 0x20 -n {COMPANION}/.PairReceiver -a {COMPANION}.IDENTITY",
     f"Broadcasting: Intent {{ act={COMPANION}.IDENTITY flg=0x20 cmp={COMPANION}/.PairReceiver }}\n"
     "Broadcast completed: result=0\n", None),
    (with_linked_companion,
     f"am broadcast -f 0x20 -n {COMPANION}/.PairReceiver -a {COMPANION}.PAIR --es pc_id '0123456789abcdef' "
     "--es pc_name 'Bob'\\''s PC' --es fp 'ff' --es addrs '127.0.0.1:27190' --es secret '00' --es serial ''",
     f"Broadcasting: Intent {{ act={COMPANION}.PAIR flg=0x20 cmp={COMPANION}/.PairReceiver (has extras) }}\n"
     'Broadcast completed: result=-1, data="ok"\n',
     lambda p: p.state.pairings == [{"pc_id": "0123456789abcdef", "pc_name": "Bob's PC", "fp": "ff",
                                     "addrs": "127.0.0.1:27190", "secret": "00", "serial": ""}]),
    (fresh, "getprop ro.product.marketname; getprop ro.product.model", "\nPixel 7\n", None),
    (fresh, "getprop ro.product.model", "Pixel 7\n", None),
    (fresh, "cmd bluetooth_manager enable", "", None),
    (fresh, "am start -a android.settings.BLUETOOTH_SETTINGS",
     "Starting: Intent { act=android.settings.BLUETOOTH_SETTINGS }\n", None),
]


@pytest.mark.parametrize("setup, line, output, check", CASES, ids=[f"{c[0].__name__}:{c[1][:40]}" for c in CASES])
def test_known_lines(adb_server, phone, setup, line, output, check):
    setup(phone)
    assert adb_server.shell(phone.adb_serial(), line).decode() == output
    assert phone.journal.records("shell") == [
        {**phone.journal.records("shell")[0], "line": line, "service": "shell", "known": True}]
    if check:
        assert check(phone)


def test_marketname_comes_first(adb_server, make_phone):
    phone = make_phone(model="SM-S911B", marketname="Galaxy S23")
    out = adb_server.shell(phone.adb_serial(), "getprop ro.product.marketname; getprop ro.product.model")
    assert out == b"Galaxy S23\nSM-S911B\n"


def test_scripted_answer_overrides_a_line(adb_server, phone):
    phone.script[f"pm grant {COMPANION} android.permission.SEND_SMS"] = "java.lang.SecurityException: nope\n"
    phone.install_companion()
    assert adb_server.shell(phone.adb_serial(), GRANT + "SEND_SMS") == b"java.lang.SecurityException: nope\n"


def test_install_that_hangs_keeps_the_stream_open(adb_server, phone):
    with_apk(phone)
    phone.faults.install = "hang"
    with adb_server.open_service(phone.adb_serial(), f"shell:pm install -r -g {APK}") as conn:
        conn.settimeout(0.5)
        with pytest.raises(socket.timeout):
            conn.recv(100)
    assert COMPANION not in phone.state.packages


def test_scripted_reply_with_delay_and_hang(adb_server, phone):
    phone.script["getprop ro.serialno"] = Reply("LATE\n", delay=0.3)
    phone.script["mkdir -p /data/local/tmp/tarnquill"] = Reply(hang=True)
    started = time.monotonic()
    assert adb_server.shell(phone.adb_serial(), "getprop ro.serialno") == b"LATE\n"
    assert time.monotonic() - started >= 0.3
    with adb_server.open_service(phone.adb_serial(), "shell:mkdir -p /data/local/tmp/tarnquill") as conn:
        conn.settimeout(0.3)
        with pytest.raises(socket.timeout):
            conn.recv(1)


def test_shell_line_journaled_byte_for_byte(adb_server, phone):
    line = b"echo \xff\xfe caf\xc3\xa9"
    with adb_server.open_service(phone.adb_serial(), b"shell:" + line) as conn:
        conn.recv(100)
    [record] = phone.journal.records("shell")
    assert record["line"].encode("utf-8", "surrogateescape") == line
    assert not record["known"]


class RawShell:
    """A `shell,raw:` stream read on a thread, as the bootstrap's output watcher does."""

    def __init__(self, adb_server, phone, line):
        self.conn = adb_server.open_service(phone.adb_serial(), "shell,raw:" + line)
        self.conn.settimeout(None)
        self.output = b""
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while chunk := self.conn.recv(4096):
                self.output += chunk
        except OSError:
            pass
        self.ended.set()

    def close(self):
        self.conn.close()


def test_start_command_runs_server_until_restart(adb_server, phone):
    phone.install_server(TAG)
    first = RawShell(adb_server, phone, start_command(TAG))
    phone.journal.wait_for("server", event="started", tag=TAG)
    assert not first.ended.wait(0.3)
    second = RawShell(adb_server, phone, start_command("0.1.0-0000000000000001"))
    assert first.ended.wait(5)
    assert b"listening" in first.output
    phone.journal.wait_for("server", event="started", tag="0.1.0-0000000000000001")
    assert phone.server.tag == "0.1.0-0000000000000001"
    second.close()
    phone.journal.wait_for("server", event="exited", reason="hangup")
    assert phone.server is None
    assert phone.journal.records("shell", service="shell,raw")[0]["known"]


@pytest.mark.parametrize("prepare, last_line", [
    (lambda p: None, 'Exception in thread "main" java.lang.ClassNotFoundException: space.orvel.tarnquill.Main'),
    (lambda p: (p.install_server(TAG), setattr(p.faults, "server_start", "crash")),
     "Aborted: java.lang.RuntimeException: fake crash"),
])
def test_server_that_does_not_start_ends_its_output(adb_server, phone, prepare, last_line):
    prepare(phone)
    shell = RawShell(adb_server, phone, start_command(TAG))
    assert shell.ended.wait(5)
    assert shell.output.decode().splitlines()[-1] == last_line
    assert phone.server is None


def test_server_exit_event_ends_the_raw_shell(adb_server, phone):
    phone.install_server(TAG)
    shell = RawShell(adb_server, phone, start_command(TAG))
    phone.journal.wait_for("server", event="started")
    phone.server_exit()
    assert shell.ended.wait(5)
    assert shell.output.decode().splitlines()[-1] == "[server] exiting: exited"
    assert phone.journal.records("server", event="exited")[0]["reason"] == "exited"
