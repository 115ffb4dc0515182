"""The device transport packet by packet, seen by a raw host instead of the adb server."""

import socket
import struct

import pytest

from testing.phone_emulator import Phone, packets as P


class RawHost:
    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=2)

    def send(self, command, arg0, arg1, payload=b""):
        self.conn.sendall(P.encode_header(command, arg0, arg1, payload) + payload)

    def recv(self):
        head = P.decode_header(self._exact(24))
        return head.command, head.arg0, head.arg1, self._exact(head.length)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def connect(self, max_payload=P.MAX_PAYLOAD):
        self.send(P.A_CNXN, P.VERSION, max_payload, b"host::features=shell_v2")
        return self.recv()


@pytest.fixture
def raw_phone():
    with Phone(serial="RAW1", model="Pixel 7") as phone:
        yield phone


def test_handshake_banner(raw_phone):
    host = RawHost(raw_phone.port)
    command, version, max_payload, banner = host.connect()
    assert (command, version, max_payload) == (P.A_CNXN, P.VERSION, P.MAX_PAYLOAD)
    assert banner.startswith(b"device::ro.product.name=tarnquill_fake;ro.product.model=Pixel 7;"
                             b"ro.product.device=fake;features=")


def test_one_write_in_flight_per_stream(raw_phone):
    raw_phone.state.put_file("/data/local/tmp/big.txt", b"x" * 10000)
    host = RawHost(raw_phone.port)
    host.connect(max_payload=4096)
    host.send(P.A_OPEN, 7, 0, b"shell:cat /data/local/tmp/big.txt\0")
    command, local, remote, _ = host.recv()
    assert (command, remote) == (P.A_OKAY, 7)
    received = b""
    writes = 0
    while True:
        command, arg0, arg1, data = host.recv()
        if command == P.A_CLSE:
            break
        assert (command, arg0, arg1) == (P.A_WRTE, local, 7)
        assert len(data) <= 4096
        received += data
        writes += 1
        host.conn.settimeout(0.2)
        try:
            # Without our OKAY only the close may follow, once all output is out.
            assert host.recv()[:3] == (P.A_CLSE, local, 7)
            break
        except socket.timeout:
            pass
        host.conn.settimeout(2)
        host.send(P.A_OKAY, 7, local)
    assert received == b"x" * 10000
    assert writes == 3


def test_host_writes_are_acknowledged_once_taken(raw_phone):
    host = RawHost(raw_phone.port)
    host.connect()
    host.send(P.A_OPEN, 3, 0, b"sync:\0")
    _, local, _, _ = host.recv()
    request = b"SEND" + struct.pack("<I", 21) + b"/data/local/tmp/a,420"
    for piece in (request[:5], request[5:], b"DATA\3\0\0\0abc", b"DONE\1\0\0\0"):
        host.send(P.A_WRTE, 3, local, piece)
        assert host.recv()[:3] == (P.A_OKAY, local, 3)
    assert host.recv() == (P.A_WRTE, local, 3, b"OKAY\0\0\0\0")
    assert raw_phone.state.read_file("/data/local/tmp/a") == b"abc"


def test_refused_service_gets_close_with_zero_local_id(raw_phone):
    host = RawHost(raw_phone.port)
    host.connect()
    host.send(P.A_OPEN, 5, 0, b"framebuffer:\0")
    assert host.recv() == (P.A_CLSE, 0, 5, b"")
    assert raw_phone.journal.records("refused", service="framebuffer:")


def test_bad_magic_drops_the_connection(raw_phone):
    host = RawHost(raw_phone.port)
    host.connect()
    host.conn.sendall(struct.pack("<6I", P.A_OPEN, 1, 0, 0, 0, 0))
    with pytest.raises((EOFError, ConnectionError)):
        host.recv()
    assert raw_phone.journal.wait_for("transport", event="closed")
