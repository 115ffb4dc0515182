"""The sync service: SEND/DATA/DONE pushes, STAT, LIST, RECV and QUIT."""

import hashlib
import struct

from .streamio import EndOfStream, StreamReader

SYNC_DATA_MAX = 64 * 1024
MAX_PATH = 1024
S_IFDIR = 0o040000
S_IFREG = 0o100000

_U32 = struct.Struct("<I")
_REQ = struct.Struct("<4sI")


def fail_packet(message: str) -> bytes:
    data = message.encode()
    return b"FAIL" + _U32.pack(len(data)) + data


def okay_packet() -> bytes:
    return b"OKAY" + _U32.pack(0)


def parse_send_target(payload: bytes):
    """`path,mode` -> (path, mode); a missing or bad mode gives 0o644 as adbd does."""
    text = payload.decode("utf-8", "surrogateescape")
    path, sep, mode_text = text.rpartition(",")
    if not sep:
        return text, 0o644
    try:
        return path, int(mode_text)
    except ValueError:
        return path, 0o644


class SyncService:
    def __init__(self, phone):
        self.phone = phone

    async def serve(self, stream):
        reader = StreamReader(stream)
        try:
            while True:
                ident, length = _REQ.unpack(await reader.exactly(8))
                if ident == b"QUIT":
                    return
                if ident not in (b"SEND", b"STAT", b"LIST", b"RECV") or length > MAX_PATH:
                    await stream.write(fail_packet(f"unknown command {ident!r}"))
                    return
                path_bytes = bytes(await reader.exactly(length))
                if ident == b"SEND":
                    if not await self._send(stream, reader, path_bytes):
                        return
                else:
                    path = path_bytes.decode("utf-8", "surrogateescape")
                    self.phone.journal.add("sync", request=ident.decode(), path=path)
                    if ident == b"STAT":
                        await stream.write(self._stat(path))
                    elif ident == b"LIST":
                        await stream.write(self._list(path))
                    else:
                        await self._recv(stream, path)
        except EndOfStream:
            return

    async def _send(self, stream, reader, target: bytes) -> bool:
        path, mode = parse_send_target(target)
        digest = hashlib.sha256()
        chunks = []
        size = 0
        error = None
        while True:
            ident, arg = _REQ.unpack(await reader.exactly(8))
            if ident == b"DATA":
                if arg > SYNC_DATA_MAX:
                    error = "oversize data message"
                    break
                data = await reader.exactly(arg)
                digest.update(data)
                chunks.append(data)
                size += arg
            elif ident == b"DONE":
                mtime = arg
                break
            else:
                error = f"invalid data message: expected DATA or DONE, got {ident!r}"
                break
        if error is None:
            error = self.phone.state.store_file(path, chunks, mode, mtime, self.phone.faults.push_fail)
        if error is not None:
            self.phone.journal.add("push_failed", path=path, mode=mode, message=error)
            await stream.write(fail_packet(error))
            return False
        self.phone.journal.add("push", path=path, mode=mode, size=size, sha256=digest.hexdigest(), mtime=mtime)
        await stream.write(okay_packet())
        return True

    def _stat(self, path: str) -> bytes:
        entry = self.phone.state.lookup(path)
        if entry is None:
            return b"STAT" + struct.pack("<III", 0, 0, 0)
        kind, mode, size, mtime = entry
        return b"STAT" + struct.pack("<III", (S_IFDIR if kind == "dir" else S_IFREG) | mode, size, mtime)

    def _list(self, path: str) -> bytes:
        out = bytearray()
        for name, (kind, mode, size, mtime) in self.phone.state.listdir(path):
            raw = name.encode()
            out += b"DENT" + struct.pack("<IIII", (S_IFDIR if kind == "dir" else S_IFREG) | mode, size, mtime, len(raw)) + raw
        return bytes(out) + b"DONE" + bytes(16)

    async def _recv(self, stream, path: str):
        data = self.phone.state.read_file(path)
        if data is None:
            await stream.write(fail_packet("No such file or directory"))
            return
        out = bytearray()
        for start in range(0, len(data), SYNC_DATA_MAX):
            piece = data[start:start + SYNC_DATA_MAX]
            out += b"DATA" + _U32.pack(len(piece)) + piece
        out += b"DONE" + _U32.pack(0)
        await stream.write(bytes(out))
