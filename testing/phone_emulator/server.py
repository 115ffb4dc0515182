"""Stand-in for the phone-side server: its process life, control socket and media sockets."""

import asyncio
import itertools
import random
import struct
import time

from google.protobuf.message import DecodeError

from . import media
from .messages import MAX_FRAME, Codec, fnv1a64
from .shell import MAIN_CLASS, SERVER_JAR
from .streamio import EndOfStream, StreamReader
from .transport import StreamClosed

SOCKETS = ("tarnquill", "tarnquill-video", "tarnquill-audio", "tarnquill-camera", "tarnquill-mic")
CAMERA_SIZES = {True: (1920, 1080), False: (1440, 1080)}  # wide, 4:3
TONES = {"tarnquill-audio": 500, "tarnquill-mic": 1000}


class ServerProcess:
    """One started server: lives until killed, stopped by a test, or its shell hangs up."""

    _ids = itertools.count(1)

    def __init__(self, phone, tag: str, listening: bool = True):
        self.phone = phone
        self.tag = tag
        self.pid = 20000 + next(self._ids)
        self.listening = listening
        self.exited = asyncio.Event()
        self.reason = None
        self.connections = set()
        self.shell = None

    @property
    def reported_version(self) -> str:
        return self.phone.faults.server_reports if self.phone.faults.server_reports is not None else self.tag

    async def say(self, line: str):
        if self.shell is not None and not self.shell.closed:
            try:
                await self.shell.write((line + "\n").encode())
            except StreamClosed:
                pass

    def stop(self, reason: str):
        if self.exited.is_set():
            return
        self.reason = reason
        self.exited.set()
        for stream in list(self.connections):
            stream.close()
        self.connections.clear()
        self.phone.journal.add("server", event="exited", tag=self.tag, pid=self.pid, reason=reason)
        if self.phone.server is self:
            self.phone.server = None

    async def serve(self, stream):
        """The start command's shell stream: it stays open while this process runs."""
        self.shell = stream
        state = "listening on @tarnquill" if self.listening else "starting"
        await self.say(f"[server] {MAIN_CLASS} {self.tag} pid {self.pid} {state}")
        hangup = asyncio.ensure_future(stream.wait_closed())
        exited = asyncio.ensure_future(self.exited.wait())
        try:
            await asyncio.wait({hangup, exited}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            hangup.cancel()
            exited.cancel()
        if not self.exited.is_set() and not self.phone.faults.server_survives_hangup:
            self.stop("hangup")
        if self.reason not in ("killed", "hangup"):
            await self.say(f"[server] exiting: {self.reason}")


class FailedStart:
    """A start whose process prints its complaint and exits at once."""

    def __init__(self, lines):
        self.lines = lines

    async def serve(self, stream):
        for line in self.lines:
            await stream.write((line + "\n").encode())


class ServerHost:
    """Starts server processes for the phone and serves their sockets."""

    def __init__(self, phone):
        self.phone = phone
        self._codec = None
        self._conn_ids = itertools.count(1)

    @property
    def codec(self):
        if self._codec is None:
            self._codec = Codec()
        return self._codec

    def start(self, tag: str):
        phone = self.phone
        killed = phone.server
        if killed is not None:
            killed.stop("killed")
        phone.journal.add("server", event="start", tag=tag)
        if phone.state.read_file(SERVER_JAR) is None:
            phone.journal.add("server", event="exited", tag=tag, reason="no jar")
            return FailedStart([f"Exception in thread \"main\" java.lang.ClassNotFoundException: {MAIN_CLASS}"])
        mode = phone.faults.server_start
        if mode == "crash":
            phone.journal.add("server", event="exited", tag=tag, reason="crash")
            return FailedStart([f"[server] {MAIN_CLASS} {tag} starting",
                                "Aborted: java.lang.RuntimeException: fake crash"])
        process = ServerProcess(phone, tag, listening=mode != "silent")
        phone.server = process
        phone.journal.add("server", event="started", tag=tag, pid=process.pid)
        return process

    def adopt(self, tag: str):
        """A server already running from an earlier start, with no shell attached."""
        process = ServerProcess(self.phone, tag)
        self.phone.server = process
        return process

    def handler(self, name: str):
        process = self.phone.server
        if process is None or not process.listening or name not in SOCKETS:
            return None
        if name == "tarnquill":
            serve = self._control
        elif name in ("tarnquill-video", "tarnquill-camera"):
            serve = self._video
        else:
            serve = self._audio

        async def run(stream):
            process.connections.add(stream)
            try:
                await serve(process, name, stream)
            finally:
                process.connections.discard(stream)
        return run

    # Control socket.
    async def _control(self, process, name, stream):
        codec = self.codec
        conn = next(self._conn_ids)
        lock = asyncio.Lock()
        journal = self.phone.journal
        faults = self.phone.faults

        async def send(kind, **fields):
            env = codec.envelope(kind, **fields)
            journal.add("frame", socket=name, conn=conn, direction="out", type=kind, message=codec.as_dict(env))
            async with lock:
                await stream.write(codec.frame(env))

        self.phone.control_senders[conn] = (stream, send)
        try:
            journal.add("control", event="open", conn=conn)
            if not faults.server_no_hello:
                await send("Hello", protocol_version=1, component_version=process.reported_version, role=2,
                           device_name=self.phone.state.model, serial=self.phone.state.serial)
            reader = StreamReader(stream)
            while True:
                try:
                    length = struct.unpack(">I", await reader.exactly(4))[0]
                except EndOfStream:
                    journal.add("control", event="closed", conn=conn, by=stream.closed_by or "host")
                    return
                if length > MAX_FRAME:
                    journal.add("control", event="bad_frame", conn=conn, length=length)
                    return
                try:
                    env = codec.decode(bytes(await reader.exactly(length)))
                except DecodeError as err:
                    journal.add("control", event="bad_frame", conn=conn, length=length, error=str(err))
                    return
                kind = codec.kind(env)
                message = codec.as_dict(env)
                journal.add("frame", socket=name, conn=conn, direction="in", type=kind, message=message)
                if kind == "Ping" and not faults.server_ignores_ping:
                    nonce = (codec.member(env).nonce + faults.pong_nonce_offset) & 0xFFFFFFFFFFFFFFFF
                    await send("Pong", nonce=nonce)
                elif kind == "ClipboardUpdate":
                    self.phone.state.clipboard = codec.member(env).text
                    journal.add("clipboard", source="computer", text=codec.member(env).text)
        except EndOfStream:
            journal.add("control", event="closed", conn=conn, by=stream.closed_by or "host")
        finally:
            self.phone.control_senders.pop(conn, None)

    async def clipboard_changed(self, text: str):
        for _stream, send in list(self.phone.control_senders.values()):
            try:
                await send("ClipboardUpdate", text=text, content_hash=fnv1a64(text.encode()), is_sensitive=False)
            except StreamClosed:
                pass

    # Video and camera sockets.
    async def _video(self, process, name, stream):
        reader = StreamReader(stream)
        journal = self.phone.journal
        try:
            if name == "tarnquill-camera":
                front, max_size, bit_rate, max_fps, aspect_4_3 = struct.unpack(">5I", await reader.exactly(20))
                journal.add("stream_request", socket=name, front=front, max_size=max_size, bit_rate=bit_rate,
                            max_fps=max_fps, aspect_4_3=aspect_4_3)
                base = CAMERA_SIZES[aspect_4_3 == 0]
            else:
                max_size, bit_rate, max_fps = struct.unpack(">3I", await reader.exactly(12))
                journal.add("stream_request", socket=name, max_size=max_size, bit_rate=bit_rate, max_fps=max_fps)
                base = self.phone.state.screen
                max_fps = min(max_fps or 60, self.phone.state.screen_fps)
        except EndOfStream:
            return
        width, height = media.scaled_size(base[0], base[1], max_size)
        encoder = media.H264Encoder(width, height, max_fps, bit_rate)
        await encoder.start()
        drain = asyncio.ensure_future(self._discard_input(reader))
        counts = {"config": 0, "frames": 0, "keys": 0}
        journal.add("video", socket=name, event="start", width=width, height=height, fps=encoder.fps)
        try:
            index = 0
            async for au in encoder.access_units():
                config, picture, key = media.packets_of(au)
                pts = index * 1_000_000 // encoder.fps
                if config:
                    await stream.write(media.frame_header(pts, len(config), config=True) + config)
                    counts["config"] += 1
                await stream.write(media.frame_header(pts, len(picture), key=key) + picture)
                counts["frames"] += 1
                counts["keys"] += key
                index += 1
                if self._media_done(index):
                    break
        except StreamClosed:
            pass
        finally:
            drain.cancel()
            await encoder.stop()
            journal.add("video", socket=name, event="stop", **counts)

    def _media_done(self, count: int) -> bool:
        limit = self.phone.faults.media_close_after
        return limit is not None and count >= limit

    async def _discard_input(self, reader):
        try:
            while await reader.some() is not None:
                pass
        except EndOfStream:
            pass

    # Audio and microphone sockets.
    async def _audio(self, process, name, stream):
        reader = StreamReader(stream)
        try:
            request = await reader.exactly(4)
        except EndOfStream:
            return
        self.phone.journal.add("stream_request", socket=name, request=bytes(request).hex())
        chunk = media.tone_chunk(self.phone.tones.get(name, TONES[name]))
        rng = random.Random(name)
        drain = asyncio.ensure_future(self._discard_input(reader))
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        try:
            while True:
                if self.phone.faults.pcm_split:
                    for piece in media.odd_pieces(chunk, rng):
                        await stream.write(piece)
                else:
                    await stream.write(chunk)
                sent += 1
                if self._media_done(sent):
                    break
                delay = start + sent * 0.02 - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
        except StreamClosed:
            pass
        finally:
            drain.cancel()
            self.phone.journal.add("audio", socket=name, event="stop", chunks=sent, at=time.monotonic())
