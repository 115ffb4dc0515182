"""A scripted adb host-protocol server on 127.0.0.1 for end-to-end tests.

It answers what a real adb server with no phone cannot: device lines with a USB path or
the "no permissions" state, "host:pair:" success, "host:mdns:services" lines, forwards.
Replies are looked up by the exact request text; an unknown request gets FAIL
"unknown host service", as the real server answers it.

    with FakeAdbServer() as server:
        server.reply_okay_text("host:devices-l", "R58M\\tdevice usb:1-1 model:SM_A525F\\n")
        env["ADB_SERVER_SOCKET"] = f"tcp:127.0.0.1:{server.port}"
"""

import socket
import threading


def prefixed(text):
    data = text.encode() if isinstance(text, str) else text
    return b"%04x" % len(data) + data


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_request(conn):
    return read_exactly(conn, int(read_exactly(conn, 4), 16)).decode("utf-8", "replace")


class FakeAdbServer:
    def __init__(self):
        self._replies = {}
        self._lock = threading.Lock()
        self.requests = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(5)

    def on(self, request, reply):
        """reply(conn) answers on the connection; it returns True when the client goes on
        speaking on it (after "host:transport:")."""
        with self._lock:
            self._replies[request] = reply

    def reply_okay_text(self, request, text):
        self.on(request, lambda conn: conn.sendall(b"OKAY" + prefixed(text)))

    def reply_fail(self, request, message):
        self.on(request, lambda conn: conn.sendall(b"FAIL" + prefixed(message)))

    def accept_transport(self, serial):
        def reply(conn):
            conn.sendall(b"OKAY")
            return True

        self.on("host:transport:" + serial, reply)

    def _serve(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                while True:
                    request = read_request(conn)
                    with self._lock:
                        self.requests.append(request)
                        reply = self._replies.get(request)
                    if reply is None:
                        conn.sendall(b"FAIL" + prefixed("unknown host service"))
                        return
                    if not reply(conn):
                        return
            except (EOFError, OSError):
                return
