"""Exact-length reads over an adb stream whose chunks split data anywhere."""


class EndOfStream(Exception):
    pass


class StreamReader:
    def __init__(self, stream):
        self.stream = stream
        self._buf = bytearray()
        self._pos = 0

    async def exactly(self, n: int) -> bytes:
        while len(self._buf) - self._pos < n:
            chunk = await self.stream.read()
            if chunk is None:
                raise EndOfStream()
            if self._pos:
                del self._buf[:self._pos]
                self._pos = 0
            self._buf += chunk
        out = bytes(self._buf[self._pos:self._pos + n])
        self._pos += n
        return out

    async def some(self) -> bytes:
        """Whatever is buffered, else the next chunk; None at the end."""
        if self._pos < len(self._buf):
            out = bytes(self._buf[self._pos:])
            self._buf.clear()
            self._pos = 0
            return out
        return await self.stream.read()
