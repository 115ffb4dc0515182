"""Exact-length reads over an adb stream whose chunks split data anywhere."""


class EndOfStream(Exception):
    pass


class StreamReader:
    """Hands out views into the received chunks; bytes are copied only when a read spans chunks."""

    def __init__(self, stream):
        self.stream = stream
        self._rest = memoryview(b"")

    async def exactly(self, n: int):
        """Exactly n bytes as a bytes-like object (a memoryview when it lies within one chunk)."""
        if len(self._rest) >= n:
            out, self._rest = self._rest[:n], self._rest[n:]
            return out
        parts = [self._rest]
        have = len(self._rest)
        while have < n:
            chunk = await self.stream.read()
            if chunk is None:
                self._rest = memoryview(b"")
                raise EndOfStream()
            view = memoryview(chunk)
            take = min(len(view), n - have)
            parts.append(view[:take])
            self._rest = view[take:]
            have += take
        return b"".join(parts)

    async def some(self):
        """Whatever is buffered, else the next chunk; None at the end."""
        if self._rest:
            out, self._rest = self._rest, memoryview(b"")
            return out
        return await self.stream.read()
