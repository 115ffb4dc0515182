"""A fake Android phone reachable by the adb server as a TCP device, run on its own thread."""

import asyncio
import socket
import threading

from . import packets
from .journal import Journal
from .server import ServerHost
from .shell import SERVER_JAR, Shell
from .state import COMPANION, WORKDIR, Faults, PhoneState
from .sync import SyncService
from .transport import DeviceConnection

ADB_PROBED_PORTS = range(5555, 5586)
FEATURES = ["fixed_push_mkdir", "fixed_push_symlink_timestamp", "apex", "remount_shell"]


def free_port(host: str = "127.0.0.1") -> int:
    """A free TCP port that the adb server's emulator scan does not probe."""
    while True:
        with socket.socket() as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        if port not in ADB_PROBED_PORTS and port != 5037:
            return port


class Phone:
    """The emulator's control API: state, faults, events and the journal of one phone.

    `transport` is how the phone answers the adb server's handshake: "device"
    (online), "unauthorized" (refuses every key), "authorizing" (asks for a
    signature and never decides) or "offline" (connects and stays silent).
    """

    def __init__(self, serial: str = "EMU0001", model: str = "Pixel 7", marketname: str = "", **state):
        self.state = PhoneState(serial=serial, model=model, marketname=marketname, **state)
        self.faults = Faults()
        self.tones = {}  # socket name -> Hz, over the server's defaults
        self.journal = Journal()
        self.script = {}
        self.transport = "device"
        self.server = None
        self.control_senders = {}
        self.servers = ServerHost(self)
        self.shell = Shell(self)
        self.sync = SyncService(self)
        self.ports = []
        self._listeners = {}
        self._connections = set()
        self._loop = None
        self._thread = None

    # Life of the emulator thread.
    def start(self, port: int = None):
        if self._loop is not None:
            return self
        ready = threading.Event()

        def main():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            ready.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._loop.shutdown_asyncgens())
            self._loop.close()

        self._thread = threading.Thread(target=main, name=f"phone-{self.state.serial}", daemon=True)
        self._thread.start()
        ready.wait()
        self.listen(port)
        return self

    def stop(self):
        if self._loop is None:
            return
        self.call(self._shutdown)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def call(self, fn, *args, timeout: float = 30):
        """Runs fn (plain or coroutine function) on the phone's loop and returns its result."""
        async def wrapper():
            result = fn(*args)
            if asyncio.iscoroutine(result):
                result = await result
            return result
        return asyncio.run_coroutine_threadsafe(wrapper(), self._loop).result(timeout)

    # Transports.
    def listen(self, port: int = None) -> int:
        """Opens one more TCP endpoint for the adb server; a phone with two gives two transports."""
        port = port or free_port()

        async def open_listener():
            loop = asyncio.get_running_loop()
            self._listeners[port] = await loop.create_server(lambda: self._connection(port), "127.0.0.1", port)
        self.call(open_listener)
        if port not in self.ports:
            self.ports.append(port)
        return port

    @property
    def port(self) -> int:
        return self.ports[0]

    def adb_serial(self, port: int = None) -> str:
        """The serial the adb server lists this phone under."""
        return f"127.0.0.1:{port or self.port}"

    def _connection(self, port: int):
        banner = packets.banner(self.state.props, FEATURES)
        auth = {"device": "none", "unauthorized": "unauthorized", "authorizing": "authorizing",
                "offline": "silent"}[self.transport]

        def event(kind, **fields):
            self.journal.add(kind, port=port, **fields)
        conn = DeviceConnection(banner, self._open, event, auth, on_lost=self._connections.discard)
        self._connections.add(conn)
        return conn

    def _open(self, conn, service: str):
        handler = self._service(service)
        self.journal.add("open" if handler else "refused", service=service)
        return handler

    def _service(self, service: str):
        if service.startswith("shell:") or service.startswith("shell,") or service.startswith("exec:"):
            head, _, line = service.partition(":")
            return lambda stream: self.shell.run(line, stream, head)
        if service == "sync:":
            return self.sync.serve
        if service.startswith("localabstract:"):
            return self.servers.handler(service[len("localabstract:"):])
        return None

    def server_starter(self, tag: str):
        return self.servers.start(tag)

    async def _shutdown(self):
        if self.server is not None:
            self.server.stop("emulator stopped")
        for server in self._listeners.values():
            server.close()
        self._listeners.clear()
        for conn in list(self._connections):
            conn.shutdown()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            # A second cancel would cut short the clean-up a task already runs,
            # such as waiting for its encoder process.
            if not task.cancelling():
                task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # Set-up helpers (call before or while attached).
    def install_companion(self, tag: str = None, signer: str = "ours"):
        """The companion as an earlier bootstrap left it; `signer` other than "ours" means another key."""
        self.state.install_package(COMPANION, signer)
        if tag is not None:
            self.state.put_file(f"{WORKDIR}/companion.version", tag)

    def install_server(self, tag: str, running: bool = False, jar: bytes = b"jar"):
        """Server jar and version file on the phone; `running` also starts it, detached from any shell."""
        self.state.put_file(SERVER_JAR, jar)
        self.state.put_file(f"{WORKDIR}/version", tag)
        if running:
            self.servers.adopt(tag)

    # Events.
    def set_clipboard(self, text: str):
        """The phone's clipboard changes: a running server tells every control connection."""
        self.state.clipboard = text
        self.journal.add("clipboard", source="phone", text=text)
        if self.server is not None:
            self.call(self.servers.clipboard_changed, text)

    def server_exit(self, reason: str = "exited"):
        """The phone-side server process ends: its shell stream and sockets close."""
        def stop():
            if self.server is not None:
                self.server.stop(reason)
        self.call(stop)

    def close_control(self):
        """The server closes its control connections from the phone's side."""
        def close():
            for stream, _send in list(self.control_senders.values()):
                stream.close()
        self.call(close)

    def drop_transport(self):
        """Every adb transport connection breaks; the listener stays, so the adb server may reconnect."""
        def drop():
            for conn in list(self._connections):
                conn.shutdown()
        self.call(drop)

    def unplug(self):
        """The phone goes away: connections break and nothing listens any more."""
        def gone():
            for server in self._listeners.values():
                server.close()
            self._listeners.clear()
            for conn in list(self._connections):
                conn.shutdown()
        self.call(gone)

    def plug(self):
        """The phone comes back on the ports it had."""
        for port in self.ports:
            self.listen(port)
