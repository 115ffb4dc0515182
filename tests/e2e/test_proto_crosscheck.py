"""Cross-checks the message codec against Python's protobuf, generated from the same schema.

Python encodes messages that our decoder must read (through proto_echo, which reads frames on
its standard input and writes each one back, encoded by our encoder), and Python decodes what
our encoder wrote. The pure-Python protobuf is used so that the check does not share code with
the C++ library.
"""
import importlib
import math
import os
import struct
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")

import pytest  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TQ_BUILD_DIR", ROOT / "build" / "test"))
ECHO = BUILD / "testing" / "tools" / "proto_echo"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    out = tmp_path_factory.mktemp("pb")
    subprocess.run(
        ["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}", "tarnquill.proto"], check=True
    )
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("tarnquill_pb2")
    finally:
        sys.path.remove(str(out))


def frame(body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + body


def split_frames(data: bytes) -> list[bytes]:
    bodies = []
    while data:
        (n,) = struct.unpack(">I", data[:4])
        bodies.append(data[4 : 4 + n])
        data = data[4 + n :]
    return bodies


def echo(stream: bytes) -> subprocess.CompletedProcess:
    assert ECHO.exists(), f"{ECHO} is not built (set TQ_BUILD_DIR)"
    return subprocess.run([str(ECHO)], input=stream, capture_output=True, timeout=30)


def every_kind(pb) -> list:
    e = pb.Envelope
    action = pb.NotificationActionInfo
    note = pb.Notification(
        key="0|com.chat|7|null|10123",
        package="com.chat",
        app_name="Чат",
        title="Ада",
        text="on my way 🚲",
        icon_png=bytes(range(256)),
        actions=[action(title="Reply", accepts_reply=True), action(), action(title="Open", opens_app=True)],
        posted_at_ms=1_765_000_000_000,
        category="msg",
    )
    return [
        e(),
        e(hello=pb.Hello(protocol_version=1, component_version="1.2.3.4", role=1, device_id="a1b2",
                         device_name="Pixel", auth_secret=b"\x00\xff" * 16, serial="R58M12345")),
        e(hello=pb.Hello(protocol_version=0xFFFFFFFF, role=-2147483648)),
        e(ping=pb.Ping()),
        e(ping=pb.Ping(nonce=0x5441524E5155494C)),
        e(pong=pb.Pong(nonce=2**64 - 1)),
        e(error=pb.Error(message="not paired with this PC")),
        e(clipboard_update=pb.ClipboardUpdate(text="x" * 1024, content_hash=12345678901234567890, is_sensitive=True)),
        e(touch=pb.Touch(action=2, pointer_id=3, x=0.25, y=0.75, pressure=1.0)),
        e(touch=pb.Touch(action=-1, x=1e-40, y=3.4028234663852886e38)),
        e(scroll=pb.Scroll(x=0.5, y=0.5, h=-1.5, v=2.0)),
        e(key=pb.Key(action=1, keycode=66, meta_state=0x1000)),
        e(inject_text=pb.InjectText(text="é")),
        e(notification=note),
        e(notification_removed=pb.NotificationRemoved(key="k")),
        e(notification_snapshot=pb.NotificationSnapshot(notifications=[note, pb.Notification(), note])),
        e(notification_action=pb.NotificationAction(key="k", action_index=-1, reply_text="ok")),
        e(dismiss_notification=pb.DismissNotification(key="k")),
        e(pair_request=pb.PairRequest(code="123456", device_id="id", device_name="Pixel", serial="s")),
        e(pair_result=pb.PairResult(ok=True, pc_id="pc", pc_name="desk", secret=os.urandom(32))),
        e(pair_result=pb.PairResult(error="wrong code")),
        e(file_start=pb.FileStart(id=1, name="photo.jpg", size=5 << 30, mime="image/jpeg")),
        e(file_chunk=pb.FileChunk(id=1, data=os.urandom(1 << 20))),
        e(file_end=pb.FileEnd(id=1)),
        e(file_result=pb.FileResult(id=1, ok=False, error="disk full")),
        e(phone_status=pb.PhoneStatus(notification_access=True, post_notifications=True,
                                      battery_unrestricted=True, sms=True)),
        e(rotate_screen=pb.RotateScreen()),
        e(find_phone=pb.FindPhone(ring=True)),
        e(find_phone=pb.FindPhone()),
    ]


def test_every_kind_survives_our_decoder_and_encoder(pb):
    messages = every_kind(pb)
    kinds = {m.WhichOneof("msg") for m in messages} - {None}
    assert len(kinds) == 23
    sent = [m.SerializeToString() for m in messages]
    result = echo(b"".join(frame(b) for b in sent))
    assert result.returncode == 0, result.stderr.decode()
    back = split_frames(result.stdout)
    assert len(back) == len(messages)
    for original, ours, body in zip(messages, back, sent):
        decoded = pb.Envelope.FromString(ours)
        assert decoded == original
        assert ours == body, f"{original.WhichOneof('msg')}: our encoding differs from Python's"


def test_negative_zero_is_left_out_and_nan_kept(pb):
    touch = pb.Envelope(touch=pb.Touch(x=-0.0, pressure=1.0))
    scroll = pb.Envelope(scroll=pb.Scroll(v=math.nan))
    result = echo(frame(touch.SerializeToString()) + frame(scroll.SerializeToString()))
    assert result.returncode == 0, result.stderr.decode()
    ours_touch, ours_scroll = split_frames(result.stdout)
    assert ours_touch == bytes.fromhex("32052d0000803f")
    assert math.isnan(pb.Envelope.FromString(ours_scroll).scroll.v)


def test_merging_and_replacing_members_as_python_does(pb):
    first = pb.Envelope(notification=pb.Notification(key="a", title="t1", actions=[pb.NotificationActionInfo(title="x")]))
    second = pb.Envelope(notification=pb.Notification(title="t2", actions=[pb.NotificationActionInfo(title="y")]))
    ping = pb.Envelope(ping=pb.Ping(nonce=5))
    pong = pb.Envelope(pong=pb.Pong(nonce=6))
    bodies = [
        first.SerializeToString() + second.SerializeToString(),
        ping.SerializeToString() + pong.SerializeToString(),
    ]
    result = echo(b"".join(frame(b) for b in bodies))
    assert result.returncode == 0, result.stderr.decode()
    for body, ours in zip(bodies, split_frames(result.stdout)):
        assert pb.Envelope.FromString(ours) == pb.Envelope.FromString(body)


def test_a_body_python_refuses_is_a_decode_error(pb):
    body = bytes.fromhex("0a033a01ff")
    with pytest.raises(Exception):
        pb.Envelope.FromString(body)
    result = echo(frame(body))
    assert result.returncode == 1
    assert result.stderr.decode().strip() == "decode: Hello.serial: Envelope.msg: string is not valid UTF-8"
