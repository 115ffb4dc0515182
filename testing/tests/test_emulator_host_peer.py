"""The scripted adb host peer, read by Debian's adb program and by raw requests."""

import socket
import subprocess

import pytest

from testing.phone_emulator.host_peer import length_prefixed as lp


@pytest.fixture
def peer(scripted_adb):
    return scripted_adb


def request(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(b"%04x" % len(text) + text.encode())
        out = b""
        while chunk := conn.recv(4096):
            out += chunk
        return out


def test_adb_program_lists_scripted_devices(peer):
    peer.devices = ("R5CT1 device usb:1-2 product:p model:M device:d transport_id:3\n"
                    "ZX1 no permissions (user in plugdev group; are your udev rules wrong?) usb:1-3\n")
    out = subprocess.run(["adb", "-P", str(peer.port), "devices", "-l"], capture_output=True, timeout=10)
    assert out.stdout.decode() == "List of devices attached\n" + peer.devices + "\n"
    assert peer.journal.records("host_request")[-1]["request"] == "host:devices-l"


@pytest.mark.parametrize("text, answer", [
    ("host:pair:123456:192.168.1.5:37000",
     b"OKAY" + lp("Successfully paired to 192.168.1.5:37000 [guid=adb-fake]")),
    ("host:mdns:services", b"OKAY0000"),
    ("host:frob", b"FAIL" + lp("unknown host service 'host:frob'")),
])
def test_default_replies(peer, text, answer):
    assert request(peer.port, text) == answer


def test_scripted_failing_forward(peer):
    peer.reply("host-serial:S1:forward:", "FAIL", "cannot bind listener: Address already in use")
    assert request(peer.port, "host-serial:S1:forward:tcp:0;localabstract:tarnquill") == \
        b"FAIL" + lp("cannot bind listener: Address already in use")


def test_track_devices_pushes_changes(peer):
    with socket.create_connection(("127.0.0.1", peer.port), timeout=5) as conn:
        conn.sendall(b"0014host:track-devices-l")
        assert conn.recv(8) == b"OKAY0000"
        peer.journal.wait_for("host_request", request="host:track-devices-l")
        peer.set_devices("A device\n")
        assert conn.recv(100) == b"0009A device\n"
