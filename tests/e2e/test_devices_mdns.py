"""`tarnquill devices` with a phone attached to the adb server and another one announcing
wireless debugging over mDNS, on the test's own network (discovery/tests/support/mdns-net:
two network namespaces with their own avahi-daemons and buses; nothing leaves them)."""
import os
import pathlib
import signal
import subprocess
import tempfile

import pytest

MDNS_NET = pathlib.Path(__file__).resolve().parents[2] / "discovery" / "tests" / "support" / "mdns-net"


class MdnsNet:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.names = (self.dir / "names").read_text().split()
        self.publishers = []

    @property
    def bus_a(self):
        return f"unix:path={self.dir / 'a' / 'bus'}"

    def publish(self, name, service_type, port):
        log = open(self.dir / "publish.log", "a")
        process = subprocess.Popen(
            ["ip", "netns", "exec", self.names[1], "env", f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={self.dir / 'b' / 'bus'}",
             "avahi-publish", "-s", name, service_type, str(port)], stdout=log, stderr=log)
        self.publishers.append(process)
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
    assert "mDNS unavailable: Daemon not running" in result.stdout
