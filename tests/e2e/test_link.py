"""The phone link end to end, as a user meets it: link_host runs the computer's side with its settings
directory and downloads, companion_client plays the phones (and misbehaving peers), both real
programs talking TLS over real sockets; the Wi-Fi loss and the announcement run on the test's own
network namespaces."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from testing.fixtures.processes import Background, wait_until, with_changes
from test_devices_mdns import mdns_net  # noqa: F401

FIELD = re.compile(r'([\w-]+)=("(?:[^"\\]|\\.)*"|\S*)')
EVENT = re.compile(r"^[a-z][a-z-]*( [\w-]+=.*)?$")


def parse(line):
    """(event, {key: value}) of one output line."""
    event, _, rest = line.rstrip("\n").partition(" ")
    return event, {k: json.loads(v) if v.startswith('"') else v for k, v in FIELD.findall(rest)}


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def random_file(path, size):
    path.write_bytes(os.urandom(size))
    return path


class Events:
    """Event lines of a Background command (log lines skipped), read in order with a cursor."""

    def __init__(self, background):
        self.bg = background
        self.seen = 0

    def events(self):
        return [parse(line) for line in list(self.bg.lines) if EVENT.match(line.rstrip("\n"))]

    def all(self, event, **match):
        return [f for e, f in self.events() if e == event and all(f.get(k) == v for k, v in match.items())]

    def any(self, event, timeout=20, **match):
        """The first `event` with the given fields anywhere in the output, once it is there."""
        wait_until(lambda: self.all(event, **match) or not self.bg.running(), f"{event} {match}", timeout)
        found = self.all(event, **match)
        assert found, f"no {event} {match}; output {''.join(self.bg.lines)}; stderr {self.bg.stderr}"
        return found[0]

    def next(self, event, timeout=20, **match):
        """The first `event` with the given fields after the last one returned; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.events()
            for i in range(self.seen, len(found)):
                e, f = found[i]
                if e == event and all(f.get(k) == v for k, v in match.items()):
                    self.seen = i + 1
                    return f
            if time.monotonic() > deadline or not self.bg.running():
                raise AssertionError(f"no {event} {match}; output {''.join(self.bg.lines)}; stderr {self.bg.stderr}")
            time.sleep(0.02)


class Host(Events):
    """link_host on its own; `send(line)` gives it a command."""

    def __init__(self, argv, env, cwd):
        super().__init__(Background(argv, env, cwd, stdin=subprocess.PIPE))
        listening = self.next("listening", timeout=30)
        self.port, self.id, self.fp = int(listening["port"]), listening["id"], listening["fp"]

    def send(self, command):
        self.bg.proc.stdin.write(command + "\n")
        self.bg.proc.stdin.flush()

    def quit(self):
        """Ends the host as a user would; the sanitizer build fails the exit on a leak or a memory error."""
        self.send("quit")
        status, stderr = self.bg.finish()
        assert status == 0 and "Sanitizer" not in stderr, stderr

    def pairing_code(self):
        self.send("pair")
        return self.next("pairing")["code"]


@pytest.fixture
def downloads():
    """A downloads directory on a tmpfs."""
    path = tempfile.mkdtemp(prefix="tq-link-", dir="/dev/shm")
    yield pathlib.Path(path) / "Downloads"
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def tools(build_dir):
    folder = build_dir / "testing" / "tools"
    for name in ("link_host", "companion_client"):
        assert (folder / name).exists(), f"{folder / name} is not built"
    return folder


@pytest.fixture
def link(tools, home, downloads):
    """Starts link_host with the test's home (`env` changes its environment, `prefix` goes before it,
    e.g. `ip netns exec`); every host still running is ended by `quit` at the end, and must exit cleanly."""
    started = []
    downloads.mkdir(exist_ok=True)

    def start(*flags, env=None, prefix=()):
        full = with_changes(home.env, {"NO_COLOR": "1", **(env or {})})
        argv = [*prefix, str(tools / "link_host"), "--downloads", str(downloads), *flags]
        started.append(Host(argv, full, home.path))
        return started[-1]

    try:
        yield start
        for host in started:
            if host.bg.running():
                host.quit()
    finally:
        for host in started:
            host.bg.kill()


class Phones:
    """companion_client runs against one host; a phone's pairing lives in a state file."""

    def __init__(self, tools, env, folder):
        self.path = str(tools / "companion_client")
        self.env = env
        self.folder = folder
        self.background = []

    def argv(self, host, *args, prefix=(), address="127.0.0.1", timeout=10):
        return [*prefix, self.path, *args, "--host", address, "--port", str(host.port), "--fp", host.fp,
                "--timeout", str(timeout)]

    def run(self, host, *args, **kw):
        result = subprocess.run(self.argv(host, *args, **kw), env=self.env, capture_output=True, text=True,
                                timeout=60)
        result.events = [parse(line) for line in result.stdout.splitlines()]
        return result

    def start(self, host, *args, **kw):
        bg = Events(Background(self.argv(host, *args, **kw), self.env, self.folder))
        self.background.append(bg)
        return bg

    def state(self, name):
        return str(self.folder / f"{name}.json")

    def pair(self, host, name, **kw):
        """Pairs phone `name` by the code the host shows; its state file."""
        code = host.pairing_code()
        r = self.run(host, "pair", "--code", code, "--id", name, "--name", f"Phone {name}", "--serial", f"SN-{name}",
                     "--state", self.state(name), **kw)
        assert r.returncode == 0, r
        assert host.next("paired", id=name) == {"id": name, "name": f"Phone {name}"}
        return self.state(name)


@pytest.fixture
def phones(tools, home, tmp_path):
    folder = tmp_path / "phones"
    folder.mkdir()
    p = Phones(tools, home.env, folder)
    yield p
    for bg in p.background:
        if bg.bg.running():
            bg.bg.proc.send_signal(signal.SIGCONT)
        bg.bg.kill()


def one(result, event):
    found = [f for e, f in result.events if e == event]
    assert len(found) == 1, f"one {event} expected: {result.stdout} {result.stderr}"
    return found[0]


def test_pairing_by_code_survives_a_restart_and_wrong_codes_from_four_hosts_close_the_window(link, phones, home):
    host = link()
    state = phones.pair(host, "pixel")
    token = json.loads(open(state).read())["token"]
    host.quit()

    # The settings hold the pairing with the token's digest only.
    config = (home.config_dir / "tarnquill" / "config.toml").read_text()
    record = config[config.index("[[link.paired]]"):].split("\n\n")[0]
    assert record.splitlines() == ["[[link.paired]]", 'id = "pixel"', 'name = "Phone pixel"',
                                   f'secret_sha256 = "{hashlib.sha256(bytes.fromhex(token)).hexdigest()}"']
    assert token not in config and "token" not in config

    again = link()
    assert (again.id, again.fp) == (host.id, host.fp)
    r = phones.run(again, "clipboard", "after restart", "--state", state)
    assert r.returncode == 0, r
    hello = one(r, "hello")
    assert (hello["pc_id"], hello["pc_name"]) == (host.id, "Test PC")
    # Printed by different tasks of the host: in either order.
    assert again.any("connected", id="pixel")["claimed_serial"] == "SN-pixel"
    assert again.any("clipboard", id="pixel")["text"] == "after restart"
    wrong = phones.run(again, "hello", "--id", "pixel", "--token", "00" * 32)
    assert wrong.returncode == 1 and "error" in dict(wrong.events), wrong

    # Five wrong codes lock one host out; twenty in all close the window for everyone.
    code = again.pairing_code()
    for host in range(4):
        for attempt in range(5):
            bad = f"{(int(code) + 1 + attempt) % 1_000_000:06d}"
            r = phones.run(again, "pair", "--code", bad, "--id", "thief", "--state", phones.state("thief"),
                           "--source", f"127.0.0.{2 + host}")
            assert r.returncode == 1, r
            one(r, "pair-refused")
    again.next("pairing-closed")
    r = phones.run(again, "pair", "--code", code, "--id", "thief", "--state", phones.state("thief"))
    assert r.returncode == 1, r
    one(r, "pair-refused")
    assert not os.path.exists(phones.state("thief"))
    assert again.all("paired") == []
    again.quit()
    assert 'id = "thief"' not in (home.config_dir / "tarnquill" / "config.toml").read_text()


def test_files_from_the_phone_land_in_downloads_under_safe_free_names(link, phones, downloads, tmp_path):
    host = link()
    state = phones.pair(host, "pixel")
    photo = random_file(tmp_path / "photo.jpg", 5 * 1024 * 1024 + 17)
    for _ in range(2):
        r = phones.run(host, "send-file", str(photo), "--state", state, "--quiet")
        assert r.returncode == 0, r
        assert one(r, "file-result")["ok"] == "1"
    secret = random_file(tmp_path / "innocent.txt", 1000)
    r = phones.run(host, "send-file", str(secret), "--file-name", "../../etc/passwd", "--state", state, "--quiet")
    assert r.returncode == 0, r

    wait_until(lambda: len(host.all("received")) == 3, "three files")
    assert sorted(f["path"] for f in host.all("received", id="pixel")) == [
        str(downloads / "passwd"), str(downloads / "photo (1).jpg"), str(downloads / "photo.jpg")]
    # Nothing else: no hidden partial files, nothing beside the downloads directory.
    assert sorted(os.listdir(downloads)) == ["passwd", "photo (1).jpg", "photo.jpg"]
    assert sorted(os.listdir(downloads.parent)) == ["Downloads"]
    assert sha256(downloads / "photo.jpg") == sha256(downloads / "photo (1).jpg") == sha256(photo)
    assert sha256(downloads / "passwd") == sha256(secret)


def client_receive_queue(port):
    """Bytes waiting unread in the sockets connected to `port` (the phones' side)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return sum(int(line.split()[0]) for line in out.splitlines())


def test_a_file_to_the_phone_succeeds_only_once_the_phone_confirms_it(link, phones, tmp_path):
    host = link(env={"LANG": "en_US.UTF-8"})
    state = phones.pair(host, "pixel")
    got = tmp_path / "phone-downloads"
    got.mkdir()
    phone = phones.start(host, "hello", "--download-dir", str(got), "--state", state, "--quiet")
    host.next("connected", id="pixel")

    # A stopped phone takes the whole file into its socket but cannot answer.
    small = random_file(tmp_path / "notes.pdf", 100_000)
    phone.bg.proc.send_signal(signal.SIGSTOP)
    host.send(f"send pixel {small}")
    wait_until(lambda: client_receive_queue(host.port) >= small.stat().st_size, "the file in the phone's socket")
    time.sleep(0.5)
    assert host.all("send-result") == []
    phone.bg.proc.send_signal(signal.SIGCONT)
    assert host.next("send-result", id="pixel") == {"id": "pixel", "ok": "1", "path": str(small)}
    assert phone.next("received-file")["path"] == str(got / "notes.pdf")
    assert sha256(got / "notes.pdf") == sha256(small)

    # The phone goes away in the middle of a large file.
    large = random_file(tmp_path / "video.mp4", 32 * 1024 * 1024)
    phone.bg.proc.send_signal(signal.SIGSTOP)
    host.send(f"send pixel {large}")
    wait_until(lambda: client_receive_queue(host.port) > 0, "the file's first bytes in the phone's socket")
    phone.bg.proc.kill()
    phone.bg.proc.wait()
    assert host.next("send-result", id="pixel") == {"id": "pixel", "ok": "0", "error": "the phone disconnected"}
    # The send fails once the connection's writer has ended; the host drops the phone a moment later.
    host.any("disconnected", id="pixel")
    assert host.all("disconnected", id="pixel") == [{"id": "pixel", "generation": "1"}]
    host.send(f"send pixel {small}")
    assert host.next("send-result", id="pixel") == {"id": "pixel", "ok": "0", "error": "not connected"}


def test_clipboard_both_ways_a_notification_and_the_phone_status_reach_their_side(link, phones):
    host = link()
    state = phones.pair(host, "pixel")
    phone = phones.start(host, "hello", "--state", state)
    host.next("connected", id="pixel")
    text = 'from the PC: "quoted"\nsecond line ё'
    host.send("clipboard pixel " + text.replace("\n", " "))
    assert host.next("clipboard-sent", id="pixel")["ok"] == "1"
    assert phone.next("clipboard")["text"] == text.replace("\n", " ")

    r = phones.run(host, "clipboard", text, "--state", state)
    assert r.returncode == 0, r
    assert host.any("clipboard", id="pixel")["text"] == text
    r = phones.run(host, "notify", "--key", "0|org.chat|7", "--app", "Chat", "--title", "Anna: see you",
                   "--text", "at 6", "--state", state)
    assert r.returncode == 0, r
    assert host.any("notification", id="pixel") == {"id": "pixel", "key": "0|org.chat|7", "title": "Anna: see you"}

    host.send("status pixel")
    assert host.next("status", id="pixel") == {"id": "pixel", "none": "1"}
    r = phones.run(host, "status", "--notification-access", "--sms", "--state", state)
    assert r.returncode == 0, r
    # The phone's run ended after the computer closed the connection: the status was read by then.
    host.send("status pixel")
    assert host.next("status", id="pixel") == {"id": "pixel", "notification_access": "1", "post_notifications": "0",
                                               "battery_unrestricted": "0", "sms": "1"}
    host.send("clipboard nobody x")
    assert host.next("clipboard-sent", id="nobody")["ok"] == "0"


def openssl_connect(port, version):
    return subprocess.run(["openssl", "s_client", f"-{version}", "-connect", f"127.0.0.1:{port}"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)


def test_bad_peers_are_closed_while_a_paired_phone_keeps_working(link, phones):
    # Short limits, so the silent peers are closed soon; still far above what the paired phone's own
    # handshake and first message take on a loaded machine (400 ms was not: its pairing was reset).
    host = link("--handshake-ms", "2000", "--first-message-ms", "2000")
    state = phones.pair(host, "pixel")
    phone = phones.start(host, "hello", "--state", state)
    host.next("connected", id="pixel")

    old = openssl_connect(host.port, "tls1_2")
    assert old.returncode != 0 and "protocol version" in old.stdout + old.stderr, old
    new = openssl_connect(host.port, "tls1_3")
    assert new.returncode == 0 and "TLSv1.3" in new.stdout, new

    for kind in ("bad-length", "huge", "garbage", "truncated"):
        r = phones.run(host, "malformed", "--kind", kind)
        assert r.returncode == 0 and one(r, "sent-malformed")["kind"] == kind, r
        one(r, "closed")
    quiet_tls = phones.run(host, "silent", "--tls")
    assert quiet_tls.returncode == 0, quiet_tls
    one(quiet_tls, "closed-after")
    quiet_tcp = phones.run(host, "silent")
    assert quiet_tcp.returncode == 0, quiet_tcp
    one(quiet_tcp, "closed")

    host.send("clipboard pixel still here")
    assert phone.next("clipboard")["text"] == "still here"
    assert [e for e, _ in phone.events()] == ["connected", "hello", "clipboard"]
    assert host.all("disconnected") == []


def test_a_ninth_unauthenticated_connection_from_one_address_is_closed_at_once(link, phones):
    host = link()  # the default limits give the first eight 15 s: any close sooner is the cap's
    waiting = [socket.create_connection(("127.0.0.1", host.port)) for _ in range(8)]
    try:
        ninth = socket.create_connection(("127.0.0.1", host.port))
        ninth.settimeout(10)
        try:
            assert ninth.recv(1) == b""
        except ConnectionResetError:
            pass
        ninth.close()
        for s in waiting:
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(1)
    finally:
        for s in waiting:
            s.close()
    # Once they are gone, a phone gets in again.
    state = phones.pair(host, "pixel")
    r = phones.run(host, "clipboard", "in", "--state", state)
    assert r.returncode == 0, r


def test_the_same_phone_connecting_again_replaces_its_old_connection(link, phones):
    host = link()
    state = phones.pair(host, "pixel")
    first = phones.start(host, "hello", "--state", state)
    assert host.next("connected", id="pixel")["generation"] == "1"
    second = phones.start(host, "hello", "--state", state)
    host.any("connected", id="pixel", generation="2")
    first.next("closed")
    host.any("disconnected", id="pixel", generation="1")
    first.bg.finish()
    host.send("clipboard pixel to the new one")
    assert host.next("clipboard-sent", id="pixel")["ok"] == "1"
    assert second.next("clipboard")["text"] == "to the new one"
    assert host.all("disconnected", generation="2") == []


def test_eight_phones_at_once_send_files_and_clipboards(link, phones, downloads, tmp_path):
    host = link()
    states = tmp_path / "load"
    states.mkdir()
    for i in range(8):
        code = host.pairing_code()
        r = phones.run(host, "pair", "--code", code, "--id", f"load-{i}", "--name", f"Load phone {i}", "--state",
                       str(states / f"phone-{i}.json"))
        assert r.returncode == 0, r
    r = phones.run(host, "load", "--phones", "8", "--state-dir", str(states), "--files", "2", "--size", "1048576",
                   "--clipboards", "3", timeout=30)
    assert r.returncode == 0, r
    summary = one(r, "load")
    assert (summary["ok"], summary["failed"], summary["files_ok"], summary["clipboards_sent"]) == ("8", "0", "16", "24")
    wait_until(lambda: len(host.all("received")) == 16 and len(host.all("clipboard")) == 24, "every file and text")
    assert sorted((f["id"], f["path"]) for f in host.all("received")) == sorted(
        (f"load-{i}", str(downloads / f"load-{i}-{f}.bin")) for i in range(8) for f in range(2))
    assert sorted(f["text"] for f in host.all("clipboard")) == sorted(
        f"load {i} clip {c}" for i in range(8) for c in range(3))
    assert sorted(os.listdir(downloads)) == sorted(f"load-{i}-{f}.bin" for i in range(8) for f in range(2))
    assert {(downloads / name).stat().st_size for name in os.listdir(downloads)} == {1048576}


def browse(net, service_type):
    """avahi-browse's resolved entries on side b: [[interface, protocol, name, type, domain, host, address,
    port, txt], ...]."""
    result = subprocess.run(["ip", "netns", "exec", net.names[1], "env",
                             f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={net.dir / 'b' / 'bus'}",
                             "avahi-browse", "-rpt", service_type], capture_output=True, text=True, timeout=30)
    return [line.split(";")[1:] for line in result.stdout.splitlines() if line.startswith("=;")]


def test_the_computer_is_announced_and_a_phone_lost_with_the_wifi_is_dropped(link, phones, mdns_net):
    side_a, side_b = (["ip", "netns", "exec", name] for name in mdns_net.names[:2])
    host = link("--keepalive-ms", "500", "--user-timeout-ms", "2000", prefix=side_a,
                env={"DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a})

    found = []
    wait_until(lambda: found.extend(e for e in browse(mdns_net, "_tarnquill._tcp") if e[7] == str(host.port))
               or found, "the announcement on side b")
    interface, protocol, name, service, domain, hostname, address, port, txt = found[0]
    assert (protocol, name, service, domain) == ("IPv4", host.id, "_tarnquill._tcp", "local")
    assert sorted(re.findall(r'"([^"]*)"', txt)) == [f"fp={host.fp}", f"id={host.id}", "name=Test PC"]
    assert address in ("192.0.2.1", "192.0.2.129") and hostname.endswith(".local")
    resolved = subprocess.run([*side_b, "env", f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={mdns_net.dir / 'b' / 'bus'}",
                               "avahi-resolve", "-4", "-n", hostname], capture_output=True, text=True, timeout=30)
    assert resolved.stdout.split()[1] in ("192.0.2.1", "192.0.2.129"), resolved

    state = phones.pair(host, "pixel", prefix=side_b, address="192.0.2.1")
    phone = phones.start(host, "hello", "--state", state, prefix=side_b, address="192.0.2.1")
    host.next("connected", id="pixel")
    phone.next("hello")
    # The phone leaves the Wi-Fi: nothing it sends or acknowledges arrives any more.
    subprocess.run(["ip", "-n", mdns_net.names[1], "link", "set", mdns_net.names[2].replace("tqa", "tqb", 1), "down"],
                   check=True, timeout=30)
    host.next("disconnected", id="pixel", timeout=30)
