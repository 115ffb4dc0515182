"""The device commands against the adb server and phones announcing wireless debugging over
mDNS on the test's own network (testing/tools/mdns-net: two network namespaces with
their own avahi-daemons and buses; nothing leaves them)."""
import os
import pathlib
import signal
import subprocess
import tempfile
import time

import pytest

from testing.fixtures.adb import attach, detach

MDNS_NET = pathlib.Path(__file__).resolve().parents[2] / "testing" / "tools" / "mdns-net"


class MdnsNet:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.names = (self.dir / "names").read_text().split()
        self.publishers = []

    @property
    def bus_a(self):
        return f"unix:path={self.dir / 'a' / 'bus'}"

    def publish(self, name, service_type, port):
        """avahi-publish on side b, returned once the service is established there: probed and announced,
        so that a browse on side a finds it."""
        log = self.dir / f"publish-{len(self.publishers)}.log"
        with open(log, "w") as out:
            process = subprocess.Popen(
                ["ip", "netns", "exec", self.names[1], "env",
                 f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={self.dir / 'b' / 'bus'}",
                 "avahi-publish", "-s", name, service_type, str(port)], stdout=out, stderr=out)
        self.publishers.append(process)
        deadline = time.monotonic() + 30
        while f"Established under name '{name}'" not in log.read_text():
            assert process.poll() is None and time.monotonic() < deadline, f"{name} not published: {log.read_text()}"
            time.sleep(0.05)
        return process


@pytest.fixture
def mdns_net():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    directory = tempfile.mkdtemp(prefix="tqmdns")
    try:
        subprocess.run([str(MDNS_NET), "up", directory], check=True, timeout=60)
        net = MdnsNet(directory)
        yield net
        for process in net.publishers:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=10)
    finally:
        subprocess.run([str(MDNS_NET), "down", directory], timeout=60)
        subprocess.run(["rm", "-rf", directory])


def test_devices_lists_the_attached_phone_and_the_one_announced_over_mdns(run, adb_server, make_phone, mdns_net, home):
    attached = make_phone(model="Pixel_7")
    mdns_net.publish("adb-R5CTX9ABC-Zk9xQw", "_adb-tls-connect._tcp", 40001)
    mdns_net.publish("adb-KNOWN42-q1", "_adb-tls-connect._tcp", 40002)
    (home.config_dir / "tarnquill").mkdir(parents=True)
    (home.config_dir / "tarnquill" / "config.toml").write_text('[devices.KNOWN42]\n')
    result = run("devices", env={"ADB_SERVER_SOCKET": adb_server.socket_spec, "DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "SERIAL".ljust(40) + " " + "STATE".ljust(14) + " " + "VIA".ljust(9) + " MODEL"
    row = next(line for line in lines if line.startswith(attached.adb_serial()))
    assert row.split()[1:] == ["device", "tcp", "Pixel_7"]
    heading = lines.index("wireless debugging, not connected:")
    assert lines[heading - 1] == ""
    wireless = sorted(lines[heading + 1:])
    # The phone is on two links: the lowest of its addresses is shown.
    assert wireless == sorted([
        "  " + "KNOWN42".ljust(38) + " " + "192.0.2.2:40002".ljust(21) + " known",
        "  " + "R5CTX9ABC".ljust(38) + " " + "192.0.2.2:40001".ljust(21) + " new",
    ])


def test_devices_without_an_avahi_daemon_prints_the_table_and_warns(run, adb_server):
    result = run("devices", env={"ADB_SERVER_SOCKET": adb_server.socket_spec,
                                 "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/tq-no-bus"})
    assert result.returncode == 0, result.stderr
    assert "wireless debugging" not in result.stdout
    assert "mDNS unavailable: avahi-daemon is not running" in result.stdout


def test_connect_and_pair_qr_without_an_avahi_daemon_name_it(run, adb_server):
    env = {"ADB_SERVER_SOCKET": adb_server.socket_spec, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/tq-no-bus"}
    for command in (["connect"], ["pair", "--qr"]):
        result = run(*command, env=env)
        assert result.returncode == 1
        assert result.stderr == "Error: mDNS: avahi-daemon is not running\n", command


def qr_payload(picture, tmp_path):
    """Scans the terminal picture: lit cells light, the rest dark, as a terminal shows it."""
    rows = []
    for line in picture:
        upper = [c in "\u2588\u2580" for c in line]
        lower = [c in "\u2588\u2584" for c in line]
        rows += [upper, lower]
    scale = 6
    image = tmp_path / "qr.pgm"
    with open(image, "wb") as out:
        out.write(f"P5\n{len(rows[0]) * scale} {len(rows) * scale}\n255\n".encode())
        for row in rows:
            line = bytes(255 if lit else 0 for lit in row for _ in range(scale))
            out.write(line * scale)
    result = subprocess.run(["zbarimg", "--quiet", "--raw", str(image)], capture_output=True, text=True, timeout=30)
    return result.stdout.strip()


def test_pair_qr_shows_a_scannable_code_and_pairs_when_the_phone_opens_it(tarnquill_bin, home, scripted_adb, mdns_net,
                                                                          tmp_path):
    env = dict(home.env, ADB_SERVER_SOCKET=scripted_adb.socket_spec, DBUS_SYSTEM_BUS_ADDRESS=mdns_net.bus_a)
    process = subprocess.Popen([tarnquill_bin, "pair", "--qr"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    picture = []
    for line in process.stdout:
        if line.startswith("On the phone:"):
            break
        picture.append(line.rstrip("\n"))
    payload = qr_payload(picture, tmp_path)
    assert payload.startswith("WIFI:T:ADB;S:tarnquill-") and payload.endswith(";;"), payload
    name, password = payload[len("WIFI:T:ADB;S:"):-2].split(";P:")
    # The phone scans it: another phone's dialog is open too, then ours announces itself.
    mdns_net.publish("adb-OTHER-x1", "_adb-tls-pairing._tcp", 41001)
    mdns_net.publish(name, "_adb-tls-pairing._tcp", 41000)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert "Successfully paired to 192.0.2." in out
    assert out.endswith("paired; run `tarnquill connect` to connect\n")
    pairs = [r["request"] for r in scripted_adb.journal.records("host_request") if r["request"].startswith("host:pair:")]
    assert len(pairs) == 1 and pairs[0].startswith(f"host:pair:{password}:192.0.2.") and pairs[0].endswith(":41000")


def test_pair_by_code_without_an_avahi_daemon_pairs_remembers_and_says_how_to_connect(run, scripted_adb, home):
    scripted_adb.reply("host:pair:123456:192.0.2.2:41000", "OKAY",
                       "Successfully paired to 192.0.2.2:41000 [guid=adb-R5CTX9ABC-Zk9xQw]")
    result = run("pair", "192.0.2.2:41000", "123456",
                 env={"ADB_SERVER_SOCKET": scripted_adb.socket_spec, "TARNQUILL_LOG": "trace", "NO_COLOR": "1",
                      "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/tq-no-bus"})
    assert result.returncode == 0, result.stderr
    assert "Successfully paired to 192.0.2.2:41000 [guid=adb-R5CTX9ABC-Zk9xQw]\n" in result.stdout
    # Only the connect scan needs mDNS: the pairing stands, and the user is told what to run.
    warning = next(line for line in result.stdout.splitlines() if " WARN " in line)
    assert warning.endswith(" WARN tarnquill: mDNS: avahi-daemon is not running; run `tarnquill connect "
                            "192.0.2.2:PORT` with the port shown under Wireless debugging on the phone"), warning
    assert result.stderr == ""
    assert "[devices.R5CTX9ABC]" in (home.config_dir / "tarnquill" / "config.toml").read_text()
    assert "123456" not in result.stdout.replace("Successfully paired", "")


def test_watch_prints_each_change_of_a_known_phone(tarnquill_bin, home, adb_server, make_phone):
    phone = make_phone(model="Pixel_7")
    serial = phone.adb_serial()
    (home.config_dir / "tarnquill").mkdir(parents=True)
    (home.config_dir / "tarnquill" / "config.toml").write_text(f'[devices."{serial}"]\nname = "Desk phone"\n')
    env = dict(home.env, ADB_SERVER_SOCKET=adb_server.socket_spec,
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tq-no-bus")
    process = subprocess.Popen([tarnquill_bin, "watch"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    lines = []

    def next_status():
        for line in process.stdout:
            if line.startswith("Desk phone"):
                lines.append(line.rstrip("\n"))
                return line[25:].rstrip("\n")
        raise AssertionError(f"watch ended: {lines}")

    try:
        assert process.stdout.readline() == "watching 1 device(s), Ctrl+C to stop\n"
        assert next_status() == "online (tcp)"
        detach(phone, adb_server)
        assert next_status() == "unavailable \u2014 wireless debugging off, other network, or phone asleep"
        attach(phone, adb_server)
        # The adb server lists a phone offline while its handshake runs.
        status = next_status()
        if status == "not ready: offline":
            status = next_status()
        assert status == "online (tcp)"
        process.send_signal(signal.SIGINT)
        process.wait(timeout=10)
        assert process.returncode == 0
        assert all(line.startswith("Desk phone".ljust(24) + " ") for line in lines)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_connect_with_a_target_remembers_the_phone_under_its_hardware_serial(run, adb_server, make_phone, home):
    phone = make_phone(model="Pixel 7")
    env = {"ADB_SERVER_SOCKET": adb_server.socket_spec}
    first = run("connect", phone.adb_serial(), env=env)
    assert first.returncode == 0, first.stderr
    lines = first.stdout.splitlines()
    assert lines[0] == f"already connected to {phone.adb_serial()}"
    settings = home.config_dir / "tarnquill" / "config.toml"
    assert lines[1] == f"remembered {phone.state.serial} in {settings}"
    assert f'[devices.{phone.state.serial}]\nname = "Pixel 7"' in settings.read_text()
    again = run("connect", phone.adb_serial(), env=env)
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == [f"already connected to {phone.adb_serial()}"]


def test_connect_without_target_tries_every_advertised_phone(run, scripted_adb, mdns_net):
    env = {"ADB_SERVER_SOCKET": scripted_adb.socket_spec, "DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a}
    nothing = run("connect", env=env)
    assert nothing.returncode == 1
    assert nothing.stdout == "looking for devices with wireless debugging enabled\u2026\n"
    assert "no device advertises wireless debugging on this network.\nEnable Settings" in nothing.stderr
    scripted_adb.reply("host:connect:", "OKAY", "failed to connect to phone")
    mdns_net.publish("adb-R5C-x1", "_adb-tls-connect._tcp", 40001)
    mdns_net.publish("MyPhone", "_adb-tls-connect._tcp", 40002)
    refused = run("connect", "auto", env=env)
    assert refused.returncode == 1
    assert "Error: could not connect to any device" in refused.stderr
    failures = sorted(refused.stdout.splitlines()[1:])
    assert failures == [
        "192.0.2.2:40001: adb: failed to connect to phone (not paired? run `tarnquill pair --qr`)",
        "192.0.2.2:40002: adb: failed to connect to phone (not paired? run `tarnquill pair --qr`)",
    ]
