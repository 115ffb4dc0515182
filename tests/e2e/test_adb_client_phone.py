"""Our adb client's device operations against Debian's adb server with the phone emulator attached.

Each operation runs in `adb_tool`, which prints its result as JSON lines.
"""
import hashlib
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

import pytest

from testing.phone_emulator import messages, start_command

TAG = "0.1.0-e71fa2190541574b"
WORKDIR = "/data/local/tmp/tarnquill"
LIMIT = 20  # seconds; only ever reached when something is wrong


class Running:
    """A long-running operation: its JSON lines as they come; closing stdin asks it to stop."""

    def __init__(self, cmd, env):
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout=LIMIT):
        line = self.lines.get(timeout=timeout)
        assert line is not None, f"adb_tool ended with status {self.proc.wait()}"
        return line

    def until(self, accept, timeout=LIMIT):
        """The first line `accept` takes, skipping the others."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()))
            if accept(line):
                return line

    def output(self, text, timeout=LIMIT):
        """Shell output up to and including `text`."""
        seen = ""
        deadline = time.monotonic() + timeout
        while text not in seen:
            seen += self.next(max(0.0, deadline - time.monotonic()))["output"]
        return seen

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Closes stdin; the last line the tool printed."""
        if self.proc.stdin:
            self.proc.stdin.close()
        assert self.proc.wait(LIMIT) == 0
        last = None
        while (line := self.lines.get(timeout=LIMIT)) is not None:
            last = line
        return last

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()


class AdbTool:
    def __init__(self, path, env):
        self.path = str(path)
        self.env = env
        self.started = []

    def __call__(self, *args):
        """The one JSON line of a finished operation; an error line on failure."""
        out = subprocess.run([self.path, *map(str, args)], env=self.env, capture_output=True, timeout=60)
        assert out.returncode in (0, 1), out.stderr.decode()
        [line] = out.stdout.decode().splitlines()
        result = json.loads(line)
        assert ("error" in result) == (out.returncode == 1)
        return result

    def ok(self, *args):
        result = self(*args)
        assert "error" not in result, result
        return result

    def start(self, *args, env=None):
        running = Running([self.path, *map(str, args)], env or self.env)
        self.started.append(running)
        return running

    def listed(self, serial):
        """The device of a fresh `devices` listing, or None."""
        return next((d for d in self.ok("devices")["devices"] if d["serial"] == serial), None)

    def wait_listed(self, serial, state, timeout=LIMIT):
        deadline = time.monotonic() + timeout
        while (seen := self.listed(serial)) is None or seen["state"] != state:
            assert time.monotonic() < deadline, f"{serial} not {state}; last {seen}"
            time.sleep(0.05)
        return seen


@pytest.fixture
def adb_tool(build_dir, adb_server):
    tool = AdbTool(build_dir / "testing" / "tools" / "adb_tool", adb_server.env())
    yield tool
    for running in tool.started:
        running.kill()


@pytest.fixture(scope="module")
def codec():
    return messages.Codec()


def read_frame(conn, codec):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            assert chunk, "stream ended early"
            buf += chunk
        return buf
    env = codec.decode(exact(struct.unpack(">I", exact(4))[0]))
    return codec.kind(env), codec.member(env)


# Shell.

BIG = ("0123456789abcdef" * 4095 + "\n") * 5  # several hundred KiB: many writes through the server


@pytest.mark.parametrize("line, output, text", [
    ("echo plain", b"hello\nworld\n", "hello\nworld\n"),
    ("true", b"", ""),
    ("echo bad", b"caf\xc3\xa9 \xff\xfe x\xe2\x82y\n", "caf\u00e9 \ufffd\ufffd x\ufffdy\n"),
    ("printf 'a\\r\\nb'", b"a\r\nb", "a\r\nb"),
    ("cat big; echo \"$X\" | tr a b && ls 'a b'", BIG.encode(), BIG),
], ids=["lines", "empty", "not-utf8", "untrimmed", "large"])
def test_shell_returns_the_output_as_text(adb_tool, phone, line, output, text):
    phone.script[line] = output
    assert adb_tool.ok("shell", phone.adb_serial(), line) == {"output": text}
    assert phone.journal.records("shell", line=line, service="shell")


@pytest.mark.parametrize("reply, result", [
    (None, {"serialno": "R5CT1234XYZ"}),
    (" \tR5CT 99\r\n", {"serialno": "R5CT 99"}),
    ("\n", {"error": "adb: {serial}: empty ro.serialno", "variant": "Failed"}),
], ids=["property", "trimmed", "empty"])
def test_serialno(adb_tool, make_phone, reply, result):
    phone = make_phone(serial="R5CT1234XYZ")
    if reply is not None:
        phone.script["getprop ro.serialno"] = reply
    serial = phone.adb_serial()
    assert adb_tool("serialno", serial) == {k: v.format(serial=serial) for k, v in result.items()}


@pytest.fixture
def started(adb_tool, phone):
    """The phone-side server started over our client's raw shell stream, which stays open."""
    phone.install_server(TAG)
    stream = adb_tool.start("shell_stream", phone.adb_serial(), start_command(TAG))
    assert stream.next() == {"open": True}
    assert f"{TAG} pid " in stream.output("listening on @tarnquill\n")
    phone.journal.wait_for("server", event="started", tag=TAG)
    return stream


def test_shell_stream_stays_open_until_the_server_exits(phone, started):
    assert phone.journal.opens() == ["shell,raw:" + start_command(TAG)]
    # The server's last words come after the exit, so the stream was still open then.
    phone.server_exit()
    assert started.output("[server] exiting: exited\n")
    assert started.next() == {"end": "server"}
    assert started.proc.wait(LIMIT) == 0


def test_closing_the_shell_stream_hangs_up_the_server(phone, started):
    assert started.stop() == {"end": "caller"}
    phone.journal.wait_for("server", event="exited", reason="hangup")


# Push.

@pytest.mark.parametrize("size", [0, 65536, 65537, 5 * 1024 * 1024 + 3])
def test_push_arrives_intact(adb_tool, phone, tmp_path, size):
    data = os.urandom(size)
    local = tmp_path / "payload"
    local.write_bytes(data)
    before = int(time.time())
    adb_tool.ok("push", phone.adb_serial(), f"{WORKDIR}/server.jar", local, 420)
    after = int(time.time())
    [push] = phone.journal.pushes()
    assert (push["path"], push["mode"], push["size"]) == (f"{WORKDIR}/server.jar", 420, size)
    assert push["sha256"] == hashlib.sha256(data).hexdigest()
    assert before <= push["mtime"] <= after
    assert phone.state.read_file(f"{WORKDIR}/server.jar") == data


@pytest.mark.parametrize("path, fault, message", [
    ("/system/bin/evil", None, "couldn't create file: /system/bin/evil: Permission denied"),
    (f"{WORKDIR}/server.jar", "No space left on device", "No space left on device"),
], ids=["not-writable", "disk-full"])
def test_refused_push_fails_with_the_phones_message(adb_tool, phone, tmp_path, path, fault, message):
    phone.faults.push_fail = fault
    local = tmp_path / "payload"
    local.write_bytes(os.urandom(3 * 65536 + 5))
    assert adb_tool("push", phone.adb_serial(), path, local, 420) == {"error": f"adb: {message}", "variant": "Failed"}
    assert phone.journal.pushes() == []


# Forwards.

def test_forward_reaches_the_started_server_and_is_removed(adb_tool, phone, started, codec):
    serial = phone.adb_serial()
    port = adb_tool.ok("forward", serial, "localabstract:tarnquill")["port"]
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as conn:
        kind, hello = read_frame(conn, codec)
    assert (kind, hello.component_version) == ("Hello", TAG)
    assert adb_tool.ok("kill_forward", serial, f"tcp:{port}") == {}
    assert adb_tool.ok("kill_forward", serial, f"tcp:{port}") == {}
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=LIMIT).close()


# Failures of the server reaching the phone.

@pytest.mark.parametrize("op, args, message", [
    ("shell", ["getprop ro.serialno"], "adb: device '127.0.0.1:1' not found"),
    ("shell_stream", ["getprop ro.serialno"], "adb: device '127.0.0.1:1' not found"),
    ("serialno", [], "adb: device '127.0.0.1:1' not found"),
    ("push", ["/data/local/tmp/x", "/dev/null", 420], "adb: device '127.0.0.1:1' not found"),
    # Debian's adb 29 refuses a forward for a phone it cannot reach with an empty message.
    ("forward", ["localabstract:tarnquill"], "adb: "),
], ids=["shell", "shell_stream", "serialno", "push", "forward"])
def test_absent_phone_fails_with_the_servers_message(adb_tool, op, args, message):
    assert adb_tool(op, "127.0.0.1:1", *args) == {"error": message, "variant": "Failed"}


@pytest.mark.parametrize("state, message", [
    ("unauthorized", "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"),
    ("authorizing", "adb: device still authorizing"),
    ("offline", "adb: device offline"),
])
def test_phone_not_online_fails_with_the_servers_message(adb_tool, make_phone, state, message):
    result = adb_tool("shell", make_phone(state=state).adb_serial(), "getprop ro.serialno")
    assert result["variant"] == "Failed"
    assert result["error"].startswith(message)


# Listing and tracking.

@pytest.mark.parametrize("state", ["device", "unauthorized", "authorizing", "offline"])
def test_devices_lists_the_phone(adb_tool, make_phone, state):
    phone = make_phone(model="Pixel 7 Pro", state=state)
    listed = adb_tool.listed(phone.adb_serial())
    assert (listed["state"], listed["online"], listed["transport"], listed["usb"]) == \
        (state, state == "device", "Tcp", None)
    if state == "device":
        assert (listed["model"], listed["product"], listed["device"]) == ("Pixel_7_Pro", "tarnquill_fake", "fake")
    assert isinstance(listed["transport_id"], int)


def entry(line, serial):
    return next((d for d in line["devices"] if d["serial"] == serial), None)


def test_tracking_sees_phones_attach_leave_and_stay_offline(adb_tool, make_phone):
    tracking = adb_tool.start("track_devices")
    phone = make_phone(attach=False, model="Pixel 8")
    serial = phone.adb_serial()
    assert entry(tracking.next(), serial) is None
    assert adb_tool.ok("connect_device", serial) == {"outcome": "Connected"}
    online = tracking.until(lambda line: (entry(line, serial) or {}).get("state") == "device")
    assert {k: entry(online, serial)[k] for k in ("model", "transport", "online")} == \
        {"model": "Pixel_8", "transport": "Tcp", "online": True}
    adb_tool.ok("disconnect_device", serial)
    tracking.until(lambda line: entry(line, serial) is None)
    silent = make_phone(state="offline").adb_serial()
    tracking.until(lambda line: (entry(line, silent) or {}).get("state") == "offline")
    assert tracking.stop() == {"end": "caller"}


def test_unplugged_phone_is_offline_in_a_fresh_listing(adb_tool, phone):
    # Debian's adb pushes no tracking update when a TCP device dies; a new listing shows it.
    tracking = adb_tool.start("track_devices")
    tracking.until(lambda line: (entry(line, phone.adb_serial()) or {}).get("state") == "device")
    phone.unplug()
    listed = adb_tool.wait_listed(phone.adb_serial(), "offline")
    assert (listed["online"], listed["transport"]) == (False, "Tcp")
    assert tracking.alive()
    assert tracking.stop() == {"end": "caller"}


def test_tracking_ends_with_the_server(adb_tool, own_adb_server):
    tracking = adb_tool.start("track_devices", env=own_adb_server.env())
    assert tracking.next() == {"devices": []}
    own_adb_server.stop()
    assert tracking.next() == {"end": "server"}
    assert tracking.proc.wait(LIMIT) == 0


# Connect and disconnect.

def test_connect_and_disconnect(adb_tool, make_phone):
    phone = make_phone(attach=False)
    serial = phone.adb_serial()
    assert adb_tool.ok("connect_device", serial) == {"outcome": "Connected"}
    assert adb_tool.wait_listed(serial, "device")["transport"] == "Tcp"
    assert adb_tool.ok("connect_device", serial) == {"outcome": "AlreadyConnected"}
    assert adb_tool.ok("disconnect_device", serial) == {}
    assert adb_tool.listed(serial) is None
    again = adb_tool("disconnect_device", serial)
    assert again["variant"] == "Failed" and serial in again["error"]
