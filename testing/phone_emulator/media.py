"""Media the phone-side server stand-in sends: H.264 from a GStreamer encoder and PCM tones."""

import asyncio
import math
import os
import signal
import struct

NAL_SPS = 7
NAL_PPS = 8
NAL_AUD = 9
NAL_IDR = 5
CONFIG_FLAG = 1 << 63
KEY_FLAG = 1 << 62

SAMPLE_RATE = 48000
CHANNELS = 2
CHUNK_FRAMES = 960  # 20 ms


def frame_header(pts: int, size: int, config: bool = False, key: bool = False) -> bytes:
    flags = (CONFIG_FLAG if config else 0) | (KEY_FLAG if key else 0)
    return struct.pack(">QI", flags | (pts & ((1 << 62) - 1)), size)


def scaled_size(width: int, height: int, max_size: int):
    """Fits the long side into max_size (0 = unchanged); sides become multiples of 8."""
    long_side = max(width, height)
    if max_size and max_size < long_side:
        width = width * max_size // long_side
        height = height * max_size // long_side
    return max(16, width & ~7), max(16, height & ~7)


def split_nals(au: bytes):
    """Splits an Annex B access unit into NAL units, each with its start code."""
    starts = []
    i = au.find(b"\x00\x00\x01")
    while i >= 0:
        begin = i - 1 if i > 0 and au[i - 1] == 0 else i
        starts.append((begin, i + 3))
        i = au.find(b"\x00\x00\x01", i + 3)
    nals = []
    for n, (begin, body) in enumerate(starts):
        end = starts[n + 1][0] if n + 1 < len(starts) else len(au)
        if body < end:
            nals.append((au[body] & 0x1F, au[begin:end]))
    return nals


class AccessUnitSplitter:
    """Cuts the encoder's byte stream at its access unit delimiters."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data: bytes):
        self._buf += data
        units = []
        while True:
            first = self._buf.find(b"\x00\x00\x01\x09")
            if first < 0:
                return units
            nxt = self._buf.find(b"\x00\x00\x01\x09", first + 4)
            if nxt < 0:
                if first > 1:
                    del self._buf[:first - 1]
                return units
            end = nxt - 1 if self._buf[nxt - 1] == 0 else nxt
            units.append(bytes(self._buf[first:end]))
            del self._buf[:end]


def packets_of(au: bytes):
    """(config bytes or None, picture bytes, key frame) of one access unit."""
    config = bytearray()
    picture = bytearray()
    key = False
    for kind, nal in split_nals(au):
        if kind in (NAL_SPS, NAL_PPS):
            config += nal
        elif kind != NAL_AUD:
            picture += nal
            key = key or kind == NAL_IDR
    return (bytes(config) or None), bytes(picture), key


class H264Encoder:
    """A gst-launch-1.0 child encoding a test picture; stopped by its process id."""

    def __init__(self, width: int, height: int, fps: int, bit_rate: int, pattern: str = "smpte"):
        self.width, self.height = width, height
        self.fps = max(1, min(fps or 60, 120))
        self.kbps = max(100, (bit_rate or 8_000_000) // 1000)
        self.pattern = pattern
        self.proc = None

    async def start(self):
        args = [
            "gst-launch-1.0", "-q",
            "videotestsrc", "is-live=true", f"pattern={self.pattern}", "!",
            f"video/x-raw,format=I420,width={self.width},height={self.height},framerate={self.fps}/1", "!",
            "x264enc", "tune=zerolatency", "speed-preset=ultrafast", f"bitrate={self.kbps}",
            f"key-int-max={self.fps * 2}", "aud=true", "byte-stream=true", "!",
            "video/x-h264,stream-format=byte-stream,profile=constrained-baseline", "!",
            "fdsink", "fd=1",
        ]
        self.proc = await asyncio.create_subprocess_exec(
            *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL, start_new_session=True)

    async def access_units(self):
        splitter = AccessUnitSplitter()
        while True:
            data = await self.proc.stdout.read(1 << 16)
            if not data:
                return
            for au in splitter.feed(data):
                yield au

    async def stop(self):
        if self.proc is None or self.proc.returncode is not None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            await self.proc.wait()
        except asyncio.CancelledError:
            # Reap the child even when the phone is being stopped, so no
            # process outlives the emulator's event loop.
            await self.proc.wait()
            raise


def tone_chunk(frequency: int) -> bytes:
    """20 ms of a stereo sine; the frequency divides 50 Hz steps so chunks join seamlessly."""
    out = bytearray()
    for n in range(CHUNK_FRAMES):
        value = int(8000 * math.sin(2 * math.pi * frequency * n / SAMPLE_RATE))
        out += struct.pack("<hh", value, value)
    return bytes(out)


def odd_pieces(data: bytes, rng):
    """`data` cut into pieces of random odd sizes (the last one takes the rest)."""
    at = 0
    while at < len(data):
        size = min(rng.randrange(1, 1200, 2), len(data) - at)
        yield data[at:at + size]
        at += size
