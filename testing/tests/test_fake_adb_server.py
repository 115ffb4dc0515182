import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fake_adb_server import FakeAdbServer, prefixed, read_exactly  # noqa: E402


def ask(port, *requests):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        for r in requests:
            conn.sendall(prefixed(r))
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        return data


def test_answers_from_its_table_and_refuses_the_rest():
    with FakeAdbServer() as server:
        server.reply_okay_text("host:devices-l", "R58M\tdevice usb:1-1\n")
        assert ask(server.port, "host:devices-l") == b"OKAY0014R58M\tdevice usb:1-1\n"
        assert ask(server.port, "host:version") == b"FAIL0014unknown host service"
        assert server.requests == ["host:devices-l", "host:version"]


def test_transport_is_followed_by_the_service_request():
    with FakeAdbServer() as server:
        server.accept_transport("R58M")
        server.on("shell:getprop ro.serialno", lambda conn: conn.sendall(b"OKAYR58M123\n"))
        assert ask(server.port, "host:transport:R58M", "shell:getprop ro.serialno") == b"OKAYOKAYR58M123\n"


def test_a_reply_can_read_what_the_client_sends():
    with FakeAdbServer() as server:
        def sync(conn):
            conn.sendall(b"OKAY")
            assert read_exactly(conn, 4) == b"SEND"
            conn.sendall(b"FAIL\x04\x00\x00\x00nope")

        server.accept_transport("R58M")
        server.on("sync:", sync)
        with socket.create_connection(("127.0.0.1", server.port)) as conn:
            conn.sendall(prefixed("host:transport:R58M") + prefixed("sync:") + b"SEND")
            assert read_exactly(conn, 16) == b"OKAYOKAYFAIL\x04\x00\x00\x00"
