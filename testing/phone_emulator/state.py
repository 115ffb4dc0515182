"""What the phone holds: properties, files, packages, companion set-up, clipboard."""

import posixpath
import threading
import time
from dataclasses import dataclass, field

COMPANION = "space.orvel.tarnquill.companion"
OLD_COMPANION = "space.orvel.fernvolta.companion"
WORKDIR = "/data/local/tmp/tarnquill"
OLD_WORKDIR = "/data/local/tmp/fernvolta"
WRITABLE_ROOTS = ("/data/local/tmp", "/sdcard", "/storage/emulated/0")
BASE_DIRS = ("/", "/data", "/data/local", "/data/local/tmp", "/sdcard", "/storage", "/storage/emulated",
             "/storage/emulated/0")


class File:
    """A file's bytes, kept as the pushed pieces until someone reads them whole."""

    def __init__(self, data, mode: int, mtime: int):
        self._parts = data if isinstance(data, list) else [data]
        self.size = sum(len(p) for p in self._parts)
        self.mode = mode
        self.mtime = mtime

    @property
    def data(self) -> bytes:
        if len(self._parts) != 1 or not isinstance(self._parts[0], bytes):
            self._parts = [b"".join(self._parts)]
        return self._parts[0]


@dataclass
class Package:
    name: str
    signer: str = "ours"
    apk_sha256: str = ""


@dataclass
class Faults:
    """Switches a test flips to make the phone misbehave."""
    push_fail: str = None             # FAIL message for every push
    install: str = "success"          # success | refused | hang
    install_delay: float = 0.0        # seconds pm install takes
    install_held: bool = False        # pm install waits while this is true
    server_start: str = "ok"          # ok | crash | silent (runs, never listens)
    server_reports: str = None        # version tag the server claims instead of its own
    server_no_hello: bool = False
    server_ignores_ping: bool = False
    server_survives_hangup: bool = False
    pong_nonce_offset: int = 0        # answer pings with a different nonce
    grant_refused: str = None         # text printed by every pm grant
    shell_delay: float = 0.0          # seconds before every shell answer
    media_close_after: int = None     # the phone closes a media socket after this many packets or chunks
    pcm_split: bool = False           # PCM goes out in writes of random odd sizes instead of 20 ms chunks


def normpath(path: str) -> str:
    return posixpath.normpath(path) if path.startswith("/") else path


@dataclass
class PhoneState:
    serial: str
    model: str
    marketname: str = ""
    product: str = "tarnquill_fake"
    device: str = "fake"
    screen: tuple = (1080, 2400)
    # A phone's screen sends frames as its picture changes, and the test picture never does: the
    # mirror stream has at most this many a second, whatever rate was asked for.
    screen_fps: int = 15
    props: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)
    dirs: set = field(default_factory=lambda: set(BASE_DIRS))
    packages: dict = field(default_factory=dict)
    granted: set = field(default_factory=set)
    listeners: set = field(default_factory=set)
    idle_whitelist: set = field(default_factory=set)
    clipboard: str = ""
    link_identity: tuple = None       # (phone id, phone name) the companion answers, or None
    pair_reply: str = "ok"
    pair_hang: bool = False           # the companion never answers the pairing broadcast
    pairings: list = field(default_factory=list)
    lock: threading.RLock = field(default_factory=threading.RLock, repr=False)

    def __post_init__(self):
        base = {
            "ro.serialno": self.serial,
            "ro.product.model": self.model,
            "ro.product.marketname": self.marketname,
            "ro.product.name": self.product,
            "ro.product.device": self.device,
            "ro.product.manufacturer": "Fake",
            "ro.build.version.release": "13",
            "ro.build.version.sdk": "33",
        }
        base.update(self.props)
        self.props = base

    def getprop(self, name: str) -> str:
        return self.props.get(name, "")

    # Files.
    def lookup(self, path: str):
        path = normpath(path)
        with self.lock:
            if path in self.dirs:
                return ("dir", 0o771, 4096, 0)
            entry = self.files.get(path)
            if entry is None:
                return None
            return ("file", entry.mode, entry.size, entry.mtime)

    def listdir(self, path: str):
        path = normpath(path)
        with self.lock:
            names = {}
            for d in self.dirs:
                if d != path and posixpath.dirname(d) == path:
                    names[posixpath.basename(d)] = ("dir", 0o771, 4096, 0)
            for f, entry in self.files.items():
                if posixpath.dirname(f) == path:
                    names[posixpath.basename(f)] = ("file", entry.mode, entry.size, entry.mtime)
        return sorted(names.items())

    def read_file(self, path: str):
        with self.lock:
            entry = self.files.get(normpath(path))
            return None if entry is None else entry.data

    def text_file(self, path: str) -> str:
        data = self.read_file(path)
        return None if data is None else data.decode("utf-8", "replace")

    def writable(self, path: str) -> bool:
        return any(path == root or path.startswith(root + "/") for root in WRITABLE_ROOTS)

    def mkdirs(self, path: str) -> bool:
        path = normpath(path)
        if not self.writable(path) and path not in self.dirs:
            return False
        with self.lock:
            while path not in self.dirs:
                if path in self.files:
                    return False
                self.dirs.add(path)
                path = posixpath.dirname(path)
        return True

    def store_file(self, path: str, data, mode: int, mtime: int, forced_failure: str = None):
        """Stores a pushed file (bytes or a list of pieces); returns None or the failure message."""
        if forced_failure:
            return forced_failure
        path = normpath(path)
        if not path.startswith("/"):
            return f"couldn't create file: {path}: No such file or directory"
        if path in self.dirs:
            return f"couldn't create file: {path}: Is a directory"
        if not self.writable(path) or not self.mkdirs(posixpath.dirname(path)):
            return f"couldn't create file: {path}: Permission denied"
        with self.lock:
            self.files[path] = File(data, mode & 0o7777, mtime)
        return None

    def put_file(self, path: str, data, mode: int = 0o644):
        """Places a file as if pushed earlier (test set-up)."""
        if isinstance(data, str):
            data = data.encode()
        path = normpath(path)
        self.mkdirs(posixpath.dirname(path))
        with self.lock:
            self.files[path] = File(data, mode, int(time.time()))

    def remove(self, path: str, recursive: bool = False):
        path = normpath(path)
        with self.lock:
            self.files.pop(path, None)
            if recursive:
                for f in [f for f in self.files if f.startswith(path + "/")]:
                    del self.files[f]
                for d in [d for d in self.dirs if d == path or d.startswith(path + "/")]:
                    self.dirs.discard(d)

    # Packages.
    def install_package(self, name: str, signer: str = "ours", apk_sha256: str = ""):
        with self.lock:
            self.packages[name] = Package(name, signer, apk_sha256)

    def package_path(self, name: str):
        if name not in self.packages:
            return None
        return f"/data/app/~~fAkE0{len(name)}==/{name}-Q2xhc3M==/base.apk"
