"""The emulator as Debian's adb program and server see it."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import struct
import threading
import time
from pathlib import Path

import pytest

from testing.phone_emulator import AdbHostError


def test_listed_online_with_its_model(adb_server, make_phone):
    phone = make_phone(model="Pixel 7 Pro")
    out = adb_server.adb("devices", "-l").stdout.decode()
    line = next(line for line in out.splitlines() if line.startswith(phone.adb_serial()))
    words = line.split()
    assert words[1] == "device"
    assert "model:Pixel_7_Pro" in words
    assert not any(w.startswith("usb:") for w in words)


@pytest.mark.parametrize("state", ["unauthorized", "authorizing", "offline"])
def test_transport_states(adb_server, make_phone, state):
    phone = make_phone(state=state)
    assert adb_server.devices()[phone.adb_serial()][0] == state
    assert phone.journal.records("open") == []


def test_unauthorized_phone_refuses_services(adb_server, make_phone):
    phone = make_phone(state="unauthorized")
    with pytest.raises(AdbHostError, match="unauthorized"):
        adb_server.shell(phone.adb_serial(), "getprop ro.serialno")


def test_shell_getprop_serialno(adb_server, make_phone):
    phone = make_phone(serial="R5CT1234XYZ")
    out = adb_server.adb("shell", "getprop ro.serialno", serial=phone.adb_serial())
    assert out.stdout == b"R5CT1234XYZ\n"
    assert phone.journal.opens() == ["shell:getprop ro.serialno"]
    phone.journal.wait_for("close", service="shell:getprop ro.serialno", by="phone")


def test_unknown_command_answers_like_android_sh(adb_server, phone):
    out = adb_server.shell(phone.adb_serial(), "frobnicate --all; ls")
    assert out == b"/system/bin/sh: frobnicate: inaccessible or not found\n"
    assert phone.journal.unexpected() == ["frobnicate --all; ls"]


def test_push_of_10_mib_arrives_intact(adb_server, phone, tmp_path):
    data = os.urandom(10 * 1024 * 1024 + 17)
    src = tmp_path / "big.bin"
    src.write_bytes(data)
    os.chmod(src, 0o640)
    os.utime(src, (1_700_000_000, 1_700_000_000))
    out = adb_server.adb("push", str(src), "/data/local/tmp/big.bin", serial=phone.adb_serial())
    assert out.returncode == 0, out.stderr
    [push] = phone.journal.pushes()
    assert push["path"] == "/data/local/tmp/big.bin"
    assert push["size"] == len(data)
    assert push["sha256"] == hashlib.sha256(data).hexdigest()
    assert push["mode"] & 0o7777 == 0o640
    assert push["mtime"] == 1_700_000_000
    assert phone.state.read_file("/data/local/tmp/big.bin") == data


def sync_send(path: str, mode: int, data: bytes, mtime: int, piece: int = 65536) -> bytes:
    out = b"SEND" + struct.pack("<I", len(f"{path},{mode}")) + f"{path},{mode}".encode()
    for start in range(0, len(data), piece):
        chunk = data[start:start + piece]
        out += b"DATA" + struct.pack("<I", len(chunk)) + chunk
    return out + b"DONE" + struct.pack("<I", mtime)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        assert chunk, "stream ended early"
        buf += chunk
    return buf


@pytest.mark.parametrize("split", [1, 3, 7, 4096])
def test_sync_packets_split_anywhere(adb_server, phone, split):
    """Packets written in tiny pieces reach the phone as WRTEs cut at arbitrary places."""
    data = bytes(range(256)) * 300
    request = sync_send("/data/local/tmp/tarnquill/server.jar", 420, data, 1234567)
    with adb_server.open_service(phone.adb_serial(), "sync:") as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = 600
        for start in range(0, head, split):
            conn.sendall(request[start:min(start + split, head)])
        conn.sendall(request[head:])
        assert read_exact(conn, 8) == b"OKAY\0\0\0\0"
    [push] = phone.journal.pushes()
    assert (push["mode"], push["size"], push["mtime"]) == (420, len(data), 1234567)
    assert push["sha256"] == hashlib.sha256(data).hexdigest()
    assert phone.state.read_file("/data/local/tmp/tarnquill/server.jar") == data


@pytest.mark.parametrize("path, fault, message", [
    ("/system/bin/evil", None, "couldn't create file: /system/bin/evil: Permission denied"),
    ("/data/local/tmp/x", "No space left on device", "No space left on device"),
])
def test_push_refused_with_fail(adb_server, phone, path, fault, message):
    phone.faults.push_fail = fault
    with adb_server.open_service(phone.adb_serial(), "sync:") as conn:
        conn.sendall(sync_send(path, 420, b"abc", 1))
        assert read_exact(conn, 4) == b"FAIL"
        length = struct.unpack("<I", read_exact(conn, 4))[0]
        assert read_exact(conn, length).decode() == message
    assert phone.journal.records("push_failed")[0]["message"] == message
    assert phone.journal.pushes() == []


def test_empty_push_has_no_data_packet(adb_server, phone):
    with adb_server.open_service(phone.adb_serial(), "sync:") as conn:
        conn.sendall(sync_send("/data/local/tmp/tarnquill/version", 420, b"", 99))
        assert read_exact(conn, 8) == b"OKAY\0\0\0\0"
    assert phone.state.read_file("/data/local/tmp/tarnquill/version") == b""


@pytest.mark.parametrize("service", ["localabstract:tarnquill", "localabstract:other", "tcp:8080", "jdwp:1",
                                     "reboot:"])
def test_other_services_are_refused(adb_server, phone, service):
    with pytest.raises(AdbHostError):
        adb_server.open_service(phone.adb_serial(), service).close()
    assert phone.journal.records("refused", service=service)


def test_forward_to_refused_socket_ends_at_once(adb_server, phone):
    out = adb_server.adb("forward", "tcp:0", "localabstract:tarnquill", serial=phone.adb_serial())
    port = int(out.stdout)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
            assert conn.recv(10) == b""
    finally:
        adb_server.adb("forward", "--remove", f"tcp:{port}", serial=phone.adb_serial())


def test_many_concurrent_streams(adb_server, phone, tmp_path):
    data = os.urandom(3 * 1024 * 1024)
    src = tmp_path / "f.bin"
    src.write_bytes(data)
    results = {}

    def shell(i):
        results[i] = adb_server.shell(phone.adb_serial(), "getprop ro.serialno")

    def push():
        results["push"] = adb_server.adb("push", str(src), "/sdcard/f.bin", serial=phone.adb_serial()).returncode

    threads = [threading.Thread(target=shell, args=(i,)) for i in range(16)] + [threading.Thread(target=push)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results.pop("push") == 0
    assert set(results.values()) == {phone.state.serial.encode() + b"\n"}
    assert len(results) == 16
    assert phone.state.read_file("/sdcard/f.bin") == data


def test_two_transports_report_one_hardware_serial(adb_server, make_phone):
    from testing.fixtures.adb import attach
    phone = make_phone(serial="SAMEPHONE")
    second = phone.listen()
    attach(phone, adb_server, port=second)
    listing = adb_server.devices()
    for port in phone.ports:
        assert listing[phone.adb_serial(port)][0] == "device"
        assert adb_server.shell(phone.adb_serial(port), "getprop ro.serialno") == b"SAMEPHONE\n"


def test_dropped_transport_is_reattached(adb_server, phone):
    phone.drop_transport()
    phone.journal.wait_for("transport", event="online", count=2)
    adb_server.wait_for_state(phone.adb_serial(), "device")
    assert adb_server.shell(phone.adb_serial(), "getprop ro.serialno") == phone.state.serial.encode() + b"\n"


def test_unplugged_phone_shows_offline(adb_server, phone):
    phone.unplug()
    adb_server.wait_for_state(phone.adb_serial(), "offline", timeout=10)


def test_launcher_attaches_until_interrupted(adb_server, tmp_path):
    launcher = Path(__file__).resolve().parents[1] / "phone-emulator"
    journal = tmp_path / "journal.jsonl"
    proc = subprocess.Popen([str(launcher), "--serial", "HANDMADE1", "--model", "Pixel 8",
                             "--journal-file", str(journal)], env=adb_server.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = proc.stdout.readline().decode()
        serial = line.split(" attached as ")[1].split(";")[0]
        assert adb_server.devices()[serial][1]["model"] == "Pixel_8"
        assert adb_server.shell(serial, "getprop ro.serialno") == b"HANDMADE1\n"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
        deadline = time.monotonic() + 5
        while serial in adb_server.devices() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert serial not in adb_server.devices()
        records = [json.loads(line) for line in journal.read_text().splitlines()]
        assert {"kind": "shell", "line": "getprop ro.serialno", "service": "shell", "known": True}.items() <= \
            next(r for r in records if r["kind"] == "shell").items()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_pull_reads_back_a_phone_file(adb_server, phone, tmp_path):
    data = os.urandom(200_000)
    phone.state.put_file("/sdcard/DCIM/a.bin", data)
    out = adb_server.adb("pull", "/sdcard/DCIM/a.bin", str(tmp_path / "a.bin"), serial=phone.adb_serial())
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "a.bin").read_bytes() == data
    assert [r["request"] for r in phone.journal.records("sync")][-1] == "RECV"
