"""The device side of one adb transport connection: handshake, streams, flow control."""

import asyncio
import os

from . import packets as P


class StreamClosed(Exception):
    pass


class Stream:
    """One adb stream as a service sees it.

    The host may send one WRTE and then waits for our OKAY, which we send once
    the service has taken the data; we send one WRTE and wait for the host's
    OKAY before the next.
    """

    def __init__(self, conn, local_id: int, remote_id: int, service: str):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.service = service
        self.closed = False
        self.closed_by = None
        self._inbox: asyncio.Queue = asyncio.Queue()
        self._ready = asyncio.Event()
        self._ready.set()
        self._close_waiters = asyncio.Event()

    async def read(self):
        """Next chunk from the host, or None once the host closed the stream."""
        if self.closed and self._inbox.empty():
            return None
        data = await self._inbox.get()
        if data is None:
            return None
        if not self.closed:
            self.conn.send(P.A_OKAY, self.local_id, self.remote_id)
        return data

    async def write(self, data: bytes):
        limit = self.conn.max_send
        view = memoryview(data)
        for start in range(0, len(view), limit):
            await self._ready.wait()
            if self.closed:
                raise StreamClosed(self.service)
            self._ready.clear()
            self.conn.send(P.A_WRTE, self.local_id, self.remote_id, view[start:start + limit])
            await self.conn.drain()

    def close(self):
        """Close from the phone's side."""
        if not self.closed:
            self.conn.send(P.A_CLSE, self.local_id, self.remote_id)
            self._finish("phone")

    async def wait_closed(self):
        await self._close_waiters.wait()

    def _finish(self, by: str):
        self.closed = True
        self.closed_by = by
        self._inbox.put_nowait(None)
        self._ready.set()
        self._close_waiters.set()
        self.conn.stream_finished(self)

    # Called by the connection.
    def _host_data(self, data: bytes):
        if not self.closed:
            self._inbox.put_nowait(data)

    def _host_okay(self):
        self._ready.set()

    def _host_close(self, by: str = "host"):
        if not self.closed:
            self._finish(by)


class DeviceConnection:
    """Serves one TCP connection from the adb server as the phone."""

    def __init__(self, reader, writer, banner: bytes, on_open, on_event, auth: str = "none"):
        self.reader = reader
        self.writer = writer
        self.banner = banner
        self.on_open = on_open      # on_open(conn, service) -> coroutine(stream) or None to refuse
        self.on_event = on_event    # on_event(kind, **fields) for the journal
        self.auth = auth
        self.max_send = P.MAX_PAYLOAD
        self.streams = {}
        self.tasks = set()
        self.online = False
        self._next_id = 1

    def send(self, command, arg0, arg1, payload=b""):
        if self.writer.is_closing():
            return
        self.writer.write(P.encode_header(command, arg0, arg1, payload))
        if payload:
            self.writer.write(payload)

    async def drain(self):
        try:
            await self.writer.drain()
        except ConnectionError:
            pass

    async def run(self):
        try:
            while True:
                raw = await self.reader.readexactly(P.HEADER.size)
                head = P.decode_header(raw)
                payload = await self.reader.readexactly(head.length) if head.length else b""
                await self._dispatch(head, payload)
        except (asyncio.IncompleteReadError, ConnectionError, P.PacketError) as err:
            self.on_event("transport", event="closed", reason=str(err) or type(err).__name__)
        finally:
            self.shutdown()

    def shutdown(self):
        for stream in list(self.streams.values()):
            stream._host_close("transport")
        for task in list(self.tasks):
            task.cancel()
        try:
            self.writer.close()
        except RuntimeError:
            pass

    async def _dispatch(self, head, payload):
        cmd = head.command
        if cmd == P.A_CNXN:
            self._handshake(head)
        elif cmd == P.A_AUTH:
            self.on_event("transport", event="auth", type=head.arg0)
            if self.auth == "unauthorized" and head.arg0 == P.AUTH_SIGNATURE:
                # Reject every signature so the host offers its public key,
                # which nobody on the phone ever accepts.
                self.send(P.A_AUTH, P.AUTH_TOKEN, 0, os.urandom(20))
        elif not self.online:
            return
        elif cmd == P.A_OPEN:
            self._open(head.arg0, payload.rstrip(b"\0").decode("utf-8", "replace"))
        elif cmd == P.A_WRTE:
            stream = self._stream(head.arg1, head.arg0)
            if stream:
                stream._host_data(bytes(payload))
        elif cmd == P.A_OKAY:
            stream = self._stream(head.arg1, head.arg0)
            if stream:
                stream._host_okay()
        elif cmd == P.A_CLSE:
            stream = self.streams.get(head.arg1)
            if stream:
                stream._host_close()

    def _handshake(self, head):
        self.on_event("transport", event="cnxn", version=head.arg0, max_payload=head.arg1)
        if self.auth == "silent":
            return
        if self.auth in ("unauthorized", "authorizing"):
            self.send(P.A_AUTH, P.AUTH_TOKEN, 0, os.urandom(20))
            return
        self.max_send = min(head.arg1, P.MAX_PAYLOAD) or P.MAX_PAYLOAD
        self.send(P.A_CNXN, P.VERSION, P.MAX_PAYLOAD, self.banner)
        self.online = True
        self.on_event("transport", event="online")

    def _stream(self, local_id, remote_id):
        stream = self.streams.get(local_id)
        if stream and stream.remote_id == remote_id:
            return stream
        return None

    def _open(self, remote_id: int, service: str):
        handler = self.on_open(self, service)
        if handler is None:
            self.send(P.A_CLSE, 0, remote_id)
            return
        local_id = self._next_id
        self._next_id += 1
        stream = Stream(self, local_id, remote_id, service)
        self.streams[local_id] = stream
        self.send(P.A_OKAY, local_id, remote_id)
        task = asyncio.get_running_loop().create_task(self._serve(stream, handler))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def _serve(self, stream, handler):
        try:
            await handler(stream)
        except (StreamClosed, ConnectionError):
            pass
        finally:
            stream.close()

    def stream_finished(self, stream):
        self.streams.pop(stream.local_id, None)
        self.on_event("close", service=stream.service, stream=stream.local_id, by=stream.closed_by)
