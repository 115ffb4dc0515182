"""A private adb server for tests and the host requests the emulator needs from it."""

import os
import socket
import struct
import subprocess
import threading
import time

from .phone import free_port


class AdbHostError(Exception):
    pass


class AdbServer:
    """Debian's adb server on a private port, started and stopped with the adb program."""

    def __init__(self, port: int = None, host: str = "127.0.0.1"):
        self.host = host
        self._named_port = port is not None
        self.port = port or free_port()

    @classmethod
    def from_socket_spec(cls, spec: str):
        """From an ADB_SERVER_SOCKET value such as tcp:127.0.0.1:5037."""
        if not spec.startswith("tcp:"):
            raise AdbHostError("ADB_SERVER_SOCKET must be tcp:<host>:<port>")
        host, _, port = spec[4:].rpartition(":")
        return cls(int(port), host.strip("[]") or "127.0.0.1")

    @property
    def socket_spec(self) -> str:
        return f"tcp:{self.host}:{self.port}"

    def env(self, **extra) -> dict:
        """This process's environment with ADB_SERVER_SOCKET naming this server, for programs under test."""
        return {**os.environ, "ADB_SERVER_SOCKET": self.socket_spec, **extra}

    def start(self):
        # adb fails to start when another adb creates its ~/.android in the same instant.
        os.makedirs(os.path.join(os.path.expanduser("~"), ".android"), exist_ok=True)
        # The free port may be taken by another process before the server binds it: then another one,
        # unless the caller named the port.
        for attempt in range(1, 6):
            try:
                self.adb("start-server", check=True)
                return self
            except subprocess.CalledProcessError:
                if attempt == 5 or self._named_port:
                    raise
                self.port = free_port()

    def stop(self):
        self.adb("kill-server")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def adb(self, *args, serial: str = None, check: bool = False, timeout: float = 60, input: bytes = None):
        """Runs Debian's adb program against this server."""
        cmd = ["adb", "-P", str(self.port)]
        if serial:
            cmd += ["-s", serial]
        env = dict(os.environ)
        env.pop("ADB_SERVER_SOCKET", None)
        env.pop("ANDROID_SERIAL", None)
        return subprocess.run(cmd + list(args), capture_output=True, timeout=timeout, check=check, env=env,
                              input=input)

    def query(self, request: str, timeout: float = 10) -> str:
        """One host request with a length-prefixed reply."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as conn:
            payload = request.encode()
            conn.sendall(b"%04x" % len(payload) + payload)
            status = _read_exact(conn, 4)
            text = _read_exact(conn, int(_read_exact(conn, 4), 16)).decode()
            if status != b"OKAY":
                raise AdbHostError(text)
            return text

    def connect(self, target: str) -> str:
        return self.query(f"host:connect:{target}")

    def disconnect(self, target: str) -> str:
        try:
            return self.query(f"host:disconnect:{target}")
        except AdbHostError as err:
            return str(err)

    def open_service(self, serial: str, service, timeout: float = 10) -> socket.socket:
        """A device service through the server, as adb clients reach it: transport, then service."""
        conn = socket.create_connection((self.host, self.port), timeout=timeout)
        try:
            for request in (f"host:transport:{serial}", service):
                payload = request if isinstance(request, bytes) else request.encode()
                conn.sendall(b"%04x" % len(payload) + payload)
                status = _read_exact(conn, 4)
                if status != b"OKAY":
                    raise AdbHostError(_read_exact(conn, int(_read_exact(conn, 4), 16)).decode())
        except BaseException:
            conn.close()
            raise
        return conn

    def shell(self, serial: str, line: str, raw: bool = False, timeout: float = 30) -> bytes:
        """Output of `shell:` (or `shell,raw:`) until the phone closes the stream."""
        with self.open_service(serial, ("shell,raw:" if raw else "shell:") + line, timeout) as conn:
            return read_to_end(conn)

    def push(self, serial: str, path: str, data: bytes, mode: int = 0o644, mtime: int = None):
        """A sync push as the computer's client sends it: SEND, 64 KiB DATA packets, DONE, one status."""
        mtime = int(time.time()) & 0xFFFFFFFF if mtime is None else mtime
        target = f"{path},{mode}".encode()
        out = bytearray(b"SEND" + struct.pack("<I", len(target)) + target)
        for start in range(0, len(data), 65536):
            piece = data[start:start + 65536]
            out += b"DATA" + struct.pack("<I", len(piece)) + piece
        out += b"DONE" + struct.pack("<I", mtime)
        with self.open_service(serial, "sync:") as conn:
            conn.sendall(out)
            status = _read_exact(conn, 8)
            if status[:4] != b"OKAY":
                raise AdbHostError(_read_exact(conn, struct.unpack("<I", status[4:])[0]).decode())

    def forward(self, serial: str, remote: str) -> int:
        """A forward from a free local port to `remote` on the phone; returns the port."""
        with socket.create_connection((self.host, self.port), timeout=10) as conn:
            payload = f"host-serial:{serial}:forward:tcp:0;{remote}".encode()
            conn.sendall(b"%04x" % len(payload) + payload)
            for _ in range(2):
                if _read_exact(conn, 4) != b"OKAY":
                    raise AdbHostError(_read_exact(conn, int(_read_exact(conn, 4), 16)).decode())
            return int(_read_exact(conn, int(_read_exact(conn, 4), 16)))

    def kill_forward(self, serial: str, port: int):
        with socket.create_connection((self.host, self.port), timeout=10) as conn:
            payload = f"host-serial:{serial}:killforward:tcp:{port}".encode()
            conn.sendall(b"%04x" % len(payload) + payload)
            conn.recv(4)

    def devices(self) -> dict:
        """serial -> (state, {key: value}) from `host:devices-l`."""
        out = {}
        for line in self.query("host:devices-l").splitlines():
            words = line.split()
            if len(words) >= 2:
                out[words[0]] = (words[1], dict(w.split(":", 1) for w in words[2:] if ":" in w))
        return out

    def wait_for_state(self, serial: str, state: str = "device", timeout: float = 15):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.devices().get(serial)
            if (seen and seen[0] == state) or (seen is None and state is None):
                return seen
            time.sleep(0.05)
        raise TimeoutError(f"{serial} not {state} within {timeout}s; last seen {seen}")


def read_to_end(conn) -> bytes:
    out = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(out)
        out += chunk


def _read_exact(conn, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise AdbHostError("adb server closed the connection")
        buf += chunk
    return buf


def attach(phone, server: AdbServer, port: int = None, state: str = "device", timeout: float = 15):
    """Connects the adb server to the phone and waits until it lists it in `state`."""
    serial = phone.adb_serial(port)
    replies = []
    # The server answers a connect only once the handshake settles, which for
    # a phone that never comes online takes its full time limit; the listing
    # shows the state long before that.
    threading.Thread(target=lambda: replies.append(_connect_reply(server, serial)), daemon=True).start()
    if state is not None:
        try:
            server.wait_for_state(serial, state, timeout)
        except TimeoutError as err:
            raise AdbHostError(f"{replies}: {err}") from None
    return serial


def _connect_reply(server, serial):
    try:
        return server.connect(serial)
    except (OSError, AdbHostError) as err:
        return str(err)


def detach(phone, server: AdbServer, port: int = None):
    server.disconnect(phone.adb_serial(port))
