"""The companion stand-in client against a scripted TLS peer: what it puts on the wire, the
certificate pinning, pairing into a state file and authenticating with it later, files both ways,
deliberately broken frames, and several phones at once."""
import json
import os
import re
import ssl
import struct
import subprocess

import pytest

from testing.fixtures.link_peer import LinkPeer, link_cert, pb  # noqa: F401
from load import pattern

CHUNK = 262_144
FIELD = re.compile(r'([\w-]+)=("(?:[^"\\]|\\.)*"|\S*)')


@pytest.fixture(scope="module")
def client(build_dir):
    path = build_dir / "testing" / "tools" / "companion_client"
    assert path.exists(), f"{path} is not built"

    def run(*args, port, fp=None, timeout=5):
        argv = [str(path), *args, "--port", str(port), "--timeout", str(timeout)]
        if fp:
            argv += ["--fp", fp]
        return subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return run


def events(stdout):
    """[(event, {key: value})] of the client's output lines."""
    out = []
    for line in stdout.splitlines():
        event, _, rest = line.partition(" ")
        fields = {k: json.loads(v) if v.startswith('"') else v for k, v in FIELD.findall(rest)}
        out.append((event, fields))
    return out


def only(stdout, event):
    found = [fields for name, fields in events(stdout) if name == event]
    assert len(found) == 1, f"one {event!r} line expected in {stdout!r}"
    return found[0]


def hello_reply(pb):
    return pb.Envelope(hello=pb.Hello(protocol_version=1, component_version="0.1.0.110", role=1,
                                      device_id="pc-1", device_name="Office PC"))


def answer_hello_then_drain(pb):
    def script(conn):
        conn.read()
        conn.send(hello_reply(pb))
        while conn.read() is not None:
            pass
    return script


@pytest.mark.parametrize("pinned", ["right", "wrong"])
def test_frames_go_only_to_the_pinned_certificate(client, link_cert, pb, pinned):
    fp = link_cert.fingerprint
    if pinned == "wrong":
        fp = fp[:-1] + ("0" if fp[-1] != "0" else "1")
    token = bytes(range(32))
    with LinkPeer(link_cert, answer_hello_then_drain(pb), pb) as peer:
        r = client("clipboard", "héllo wörld \"x\"", "--id", "phone-1", "--name", "Pixel 7", "--serial", "R5",
                   "--token", token.hex(), port=peer.port, fp=fp)
    if pinned == "wrong":
        assert r.returncode == 4, r
        assert "fingerprint mismatch" in only(r.stdout, "failed")["text"]
        assert not any(c.raw for c in peer.connections)
        return
    assert r.returncode == 0, r
    assert only(r.stdout, "connected")["tls"] == "TLSv1.3"
    assert only(r.stdout, "hello") == {"pc_id": "pc-1", "pc_name": "Office PC", "version": "0.1.0.110"}
    [conn] = peer.connections
    hello, clip = conn.received
    assert (hello.hello.protocol_version, hello.hello.device_id, hello.hello.device_name, hello.hello.serial,
            hello.hello.auth_secret) == (1, "phone-1", "Pixel 7", "R5", token)
    assert clip.clipboard_update.text == "héllo wörld \"x\""


def test_a_server_limited_to_tls_1_2_is_refused(client, link_cert, pb):
    with LinkPeer(link_cert, answer_hello_then_drain(pb), pb, tls_version=ssl.TLSVersion.TLSv1_2) as peer:
        r = client("hello", "--id", "p", "--token", "00", port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == 3, r
    assert "TLS handshake" in only(r.stdout, "failed")["text"]
    assert peer.connections == [] and peer.handshake_errors


@pytest.mark.parametrize("accepted", [True, False])
def test_pairing_writes_the_state_that_a_later_hello_uses(client, link_cert, pb, tmp_path, accepted):
    secret = os.urandom(32)
    state = tmp_path / "phone.json"

    def pairing(conn):
        conn.read()
        result = (pb.PairResult(ok=True, pc_id="pc-1", pc_name="Office PC", secret=secret) if accepted
                  else pb.PairResult(ok=False, error="неверный код"))
        conn.send(pb.Envelope(pair_result=result))

    with LinkPeer(link_cert, pairing, pb) as peer:
        r = client("pair", "--code", "012345", "--id", "phone-1", "--name", "Pixel 7", "--serial", "R5",
                   "--state", str(state), port=peer.port, fp=link_cert.fingerprint)
    request = peer.connections[0].received[0].pair_request
    assert (request.code, request.device_id, request.device_name, request.serial) == (
        "012345", "phone-1", "Pixel 7", "R5")
    if not accepted:
        assert r.returncode == 1, r
        assert only(r.stdout, "pair-refused") == {"error": "неверный код"}
        assert not state.exists()
        return
    assert r.returncode == 0, r
    assert only(r.stdout, "paired") == {"pc_id": "pc-1", "pc_name": "Office PC", "id": "phone-1"}
    saved = json.loads(state.read_text())
    assert (saved["token"], saved["fingerprint"], saved["pc_name"]) == (secret.hex(), link_cert.fingerprint,
                                                                        "Office PC")

    # The later run has only the state file; the computer pushes what the phone must handle.
    payload = os.urandom(CHUNK + 1)

    def session(conn):
        hello = conn.read().hello
        if hello.auth_secret != secret:
            conn.send(pb.Envelope(error=pb.Error(message="not paired with this PC")))
            return
        conn.send(hello_reply(pb))
        conn.send(pb.Envelope(ping=pb.Ping(nonce=0)))
        conn.send(pb.Envelope(clipboard_update=pb.ClipboardUpdate(text="two\nlines")))
        conn.send(pb.Envelope(notification_action=pb.NotificationAction(key="k1", action_index=-1, reply_text="ok")))
        conn.send(pb.Envelope(find_phone=pb.FindPhone(ring=True)))
        conn.send(pb.Envelope(file_start=pb.FileStart(id=7, name="../photo 1.jpg", size=len(payload))))
        for at in range(0, len(payload), CHUNK):
            conn.send(pb.Envelope(file_chunk=pb.FileChunk(id=7, data=payload[at:at + CHUNK])))
        conn.send(pb.Envelope(file_end=pb.FileEnd(id=7)))
        conn.read()

    downloads = tmp_path / "downloads"
    downloads.mkdir()
    with LinkPeer(link_cert, session, pb) as peer:
        r = client("hello", "--state", str(state), "--download-dir", str(downloads), "--quiet", port=peer.port)
    assert r.returncode == 0, r
    names = [name for name, _ in events(r.stdout)]
    assert names == ["connected", "hello", "ping", "clipboard", "notification-action", "find-phone",
                     "received-file", "closed"], r.stdout
    assert only(r.stdout, "clipboard")["text"] == "two\nlines"
    assert only(r.stdout, "notification-action") == {"key": "k1", "index": "-1", "reply": "ok"}
    got = only(r.stdout, "received-file")
    assert (got["name"], got["size"]) == ("../photo 1.jpg", str(len(payload)))
    assert (downloads / "photo 1.jpg").read_bytes() == payload
    result = peer.connections[0].received[-1].file_result
    assert (result.id, result.ok) == (7, True)


def test_a_wrong_token_ends_with_the_computers_error(client, link_cert, pb):
    def refuse(conn):
        conn.read()
        conn.send(pb.Envelope(error=pb.Error(message="not paired with this PC")))

    with LinkPeer(link_cert, refuse, pb) as peer:
        r = client("hello", "--id", "p", "--token", "ab", port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == 1, r
    assert only(r.stdout, "error") == {"text": "not paired with this PC"}


@pytest.mark.parametrize("ok, status", [(True, 0), (False, 1)])
def test_send_file_streams_chunks_and_reports_the_result(client, link_cert, pb, tmp_path, ok, status):
    payload = os.urandom(CHUNK + 1)
    path = tmp_path / "report.pdf"
    path.write_bytes(payload)

    def receive(conn):
        conn.read()
        conn.send(hello_reply(pb))
        while (env := conn.read()) is not None and not env.HasField("file_end"):
            pass
        conn.send(pb.Envelope(file_result=pb.FileResult(id=env.file_end.id, ok=ok, error="" if ok else "disk full")))
        while conn.read() is not None:
            pass

    with LinkPeer(link_cert, receive, pb) as peer:
        r = client("send-file", str(path), "--id", "p", "--token", "00", port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == status, r
    _, start, *chunks, end = peer.connections[0].received
    assert (start.file_start.name, start.file_start.size) == ("report.pdf", len(payload))
    assert [len(c.file_chunk.data) for c in chunks] == [CHUNK, 1]
    assert b"".join(c.file_chunk.data for c in chunks) == payload
    assert {c.file_chunk.id for c in chunks} == {start.file_start.id} == {end.file_end.id}
    assert only(r.stdout, "file-result") == {"id": str(start.file_start.id), "ok": "1" if ok else "0",
                                             "error": "" if ok else "disk full"}
    assert len([name for name, _ in events(r.stdout) if name == "chunk-sent"]) == 2


@pytest.mark.parametrize("kind, wire", [
    ("bad-length", b"\x00\x01"),
    ("huge", b"\x01\x00\x00\x01"),
    ("garbage", struct.pack(">I", 32) + b"\xff" * 32),
    # A clipboard update of 100 "x" is 104 bytes; half of it is sent.
    ("truncated", struct.pack(">I", 104) + b"\x2a\x66\x0a\x64" + b"x" * 48),
])
def test_malformed_frames_put_exactly_these_bytes_on_the_wire(client, link_cert, pb, kind, wire):
    def script(conn):
        data = b""
        while len(data) < len(wire) and (part := conn.tls.recv(len(wire) - len(data))):
            data += part
        conn.raw = data

    with LinkPeer(link_cert, script, pb) as peer:
        r = client("malformed", "--kind", kind, port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == 0, r
    assert peer.connections[0].raw == wire
    assert "closed" in [name for name, _ in events(r.stdout)]


def test_load_pairs_fresh_phones_and_sends_from_all_at_once(client, link_cert, pb, tmp_path):
    tokens = {}

    def computer(conn):
        first = conn.read()
        if first.HasField("pair_request"):
            tokens[first.pair_request.device_id] = os.urandom(32)
            conn.send(pb.Envelope(pair_result=pb.PairResult(ok=True, pc_id="pc-1", pc_name="PC",
                                                            secret=tokens[first.pair_request.device_id])))
            return
        if tokens.get(first.hello.device_id) != first.hello.auth_secret:
            conn.send(pb.Envelope(error=pb.Error(message="not paired with this PC")))
            return
        conn.send(hello_reply(pb))
        # Each phone hears its own index back, so a line printed under another index shows.
        index = first.hello.device_id.rsplit("-", 1)[1]
        conn.send(pb.Envelope(clipboard_update=pb.ClipboardUpdate(text=f"for {index}")))
        while (env := conn.read()) is not None:
            if env.HasField("file_end"):
                conn.send(pb.Envelope(file_result=pb.FileResult(id=env.file_end.id, ok=True)))

    states = tmp_path / "states"
    states.mkdir()
    with LinkPeer(link_cert, computer, pb) as peer:
        r = client("load", "--phones", "3", "--code", "000001", "--state-dir", str(states), "--files", "2",
                   "--size", str(CHUNK + 5), "--clipboards", "2", "--notifications", "2", "--events", "--for", "0.5",
                   port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == 0, r
    phones = [fields for name, fields in events(r.stdout) if name == "phone"]
    assert [(p["ok"], p["files_ok"], p["clipboards_sent"], p["clipboards_received"], p["notifications_sent"])
            for p in phones] == [("1", "2", "2", "1", "2")] * 3
    heard = sorted((f["index"], f["text"]) for name, f in events(r.stdout) if name == "phone-clipboard")
    assert heard == [(str(i), f"for {i}") for i in range(3)]
    total = only(r.stdout, "load")
    assert (total["ok"], total["failed"], total["files_sent"], total["files_ok"]) == ("3", "0", "6", "6")
    assert sorted(p.name for p in states.iterdir()) == ["phone-0.json", "phone-1.json", "phone-2.json"]
    sessions = [c for c in peer.connections if c.received and c.received[0].HasField("hello")]
    assert len(sessions) == 3
    for conn in sessions:
        index = int(conn.received[0].hello.device_id.rsplit("-", 1)[1])
        chunks = [e.file_chunk.data for e in conn.received if e.HasField("file_chunk")]
        assert [len(c) for c in chunks] == [CHUNK, 5] * 2
        assert b"".join(chunks) == pattern(index, 0, CHUNK + 5) + pattern(index, 1, CHUNK + 5)
        notes = [e.notification for e in conn.received if e.HasField("notification")]
        assert [(n.key, n.app_name, n.title) for n in notes] == [
            (f"load-{index}-{k}", f"Load app {index}", f"note {k}") for k in range(2)]


@pytest.mark.parametrize("retries, ok", [(3, True), (2, False)], ids=["enough", "too-few"])
def test_a_load_phone_connects_again_after_a_close_before_the_handshake(client, link_cert, pb, tmp_path, retries, ok):
    (tmp_path / "phone-0.json").write_text(json.dumps({"device_id": "p", "token": "00"}))
    with LinkPeer(link_cert, answer_hello_then_drain(pb), pb, refuse=3) as peer:
        r = client("load", "--phones", "1", "--files", "0", "--retries", str(retries), "--state-dir", str(tmp_path),
                   port=peer.port, fp=link_cert.fingerprint)
    total = only(r.stdout, "load")
    assert (r.returncode, total["ok"], total["retries"]) == ((0, "1", "3") if ok else (1, "0", "2")), r
    assert len(peer.connections) == (1 if ok else 0)


@pytest.mark.parametrize("args, expected", [
    (["notify", "--key", "k1", "--package", "com.chat", "--app", "Chat", "--title", "Ada", "--text", "hi there",
      "--reply-action", "Reply", "--open-action", "Open", "--posted-ms", "1765000000000", "--category", "msg"],
     lambda pb: pb.Envelope(notification=pb.Notification(
         key="k1", package="com.chat", app_name="Chat", title="Ada", text="hi there", posted_at_ms=1765000000000,
         category="msg", actions=[pb.NotificationActionInfo(title="Reply", accepts_reply=True),
                                  pb.NotificationActionInfo(title="Open", opens_app=True)]))),
    (["notify", "--snapshot"], lambda pb: pb.Envelope(notification_snapshot=pb.NotificationSnapshot())),
    (["notify", "--remove", "k1"], lambda pb: pb.Envelope(notification_removed=pb.NotificationRemoved(key="k1"))),
    (["status", "--notification-access", "--sms"],
     lambda pb: pb.Envelope(phone_status=pb.PhoneStatus(notification_access=True, sms=True))),
])
def test_one_shot_messages_carry_their_flags(client, link_cert, pb, args, expected):
    with LinkPeer(link_cert, answer_hello_then_drain(pb), pb) as peer:
        r = client(*args, "--id", "p", "--token", "00", port=peer.port, fp=link_cert.fingerprint)
    assert r.returncode == 0, r
    [conn] = peer.connections
    assert conn.received[1:] == [expected(pb)]
