"""The phone-side server stand-in on its five sockets, reached through adb forwards."""

import socket
import struct
import subprocess
import time

import pytest

from testing.phone_emulator import REMOTE_STATE, messages, start_command
from testing.phone_emulator.messages import fnv1a64

TAG = "0.1.0-e71fa2190541574b"
NONCE = 0x7461726E7175696C


@pytest.fixture(scope="module")
def codec():
    return messages.Codec()


@pytest.fixture
def running(adb_server, phone):
    """A phone whose server was started by the exact start command over a raw shell."""
    phone.install_server(TAG)
    shell = adb_server.open_service(phone.adb_serial(), "shell,raw:" + start_command(TAG))
    phone.journal.wait_for("server", event="started", tag=TAG)
    yield phone
    shell.close()


@pytest.fixture
def forward(adb_server):
    made = []

    def make(phone, name):
        port = adb_server.forward(phone.adb_serial(), f"localabstract:{name}")
        made.append((phone.adb_serial(), port))
        return port

    yield make
    for serial, port in made:
        adb_server.kill_forward(serial, port)


class Control:
    def __init__(self, codec, port):
        self.codec = codec
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=5)

    def send(self, kind, **fields):
        self.conn.sendall(self.codec.frame(self.codec.envelope(kind, **fields)))

    def read(self):
        head = self._exact(4)
        if head is None:
            return None
        env = self.codec.decode(self._exact(struct.unpack(">I", head)[0]) or b"")
        return self.codec.kind(env), self.codec.member(env)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def close(self):
        self.conn.close()


def test_adb_forward_answers_with_hello_then_pong(adb_server, running, codec):
    out = adb_server.adb("forward", "tcp:0", "localabstract:tarnquill", serial=running.adb_serial())
    port = int(out.stdout)
    try:
        control = Control(codec, port)
        kind, hello = control.read()
        assert (kind, hello.component_version) == ("Hello", TAG)
        control.send("Ping", nonce=NONCE)
        kind, pong = control.read()
        assert (kind, pong.nonce) == ("Pong", NONCE)
        control.close()
    finally:
        adb_server.adb("forward", "--remove", f"tcp:{port}", serial=running.adb_serial())
    frames = running.journal.frames()
    assert [(f["direction"], f["type"]) for f in frames] == [("out", "Hello"), ("in", "Ping"), ("out", "Pong")]
    assert frames[1]["message"] == {"nonce": NONCE}
    running.journal.wait_for("control", event="closed", by="host")


@pytest.mark.parametrize("fault, value, expect", [
    ("server_reports", "0.1.0-ffffffffffffffff", [("Hello", "0.1.0-ffffffffffffffff"), ("Pong", NONCE)]),
    ("server_no_hello", True, [("Pong", NONCE)]),
    ("pong_nonce_offset", 1, [("Hello", TAG), ("Pong", NONCE + 1)]),
    ("server_ignores_ping", True, [("Hello", TAG)]),
])
def test_probe_faults(running, codec, forward, fault, value, expect):
    setattr(running.faults, fault, value)
    control = Control(codec, forward(running, "tarnquill"))
    control.send("Ping", nonce=NONCE)
    seen = []
    for _ in expect:
        kind, msg = control.read()
        seen.append((kind, msg.component_version if kind == "Hello" else msg.nonce))
    assert seen == expect
    control.conn.settimeout(0.3)
    with pytest.raises(socket.timeout):
        control.read()
    control.close()


def test_clipboard_both_ways_and_input_recorded(running, codec, forward):
    control = Control(codec, forward(running, "tarnquill"))
    assert control.read()[0] == "Hello"
    control.send("ClipboardUpdate", text="from the computer", content_hash=1)
    control.send("Touch", action=0, pointer_id=0, x=0.25, y=0.5, pressure=1.0)
    control.send("InjectText", text="é")
    running.journal.wait_for("frame", type="InjectText")
    assert running.state.clipboard == "from the computer"
    running.set_clipboard("from the phone")
    kind, update = control.read()
    assert (kind, update.text, update.content_hash) == ("ClipboardUpdate", "from the phone",
                                                        fnv1a64("from the phone".encode()))
    touch = running.journal.records("frame", type="Touch")[0]["message"]
    assert (touch["x"], touch["y"], touch["pressure"]) == (0.25, 0.5, 1.0)
    control.close()


@pytest.mark.parametrize("event", ["close_control", "server_exit"])
def test_phone_side_ends_control_connection(running, codec, forward, event):
    control = Control(codec, forward(running, "tarnquill"))
    assert control.read()[0] == "Hello"
    getattr(running, event)()
    assert control.read() is None
    control.close()


def test_sockets_refused_without_server(adb_server, phone, forward):
    for name in ("tarnquill", "tarnquill-video", "tarnquill-audio", "tarnquill-camera", "tarnquill-mic"):
        with socket.create_connection(("127.0.0.1", forward(phone, name)), timeout=5) as conn:
            assert conn.recv(1) == b""
    assert len(phone.journal.records("refused")) == 5


def read_packets(conn, count):
    packets = []
    buf = b""

    def exact(n):
        nonlocal buf
        while len(buf) < n:
            chunk = conn.recv(1 << 16)
            assert chunk, "video stream ended"
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out

    for _ in range(count):
        flags_pts, size = struct.unpack(">QI", exact(12))
        packets.append((bool(flags_pts >> 63), bool(flags_pts >> 62 & 1), flags_pts & ((1 << 62) - 1), exact(size)))
    return packets


# 30 frames a second asked for: the camera gives them, the screen (a still picture) its own 15.
@pytest.mark.parametrize("socket_name, request_bytes, size, pts", [
    ("tarnquill-video", struct.pack(">3I", 480, 2_000_000, 30), (216, 480), [0, 66666, 133333]),
    ("tarnquill-camera", struct.pack(">5I", 1, 640, 2_000_000, 30, 1), (640, 480), [0, 33333, 66666]),
], ids=["video", "camera"])
def test_video_stream_decodes(running, forward, tmp_path, socket_name, request_bytes, size, pts):
    with socket.create_connection(("127.0.0.1", forward(running, socket_name)), timeout=10) as conn:
        conn.sendall(request_bytes)
        packets = read_packets(conn, 11)
    config, key, _pts, first = packets[0]
    assert config and not key and first.startswith(b"\0\0\0\1\x67")
    assert packets[1][1] and not packets[1][0]
    assert [p[2] for p in packets[1:4]] == pts
    (tmp_path / "v.h264").write_bytes(b"".join(p[3] for p in packets))
    width, height = size
    out = subprocess.run(
        ["gst-launch-1.0", "-q", "filesrc", f"location={tmp_path / 'v.h264'}", "!", "h264parse", "!",
         "avdec_h264", "!", f"video/x-raw,width={width},height={height}", "!", "fakesink"],
        capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    running.journal.wait_for("video", socket=socket_name, event="stop")


@pytest.mark.parametrize("socket_name, frequency", [("tarnquill-audio", 500), ("tarnquill-mic", 1000)])
def test_audio_streams_pcm_after_four_zero_bytes(running, forward, socket_name, frequency):
    with socket.create_connection(("127.0.0.1", forward(running, socket_name)), timeout=5) as conn:
        conn.sendall(b"\0\0\0\0")
        start = time.monotonic()
        data = b""
        while len(data) < 48000 * 4 // 5:
            data += conn.recv(65536)
        elapsed = time.monotonic() - start
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    assert samples[0] == samples[1] == 0
    assert samples[2] == samples[3] > 0
    period = 48000 // frequency
    assert samples[2 * period:2 * period + 8] == samples[0:8]
    assert elapsed > 0.1
    assert running.journal.records("stream_request", socket=socket_name)[0]["request"] == "00000000"


def test_all_sockets_shell_and_push_at_once(adb_server, running, codec, forward, tmp_path):
    data = bytes(range(256)) * 20000
    (tmp_path / "f.bin").write_bytes(data)
    control = Control(codec, forward(running, "tarnquill"))
    video = socket.create_connection(("127.0.0.1", forward(running, "tarnquill-video")), timeout=10)
    video.sendall(struct.pack(">3I", 320, 1_000_000, 30))
    audio = socket.create_connection(("127.0.0.1", forward(running, "tarnquill-audio")), timeout=10)
    audio.sendall(bytes(4))
    mic = socket.create_connection(("127.0.0.1", forward(running, "tarnquill-mic")), timeout=10)
    mic.sendall(bytes(4))
    push = subprocess.Popen(["adb", "-P", str(adb_server.port), "-s", running.adb_serial(), "push",
                             str(tmp_path / "f.bin"), "/data/local/tmp/f.bin"], stdout=subprocess.DEVNULL)
    assert control.read()[0] == "Hello"
    for nonce in range(1, 6):
        control.send("Ping", nonce=nonce)
        assert control.read()[1].nonce == nonce
        assert adb_server.shell(running.adb_serial(), "getprop ro.serialno") == running.state.serial.encode() + b"\n"
    packets = read_packets(video, 5)
    assert packets[0][0] and packets[1][1]
    assert len(audio.recv(3840)) > 0 and len(mic.recv(3840)) > 0
    assert push.wait(30) == 0
    assert running.state.read_file("/data/local/tmp/f.bin") == data
    for conn in (video, audio, mic):
        conn.close()
    control.close()
    running.journal.wait_for("video", event="stop")


def probe(codec, port):
    """The liveness probe: the version of a Hello seen before the matching Pong, else None."""
    try:
        control = Control(codec, port)
    except OSError:
        return None
    control.conn.settimeout(0.5)
    version = None
    try:
        control.send("Ping", nonce=NONCE)
        while (frame := control.read()) is not None:
            kind, msg = frame
            if kind == "Hello":
                version = msg.component_version
            elif kind == "Pong" and msg.nonce == NONCE:
                return version
    except OSError:
        pass
    finally:
        control.close()
    return None


def test_bootstrap_sequence_leaves_the_phone_ready(adb_server, phone, artifacts, codec):
    serial = phone.adb_serial()
    companion = "space.orvel.tarnquill.companion"
    workdir = "/data/local/tmp/tarnquill"
    port = adb_server.forward(serial, "localabstract:tarnquill")
    assert adb_server.shell(serial, REMOTE_STATE) == b"|\n|\n"
    assert probe(codec, port) is None
    assert adb_server.shell(serial, f"mkdir -p {workdir}") == b""
    adb_server.push(serial, f"{workdir}/companion.apk", artifacts.companion_apk.read_bytes(), 420)
    assert b"Success" in adb_server.shell(serial, f"pm install -r -g {workdir}/companion.apk")
    adb_server.shell(serial, f"rm -f {workdir}/companion.apk")
    adb_server.push(serial, f"{workdir}/companion.version", artifacts.companion_tag.encode(), 420)
    for line in (f"pm grant {companion} android.permission.WRITE_SECURE_SETTINGS",
                 f"cmd notification allow_listener {companion}/.NotificationService",
                 f"pm grant {companion} android.permission.POST_NOTIFICATIONS",
                 f"pm grant {companion} android.permission.SEND_SMS"):
        assert adb_server.shell(serial, line) == b""
    adb_server.shell(serial, f"dumpsys deviceidle whitelist +{companion}")
    adb_server.shell(serial, f"am broadcast -f 0x20 -n {companion}/.WirelessDebugReceiver -a {companion}.REGISTER")
    adb_server.push(serial, f"{workdir}/server.jar", artifacts.server_jar.read_bytes(), 420)
    adb_server.push(serial, f"{workdir}/version", artifacts.server_tag.encode(), 420)
    watcher = adb_server.open_service(serial, "shell,raw:" + start_command(artifacts.server_tag))
    for _ in range(20):
        if probe(codec, port) == artifacts.server_tag:
            break
        time.sleep(0.3)
    else:
        pytest.fail("server never answered the probe")
    state = adb_server.shell(serial, REMOTE_STATE).decode()
    assert state.split("|")[:2] == [artifacts.server_tag, "\n" + artifacts.companion_tag]
    assert state.split("|")[2].startswith("\npackage:")
    assert phone.journal.unexpected() == []
    assert phone.state.read_file(f"{workdir}/companion.apk") is None
    assert [p["path"].rsplit("/", 1)[1] for p in phone.journal.pushes()] == \
        ["companion.apk", "companion.version", "server.jar", "version"]
    watcher.close()
    phone.journal.wait_for("server", event="exited", reason="hangup")


@pytest.mark.parametrize("socket_name, request_bytes, unit", [
    ("tarnquill-video", struct.pack(">3I", 320, 1_000_000, 30), None),
    ("tarnquill-audio", bytes(4), 3840),
])
def test_phone_closes_media_socket_after_a_count(running, forward, socket_name, request_bytes, unit):
    running.faults.media_close_after = 3
    with socket.create_connection(("127.0.0.1", forward(running, socket_name)), timeout=10) as conn:
        conn.sendall(request_bytes)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    if unit:
        assert len(data) == 3 * unit
    else:
        kinds = []
        while data:
            flags, size = struct.unpack(">QI", data[:12])
            kinds.append("config" if flags >> 63 else "picture")
            data = data[12 + size:]
        assert kinds == ["config", "picture", "picture", "picture"]
    running.journal.wait_for("close", service=f"localabstract:{socket_name}", by="phone")


@pytest.mark.parametrize("frame", [struct.pack(">I", 16 * 1024 * 1024 + 1), struct.pack(">I", 2) + b"\xff\xff"],
                         ids=["too long", "undecodable"])
def test_bad_frame_makes_the_server_hang_up(running, codec, forward, frame):
    control = Control(codec, forward(running, "tarnquill"))
    assert control.read()[0] == "Hello"
    control.conn.sendall(frame)
    assert control.read() is None
    control.close()
    assert running.journal.wait_for("control", event="bad_frame")
