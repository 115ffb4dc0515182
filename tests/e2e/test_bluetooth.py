"""A Bluetooth pairing attempt against python3-dbusmock's BlueZ on a private system bus, driven by
bt_pairing_tool. The mock never calls the agent on its own, so the tests have it call org.bluez.Agent1
on the tool's agent object from its connection, the way bluetoothd would, and mark devices paired
through the mock."""
import os
import re
import subprocess

import dbus
import pytest

from testing.fixtures.processes import Background
from testing.fixtures.sanitizers import with_lsan
from test_mirror_window import until

AGENT = "/space/orvel/TarnQuill/agent"
ADAPTER = "/org/bluez/hci0"
PHONE, OTHER = "11:22:33:44:55:66", "AA:BB:CC:DD:EE:01"
PHONE_PATH = ADAPTER + "/dev_11_22_33_44_55_66"
OTHER_PATH = ADAPTER + "/dev_AA_BB_CC_DD_EE_01"
SWITCH_ON = ["Powered True", "Pairable True", "DiscoverableTimeout 180", "Discoverable True"]
UUID = "0000111f-0000-1000-8000-00805f9b34fb"
SIGNATURES = {"Release": "", "RequestPinCode": "o", "DisplayPinCode": "os", "RequestPasskey": "o",
              "DisplayPasskey": "ouq", "RequestConfirmation": "ou", "RequestAuthorization": "o",
              "AuthorizeService": "os", "Cancel": ""}

# Added to the mock: "Call" starts a call to the agent from the mock's own connection and gives its
# number; "Reply" gives (-1, "") while it runs, then its status and its result as gdbus shows it.
RELAY = "test.AgentRelay"
RELAY_CALL = f"""
kinds = {{"o": dbus.ObjectPath, "s": dbus.String, "u": dbus.UInt32, "q": dbus.UInt16}}
values = []
for kind, text in zip(args[2], args[3]):
    values.append(kinds[kind](text if kind in "os" else int(text)))
replies = self.__dict__.setdefault("agent_replies", [])
replies.append(None)

def done(*out, slot=len(replies) - 1, replies=replies):
    shown = ["uint32 %d" % v if isinstance(v, dbus.UInt32) else "'%s'" % v for v in out]
    replies[slot] = (0, "(" + "".join(v + "," for v in shown) + ")")

def failed(error, slot=len(replies) - 1, replies=replies):
    replies[slot] = (1, error.get_dbus_name() + ": " + error.get_dbus_message())

self.connection.call_async(args[0], "{AGENT}", "org.bluez.Agent1", args[1], args[2], values, done, failed,
                           timeout=120)
ret = len(replies) - 1
"""
RELAY_REPLY = "ret = self.agent_replies[args[0]] or (-1, '')"


@pytest.fixture
def system_bus():
    """A private bus standing in for the system bus; its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    try:
        yield address
    finally:
        proc.terminate()
        proc.wait(10)


class Bus:
    def __init__(self, address):
        self.env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": address}

    def call(self, dest, path, method, *args, timeout=30):
        """gdbus call: (exit status, output and error text)."""
        r = subprocess.run(["gdbus", "call", "--system", "--dest", dest, "--object-path", path, "--method", method,
                            *map(str, args)], env=self.env, capture_output=True, text=True, timeout=timeout)
        return r.returncode, (r.stdout + r.stderr).strip()

    def ok(self, dest, path, method, *args):
        status, out = self.call(dest, path, method, *args)
        assert status == 0, out
        return out

    def has_owner(self, name):
        return "true" in self.ok("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 name)


class Bluez(Bus):
    """python3-dbusmock's bluez5 template with its log of the calls it took."""

    def __init__(self, address, log):
        super().__init__(address)
        self.log = log
        self.since = 0  # calls before this many are the test's own set-up
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5",
                                      "-l", str(log)], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        until(lambda: self.has_owner("org.bluez"), "the mock BlueZ on the bus")
        relay = dbus.bus.BusConnection(address)
        for args in (("Call", "sssas", "u", RELAY_CALL), ("Reply", "u", "is", RELAY_REPLY)):
            relay.call_blocking("org.bluez", "/", "org.freedesktop.DBus.Mock", "AddMethod", "sssss", (RELAY, *args))
        relay.close()

    def mock(self, method, *args):
        return self.ok("org.bluez", "/", "org.bluez.Mock." + method, *args)

    def prop(self, path, interface, name):
        return self.ok("org.bluez", path, "org.freedesktop.DBus.Properties.Get", interface, name)

    def set_prop(self, path, interface, name, value):
        self.ok("org.bluez", path, "org.freedesktop.DBus.Properties.Set", interface, name, value)

    def calls(self):
        """The calls the mock took after the set-up, without time stamps and signals."""
        lines = [line.split(" ", 1)[1] for line in self.log.read_text().splitlines() if " " in line]
        return [line for line in lines if not line.startswith("emit ")][self.since:]

    def adapter_sets(self):
        prefix = f"Set {ADAPTER} org.bluez.Adapter1."
        return [c[len(prefix):] for c in self.calls() if c.startswith(prefix)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def bluez(system_bus, tmp_path):
    mock = Bluez(system_bus, tmp_path / "bluez.log")
    try:
        yield mock
    finally:
        mock.stop()


@pytest.fixture
def adapter(bluez):
    """One adapter, made not pairable beforehand so that restoring it shows, and two devices near it."""
    bluez.mock("AddAdapter", "hci0", "tarn-pc")
    bluez.set_prop(ADAPTER, "org.bluez.Adapter1", "Pairable", "<false>")
    bluez.mock("AddDevice", "hci0", PHONE, "Pixel 7")
    bluez.mock("AddDevice", "hci0", OTHER, "Stranger")
    bluez.since = len(bluez.calls())
    return bluez


class Tool:
    """A test tool that speaks "@" lines and holds the agent; bt_pairing_tool unless told otherwise."""

    def __init__(self, build_dir, bus_address, *args, lang=None, program="bt_pairing_tool", env=None):
        full = with_lsan({k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")})
        full.update({"DBUS_SYSTEM_BUS_ADDRESS": bus_address, "NO_COLOR": "1", **(env or {})})
        if lang:
            full["LANG"] = lang
        self.bus = Bus(bus_address)
        self.cmd = Background([str(build_dir / "testing" / "tools" / program), *args], full, build_dir,
                              stdin=subprocess.PIPE)
        self.seen = 0
        self.name = None

    def send(self, line):
        self.cmd.proc.stdin.write(line + "\n")
        self.cmd.proc.stdin.flush()

    def events(self):
        return [line[1:].rstrip("\n") for line in self.cmd.lines if line.startswith("@")]

    def next_event(self, prefix=""):
        """The next event not taken yet; it must start with `prefix`."""
        until(lambda: len(self.events()) > self.seen, f"an event {prefix!r}", command=self.cmd)
        event = self.events()[self.seen]
        self.seen += 1
        assert event.startswith(prefix), (event, self.events())
        return event

    def event(self, prefix):
        """Skips to the next event that starts with `prefix`."""
        while True:
            event = self.next_event()
            if event.startswith(prefix):
                return event[len(prefix):]

    def start(self):
        self.send("start")

    def agent(self, method, *args):
        """BlueZ calls the agent: (exit status, reply or error text)."""
        return self.agent_background(method, *args).wait()

    def agent_background(self, method, *args):
        return AgentCall(self.bus.env["DBUS_SYSTEM_BUS_ADDRESS"], self.unique_name(), method, args)

    def stranger(self, method, *args):
        """Another client of the bus calls the agent: (exit status, reply or error text)."""
        return self.bus.call(self.unique_name(), AGENT, "org.bluez.Agent1." + method, *args)

    def unique_name(self):
        if self.name:
            return self.name
        names = re.findall(r"'(:[0-9.]+)'", self.bus.ok("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.ListNames"))
        for name in names:
            # Names of earlier gdbus calls may be gone by now.
            status, out = self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if status == 0 and f"({self.cmd.proc.pid}," in out.replace("uint32 ", ""):
                self.name = name
                return name
        raise AssertionError("the tool is not on the bus")

    def quit(self):
        self.send("quit")
        self.cmd.wait_for_line("@bye")
        status, stderr = self.cmd.finish()
        assert status == 0, stderr

    def kill(self):
        self.cmd.kill()


class AgentCall:
    """A call BlueZ makes to the agent, answered now or later."""

    def __init__(self, address, agent, method, args):
        self.relay = dbus.bus.BusConnection(address)
        self.slot = self.relay.call_blocking("org.bluez", "/", RELAY, "Call", "sssas",
                                             (agent, method, SIGNATURES[method], [str(a) for a in args]))
        self.result = None

    def poll(self):
        """The exit status once answered, else None."""
        if self.result is None:
            status, out = self.relay.call_blocking("org.bluez", "/", RELAY, "Reply", "u", (self.slot,))
            if status >= 0:
                self.result = (int(status), str(out))
                self.relay.close()
        return None if self.result is None else self.result[0]

    def wait(self):
        """(exit status, reply or error text)."""
        until(lambda: self.poll() is not None, "the agent's answer")
        return self.result


@pytest.fixture
def tool(build_dir, system_bus):
    started = []

    def make(*args, lang=None):
        started.append(Tool(build_dir, system_bus, *args, lang=lang))
        return started[-1]

    yield make
    for t in started:
        t.kill()


def rejected(result):
    status, out = result
    return status != 0 and "org.bluez.Error.Rejected" in out


def restored(bluez):
    """Discoverable and Pairable are back to what they were before the attempt."""
    return bluez.adapter_sets()[-2:] == ["Discoverable False", "Pairable False"]


def agent_gone(t):
    """Nothing answers at the agent's path: unexported, or the tool's connection to the bus closed with it."""
    status, out = t.stranger("Release")
    return status != 0 and any(e in out for e in ("UnknownObject", "UnknownMethod", "ServiceUnknown"))


def test_the_confirmed_phone_pairs_and_is_trusted_while_another_device_is_ignored(adapter, tool):
    t = tool()
    t.start()
    assert t.event("opened ") == "tarn-pc"
    assert adapter.adapter_sets() == SWITCH_ON
    assert [c for c in adapter.calls() if "Agent" in c] == [
        f'RegisterAgent "{AGENT}" "DisplayYesNo"', f'RequestDefaultAgent "{AGENT}"']

    # Numeric comparison: held until the user answers.
    asked = t.agent_background("RequestConfirmation", PHONE_PATH, 4321)
    assert t.event("question ") == "Pixel 7|004321"
    assert asked.poll() is None
    t.send("accept")
    assert asked.wait() == (0, "()")
    t.next_event("closed")

    # Only the confirmed phone gets its services; another device that pairs changes nothing.
    assert rejected(t.agent("AuthorizeService", OTHER_PATH, UUID))
    assert t.agent("AuthorizeService", PHONE_PATH, UUID) == (0, "()")
    adapter.mock("PairDevice", "hci0", OTHER, 5898764)
    until(lambda: any("paired device ignored" in line for line in t.cmd.lines), "the ignored pairing")
    adapter.mock("PairDevice", "hci0", PHONE, 5898764)

    assert t.event("done ") == "paired Pixel 7"
    assert adapter.prop(PHONE_PATH, "org.bluez.Device1", "Trusted") == "(<true>,)"
    assert adapter.prop(OTHER_PATH, "org.bluez.Device1", "Trusted") == "(<false>,)"
    until(lambda: restored(adapter), lambda: f"the adapter restored; sets {adapter.adapter_sets()}")
    assert adapter.calls().count(f'UnregisterAgent "{AGENT}"') == 1
    assert agent_gone(t)
    t.quit()


# Each case: steps run in order after the attempt opened, with the result each must give.
#   ("call", method, args, expect): expect is "()" or a pattern of the reply, or "rejected"
#   ("hold", method, args): a call left waiting; ("reply", expect): the held call's result now
#   ("send", line): a line to the tool; ("event", text): the tool's next event
AGENT_CASES = {
    "a PIN is drawn, given and shown": [
        ("call", "RequestPinCode", [PHONE_PATH], r"\('(\d{6})',\)"),
        ("event", "code {0}"),
    ],
    "a passkey is drawn, given and shown": [
        ("call", "RequestPasskey", [PHONE_PATH], r"\(uint32 (\d+),\)"),
        ("event", "code {0:06}"),
    ],
    "codes the phone must type are shown": [
        ("call", "DisplayPasskey", [PHONE_PATH, 42, 0], "()"),
        ("event", "code 000042"),
        ("call", "DisplayPinCode", [PHONE_PATH, "9876"], "()"),
        ("event", "code 9876"),
    ],
    "an authorization the user rejects": [
        ("hold", "RequestAuthorization", [PHONE_PATH]),
        ("event", "question Pixel 7|-"),
        ("send", "reject"),
        ("reply", "rejected"),
        ("event", "closed"),
        ("call", "AuthorizeService", [PHONE_PATH, UUID], "rejected"),
    ],
    "BlueZ withdraws the question": [
        ("hold", "RequestConfirmation", [PHONE_PATH, 123456]),
        ("event", "question Pixel 7|123456"),
        ("call", "Cancel", [], "()"),
        ("reply", "rejected"),
        ("event", "closed"),
    ],
    "one question at a time": [
        ("hold", "RequestConfirmation", [PHONE_PATH, 1]),
        ("event", "question Pixel 7|000001"),
        ("call", "RequestAuthorization", [OTHER_PATH], "rejected"),
        ("send", "accept"),
        ("reply", "()"),
    ],
    "the attempt ends while a question waits": [
        ("hold", "RequestConfirmation", [PHONE_PATH, 7]),
        ("event", "question Pixel 7|000007"),
        ("send", "cancel"),
        ("reply", "rejected"),
    ],
    "a device given a code owns the attempt": [
        ("call", "RequestPinCode", [PHONE_PATH], r"\('(\d{6})',\)"),
        ("event", "code {0}"),
        ("call", "RequestPinCode", [OTHER_PATH], "rejected"),
        ("call", "RequestConfirmation", [OTHER_PATH, 5], "rejected"),
        ("call", "AuthorizeService", [PHONE_PATH, UUID], "()"),
    ],
    "nobody confirmed: no service is authorized": [
        ("call", "AuthorizeService", [PHONE_PATH, UUID], "rejected"),
        ("call", "Release", [], "()"),
    ],
}


@pytest.mark.parametrize("steps", AGENT_CASES.values(), ids=AGENT_CASES.keys())
def test_agent_answers(adapter, tool, steps):
    t = tool()
    t.start()
    t.event("opened ")
    captured, held = [], None
    for step in steps:
        kind = step[0]
        if kind == "call":
            _, method, args, expect = step
            result = t.agent(method, *args)
            if expect == "rejected":
                assert rejected(result), (method, result)
            elif expect == "()":
                assert result == (0, "()"), (method, result)
            else:
                match = re.fullmatch(expect, result[1])
                assert result[0] == 0 and match, (method, result)
                captured.append(int(match.group(1)) if "uint32" in expect else match.group(1))
        elif kind == "hold":
            held = t.agent_background(step[1], *step[2])
        elif kind == "reply":
            status, out = held.wait()
            if step[1] == "rejected":
                assert status != 0 and "org.bluez.Error.Rejected" in out, out
            else:
                assert (status, out) == (0, step[1])
        elif kind == "send":
            t.send(step[1])
        elif kind == "event":
            assert t.next_event() == step[1].format(*captured)
    if "cancel" not in [s[1] for s in steps if s[0] == "send"]:
        t.send("cancel")
    assert t.event("done ") == "failed отменено"


# Each method of the agent with arguments BlueZ might send.
STRANGER_CALLS = {
    "RequestPinCode": [PHONE_PATH],
    "RequestPasskey": [PHONE_PATH],
    "DisplayPinCode": [PHONE_PATH, "9876"],
    "DisplayPasskey": [PHONE_PATH, 42, 0],
    "RequestConfirmation": [PHONE_PATH, 4321],
    "RequestAuthorization": [PHONE_PATH],
    "AuthorizeService": [PHONE_PATH, UUID],
    "Cancel": [],
    "Release": [],
}


@pytest.mark.parametrize("method, args", STRANGER_CALLS.items(), ids=STRANGER_CALLS.keys())
def test_a_caller_other_than_bluez_is_rejected_and_learns_nothing(adapter, tool, method, args):
    t = tool()
    t.start()
    t.event("opened ")
    before = t.stranger(method, *args)
    # BlueZ still gets its codes, and the stranger's call showed or asked nothing.
    pin = re.fullmatch(r"\('(\d{6})',\)", t.agent("RequestPinCode", PHONE_PATH)[1]).group(1)
    assert t.next_event() == f"code {pin}"
    passkey = re.fullmatch(r"\(uint32 (\d+),\)", t.agent("RequestPasskey", PHONE_PATH)[1]).group(1)
    assert t.next_event() == f"code {int(passkey):06}"
    asked = t.agent_background("RequestConfirmation", PHONE_PATH, 7)
    assert t.next_event() == "question Pixel 7|000007"
    # The phone holds the attempt and its question waits: the stranger can neither join nor end it.
    during = t.stranger(method, *args)
    for status, out in (before, during):
        assert status != 0 and "org.bluez.Error.Rejected" in out, out
        assert pin not in out and passkey not in out, out
    assert asked.poll() is None
    t.send("accept")
    assert asked.wait() == (0, "()")
    assert t.next_event() == "closed"
    assert t.agent("AuthorizeService", PHONE_PATH, UUID) == (0, "()")
    t.send("cancel")
    assert t.event("done ") == "failed отменено"


def test_codes_are_drawn_anew_for_each_attempt(adapter, tool):
    t = tool()
    pins = []
    for _ in range(2):
        t.start()
        t.event("opened ")
        status, out = t.agent("RequestPinCode", PHONE_PATH)
        assert status == 0, out
        pins.append(out)
        t.send("cancel")
        t.event("done ")
        until(lambda: agent_gone(t), "the agent unexported")
    assert pins[0] != pins[1]


@pytest.mark.parametrize("end", ["cancel", "drop", "time-out"])
def test_every_end_unregisters_unexports_and_restores_and_the_next_attempt_opens(adapter, tool, end):
    t = tool("--limit-ms", "300") if end == "time-out" else tool()
    t.start()
    t.event("opened ")
    t.unique_name()
    if end != "time-out":
        t.send(end)
    expected = "failed время вышло — телефон не подключился" if end == "time-out" else "failed отменено"
    assert t.event("done ") == expected
    until(lambda: restored(adapter), lambda: f"the adapter restored; sets {adapter.adapter_sets()}")
    assert agent_gone(t)
    assert adapter.calls().count(f'UnregisterAgent "{AGENT}"') == 1
    t.start()
    assert t.event("opened ") == "tarn-pc"
    assert adapter.adapter_sets()[-4:] == SWITCH_ON
    t.quit()


def test_a_refused_agent_registration_is_undone_so_a_second_attempt_starts_cleanly(adapter, tool, system_bus):
    # Someone else holds the agent path at BlueZ: our registration is refused.
    other = Bus(system_bus)
    other.ok("org.bluez", "/org/bluez", "org.bluez.AgentManager1.RegisterAgent", AGENT, "NoInputNoOutput")
    t = tool()
    t.start()
    done = t.event("done ")
    assert done.startswith("start-failed Bluetooth: агент сопряжения: "), done
    until(lambda: restored(adapter), lambda: f"the adapter restored; sets {adapter.adapter_sets()}")
    assert agent_gone(t)
    # Not ours to unregister.
    assert f'UnregisterAgent "{AGENT}"' not in adapter.calls()

    other.ok("org.bluez", "/org/bluez", "org.bluez.AgentManager1.UnregisterAgent", AGENT)
    t.start()
    assert t.event("opened ") == "tarn-pc"
    t.quit()


@pytest.mark.parametrize("lang, text", [
    (None, "на этом компьютере нет Bluetooth-адаптера"),
    ("en_US.UTF-8", "this computer has no Bluetooth adapter"),
])
def test_without_an_adapter_the_start_fails_with_its_text(bluez, tool, lang, text):
    t = tool(lang=lang)
    t.start()
    assert t.event("done ") == "start-failed " + text
    assert bluez.calls() == ["GetManagedObjects"]
    t.quit()


def test_without_bluez_the_start_fails_naming_the_service(system_bus, tool):
    t = tool()
    t.start()
    done = t.event("done ")
    assert re.fullmatch(r"start-failed BlueZ недоступен \(.*ServiceUnknown.*\) — служба bluetooth запущена\?", done), done
    t.quit()


def test_a_slow_bluez_never_stalls_the_main_loop(adapter, tool):
    # bluetoothd busy for 10 s in one call: the tool's 20 ms timer keeps ticking meanwhile.
    adapter.ok("org.bluez", "/org/bluez", "org.freedesktop.DBus.Mock.AddMethod", "org.bluez.AgentManager1",
               "RequestDefaultAgent", "o", "", "time.sleep(10)")
    t = tool()
    t.start()
    ticks = int(t.event("ticks "))
    assert t.next_event() == "opened tarn-pc"
    assert ticks >= 50, ticks
    t.quit()
