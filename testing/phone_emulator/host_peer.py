"""A scripted adb host-protocol peer for what Debian's adb 29 server cannot do.

It answers host requests from a table: pairing, mDNS services, device lines
with `usb:` or `no permissions`, failing forwards. Every request is journaled.
"""

import asyncio
import threading

from .journal import Journal
from .phone import free_port

DEFAULT_DEVICES = ""


def length_prefixed(text: str) -> bytes:
    data = text.encode()
    return b"%04x" % len(data) + data


class ScriptedAdbServer:
    """Replies are looked up by the exact request, then by the longest matching prefix.

    A reply is ("OKAY", text), ("OKAY", None) for a bare status, ("FAIL", text),
    or a function of the request returning one of these.
    """

    def __init__(self):
        self.port = free_port()
        self.journal = Journal()
        self.devices = DEFAULT_DEVICES
        self.mdns_services = ""
        self.replies = {
            "host:version": ("OKAY", "0029"),
            "host:devices-l": lambda _: ("OKAY", self.devices),
            "host:devices": lambda _: ("OKAY", self.devices),
            "host:mdns:services": lambda _: ("OKAY", self.mdns_services),
            "host:connect:": lambda r: ("OKAY", f"connected to {r[len('host:connect:'):]}"),
            "host:disconnect:": lambda r: ("OKAY", ""),
            "host:pair:": lambda r: ("OKAY", f"Successfully paired to {r.split(':', 3)[3]} [guid=adb-fake]"),
        }
        self._trackers = set()
        self._loop = None
        self._server = None

    @property
    def socket_spec(self) -> str:
        return f"tcp:127.0.0.1:{self.port}"

    def reply(self, request: str, status: str, text: str = None):
        self.replies[request] = (status, text)

    def set_devices(self, text: str):
        """Changes the listing; open track-devices connections get it pushed."""
        self.devices = text
        if self._loop is not None:
            asyncio.run_coroutine_threadsafe(self._push_devices(), self._loop).result(10)

    def start(self):
        ready = threading.Event()

        def main():
            self._loop = asyncio.new_event_loop()

            async def open_server():
                self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port)
            self._loop.run_until_complete(open_server())
            ready.set()
            self._loop.run_forever()
            self._loop.close()

        self._thread = threading.Thread(target=main, name="scripted-adb", daemon=True)
        self._thread.start()
        ready.wait()
        return self

    def stop(self):
        async def close():
            self._server.close()
            for writer in list(self._trackers):
                writer.close()
        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _lookup(self, request: str):
        answer = self.replies.get(request)
        if answer is None:
            prefixes = [p for p in self.replies if p.endswith(":") and request.startswith(p)]
            if prefixes:
                answer = self.replies[max(prefixes, key=len)]
        if answer is None:
            return ("FAIL", f"unknown host service '{request}'")
        return answer(request) if callable(answer) else answer

    async def _serve(self, reader, writer):
        try:
            length = int(await reader.readexactly(4), 16)
            request = (await reader.readexactly(length)).decode("utf-8", "replace")
        except (asyncio.IncompleteReadError, ValueError, ConnectionError):
            writer.close()
            return
        self.journal.add("host_request", request=request)
        if request == "host:track-devices-l" or request == "host:track-devices":
            writer.write(b"OKAY" + length_prefixed(self.devices))
            self._trackers.add(writer)
            try:
                await reader.read()
            finally:
                self._trackers.discard(writer)
                writer.close()
            return
        status, text = self._lookup(request)
        writer.write(status.encode())
        if text is not None:
            writer.write(length_prefixed(text))
        try:
            await writer.drain()
        finally:
            writer.close()

    async def _push_devices(self):
        for writer in list(self._trackers):
            writer.write(length_prefixed(self.devices))
            await writer.drain()
