"""Envelope codec generated at run time from the project's schema with protoc."""

import hashlib
import importlib.util
import os
import shutil
import struct
import subprocess
import tempfile
import threading
from pathlib import Path


REPO = Path(__file__).resolve().parents[2]
SCHEMA = REPO / "proto" / "tarnquill.proto"
CACHE = REPO / ".cache" / "phone-emulator"
MAX_FRAME = 16 * 1024 * 1024

_lock = threading.Lock()
_module = None


class SchemaMissing(Exception):
    pass


def fnv1a64(data: bytes) -> int:
    h = 14695981039346656037
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def payload_tag(data: bytes) -> str:
    """The version tag the computer gives a carried file: "0.1.0-" and its FNV-1a hash."""
    return f"0.1.0-{fnv1a64(data):016x}"


def module():
    """The generated `tarnquill_pb2` module, built once per schema content."""
    global _module
    with _lock:
        if _module is None:
            _module = _generate()
        return _module


def _generate():
    if not SCHEMA.exists():
        raise SchemaMissing(f"{SCHEMA} does not exist")
    digest = hashlib.sha256(SCHEMA.read_bytes()).hexdigest()[:16]
    out = CACHE / f"proto-{digest}"
    target = out / "tarnquill_pb2.py"
    if not target.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = Path(tempfile.mkdtemp(dir=CACHE))
        subprocess.run(["protoc", f"--python_out={tmp}", f"-I{SCHEMA.parent}", SCHEMA.name], check=True)
        try:
            os.rename(tmp, out)
        except OSError:
            # Another process generated the same schema first.
            shutil.rmtree(tmp, ignore_errors=True)
    spec = importlib.util.spec_from_file_location("tarnquill_pb2", target)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def to_dict(message) -> dict:
    """Every field of a message with Python values (ints stay ints, bytes stay bytes)."""
    out = {}
    for field in message.DESCRIPTOR.fields:
        value = getattr(message, field.name)
        if field.message_type is not None:
            if field.label == field.LABEL_REPEATED:
                value = [to_dict(item) for item in value]
            else:
                value = to_dict(value)
        elif field.label == field.LABEL_REPEATED:
            value = list(value)
        out[field.name] = value
    return out


class Codec:
    """Builds and reads `Envelope` values by member message name (Hello, Ping, ...)."""

    def __init__(self):
        self.pb = module()
        self.Envelope = self.pb.Envelope
        oneof = self.Envelope.DESCRIPTOR.oneofs_by_name["msg"]
        self._field_by_type = {f.message_type.name: f.name for f in oneof.fields}
        self._type_by_field = {v: k for k, v in self._field_by_type.items()}

    def envelope(self, kind: str, **fields):
        env = self.Envelope()
        getattr(env, self._field_by_type[kind]).SetInParent()
        member = getattr(env, self._field_by_type[kind])
        for name, value in fields.items():
            setattr(member, name, value)
        return env

    def kind(self, env):
        member = env.WhichOneof("msg")
        return None if member is None else self._type_by_field[member]

    def member(self, env):
        name = env.WhichOneof("msg")
        return None if name is None else getattr(env, name)

    def as_dict(self, env) -> dict:
        member = self.member(env)
        return {} if member is None else to_dict(member)

    def frame(self, env) -> bytes:
        body = env.SerializeToString()
        return struct.pack(">I", len(body)) + body

    def decode(self, body: bytes):
        env = self.Envelope()
        env.ParseFromString(body)
        return env
