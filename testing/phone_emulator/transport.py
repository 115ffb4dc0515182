"""The device side of one adb transport connection: handshake, streams, flow control."""

import asyncio
import os
import traceback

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
        self._closed_event = asyncio.Event()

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
        await self._closed_event.wait()

    def _finish(self, by: str):
        self.closed = True
        self.closed_by = by
        self._inbox.put_nowait(None)
        self._ready.set()
        self._closed_event.set()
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


class DeviceConnection(asyncio.BufferedProtocol):
    """Serves one TCP connection from the adb server as the phone.

    Each payload is received straight into a buffer of its own, which the
    service then reads without a copy: pushes stay fast on a loaded machine.
    """

    def __init__(self, banner: bytes, on_open, on_event, auth: str = "none", on_lost=None):
        self.banner = banner
        self.on_open = on_open      # on_open(conn, service) -> coroutine function(stream), or None to refuse
        self.on_event = on_event    # on_event(kind, **fields) for the journal
        self.on_lost = on_lost
        self.auth = auth
        self.max_send = P.MAX_PAYLOAD
        self.streams = {}
        self.tasks = set()
        self.online = False
        self.transport = None
        self._next_id = 1
        self._writable = asyncio.Event()
        self._writable.set()
        self._close_reason = None
        self._head = bytearray(P.HEADER.size)
        self._expect(self._head)
        self._pending = None

    # Receiving.
    def _expect(self, buffer):
        self._target = buffer
        self._view = memoryview(buffer)
        self._filled = 0

    def connection_made(self, transport):
        self.transport = transport
        self.on_event("transport", event="accepted")

    def get_buffer(self, sizehint):
        return self._view[self._filled:]

    def buffer_updated(self, nbytes):
        self._filled += nbytes
        if self._filled < len(self._target):
            return
        if self._pending is None:
            try:
                head = P.decode_header(self._head)
            except P.PacketError as err:
                self._close_reason = str(err)
                self.transport.close()
                return
            if head.length:
                self._pending = head
                self._expect(bytearray(head.length))
                return
            payload = b""
        else:
            head, payload = self._pending, self._target
            self._pending = None
        self._expect(self._head)
        self._dispatch(head, payload)

    def eof_received(self):
        self._close_reason = self._close_reason or "end of stream"
        return False

    def connection_lost(self, exc):
        reason = self._close_reason or (str(exc) if exc else "closed by the phone")
        self.on_event("transport", event="closed", reason=reason)
        self._teardown()
        if self.on_lost:
            self.on_lost(self)

    # Sending.
    def pause_writing(self):
        self._writable.clear()

    def resume_writing(self):
        self._writable.set()

    def send(self, command, arg0, arg1, payload=b""):
        if self.transport is None or self.transport.is_closing():
            return
        self.transport.write(P.encode_header(command, arg0, arg1, payload))
        if payload:
            self.transport.write(payload)

    async def drain(self):
        await self._writable.wait()

    def shutdown(self):
        """Breaks the connection from the phone's side."""
        self._close_reason = self._close_reason or "dropped by the phone"
        self._teardown()
        if self.transport is not None:
            self.transport.close()

    def _teardown(self):
        for stream in list(self.streams.values()):
            stream._host_close("transport")
        for task in list(self.tasks):
            task.cancel()
        self._writable.set()

    def _dispatch(self, head, payload):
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
            self._open(head.arg0, bytes(payload).rstrip(b"\0").decode("utf-8", "surrogateescape"))
        elif cmd == P.A_WRTE:
            stream = self._stream(head.arg1, head.arg0)
            if stream:
                stream._host_data(payload)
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
        except Exception as err:  # noqa: BLE001 - a fault of the emulator itself, reported to the test
            traceback.print_exc()
            self.on_event("error", service=stream.service, error=repr(err))
        finally:
            stream.close()

    def stream_finished(self, stream):
        self.streams.pop(stream.local_id, None)
        self.on_event("close", service=stream.service, stream=stream.local_id, by=stream.closed_by)
