"""The calls page of the daemon's own settings window, as a new user meets it: `tarnquill daemon` under
Xvfb with the emulator phone in full mode on Debian's adb server and python3-dbusmock's BlueZ (one
adapter) on a private system bus. The mock never calls the agent on its own, so the test has it call
org.bluez.Agent1 on the daemon's agent object as bluetoothd would. What the page shows is told by its colours (the
violet buttons, the red error and the green success line); every state is kept as a screenshot."""
import re

from test_bluetooth import (ADAPTER, AGENT, OTHER, OTHER_PATH, PHONE, PHONE_PATH, SWITCH_ON,  # noqa: F401
                            AgentCall, Bus, adapter, bluez, rejected, restored, system_bus)
from test_daemon import SETTINGS_TITLE, daemon, xserver  # noqa: F401
from test_mirror_window import Screenshot, artefacts, until  # noqa: F401
from test_settings_window import ENGLISH_TITLE, LANGUAGE_ENGLISH, Window, cache_env, sidebar_row

CALLS_PAGE, GENERAL_PAGE = 3, 6
ENABLE, SETTINGS = "cmd bluetooth_manager enable", "am start -a android.settings.BLUETOOTH_SETTINGS"
VIOLET, RED, GREEN, MUTED = (0x66, 0x3a, 0xf3), (0xf2, 0x68, 0x7e), (0x3f, 0xbf, 0xa8), (0x9d, 0xa7, 0xba)
THIRD = "AA:BB:CC:DD:EE:02"
UUID = "0000111f-0000-1000-8000-00805f9b34fb"


class Page:
    """The calls page of the daemon's window, read from screenshots of the root window."""

    def __init__(self, d, xserver, window, artefacts, language):
        self.d, self.xserver, self.window, self.artefacts, self.language = d, xserver, window, artefacts, language
        self.area = xserver.geometry(window.id)

    def shot(self, name):
        return Screenshot(self.artefacts(f"{self.language}-{name}"), self.xserver.env)

    def pixels(self, shot, colour, below=0):
        """Where the window right of its sidebar (and below `below`) shows `colour`, give or take 2."""
        pattern = re.compile(b"".join(b"[" + re.escape(bytes([max(c - 2, 0)])) + b"-" + re.escape(bytes([min(c + 2, 255)]))
                                      + b"]" for c in colour))
        a = self.area
        left, top = a.x + 220, max(a.y, below)
        for match in pattern.finditer(shot.rgb, top * shot.width * 3, (a.y + a.height) * shot.width * 3):
            if match.start() % 3 == 0:
                y, x = divmod(match.start() // 3, shot.width)
                if left <= x < a.x + a.width:
                    yield x, y

    def buttons(self, name):
        """The violet buttons, top to bottom, as (left, top, right, bottom)."""
        boxes = []
        for x, y in self.pixels(self.shot(name), VIOLET):
            box = next((b for b in boxes if b[1] - 2 <= y <= b[3] + 2 and b[0] - 2 <= x <= b[2] + 2), None)
            if box is None:
                boxes.append([x, y, x, y])
            else:
                box[:] = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
        # Anything smaller is a glyph's edge, not a button.
        return sorted((b for b in boxes if b[2] - b[0] > 40 and b[3] - b[1] > 10), key=lambda b: b[1])

    def text_in(self, colour, name, below=0):
        """The box of the text drawn in `colour` (below `below`), or None."""
        found = list(self.pixels(self.shot(name), colour, below))
        if len(found) < 20:
            return None
        xs, ys = [p[0] for p in found], [p[1] for p in found]
        return min(xs), min(ys), max(xs), max(ys)

    def wait_buttons(self, count, name):
        return until(lambda: (lambda b: b if len(b) == count else None)(self.buttons(name)),
                     f"{count} violet button(s) on the calls page ({name})", command=self.d.command)

    def click(self, x, y):
        self.xserver.xdotool("mousemove", str(x), str(y), "click", "1")
        # Off the buttons again, so that none is drawn in its hover colour.
        self.xserver.xdotool("mousemove", str(self.area.x + 5), str(self.area.y + 5))

    def click_box(self, box):
        self.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)


def agent_owner(d, bus):
    """The daemon's connection on the system bus that exports the agent."""
    names = re.findall(r"'(:[0-9.]+)'", bus.ok("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.ListNames"))
    for name in names:
        status, out = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if status != 0 or f"({d.command.proc.pid}," not in out.replace("uint32 ", ""):
            continue
        status, out = bus.call(name, AGENT, "org.freedesktop.DBus.Introspectable.Introspect")
        if status == 0 and "org.bluez.Agent1" in out:
            return name
    return None


def agent(bus, owner, method, *args, background=False):
    """BlueZ calls the daemon's agent: (status, output), or the call still running."""
    call = AgentCall(bus.env["DBUS_SYSTEM_BUS_ADDRESS"], owner, method, args)
    return call if background else call.wait()


def start_daemon(daemon, make_phone, home, system_bus, limit_ms=None):  # noqa: F811
    """The daemon, in Russian, with the phone connected."""
    phone = make_phone()
    env = {**cache_env(home), "DBUS_SYSTEM_BUS_ADDRESS": system_bus}
    if limit_ms:
        env["TQ_TEST_BLUETOOTH_LIMIT_MS"] = str(limit_ms)
    d = daemon(devices=[phone.adb_serial()], full_mode=True, env=env, extra='[ui]\nlanguage = "ru"\n')
    until(lambda: "Pixel 7: connected\n" in d.command.lines, "the phone connected", timeout=60, command=d.command)
    return d, phone


def open_calls_page(d, xserver, artefacts, title, language):
    """The settings window opened on its calls page."""
    # The page lists the phones reachable when the window is built.
    assert d.again("daemon").returncode == 0
    w = Window(d, xserver, title)
    w.wait()
    page = Page(d, xserver, w, artefacts, language)
    # The phones page comes first, with violet controls of its own: the calls page shows once they have gone.
    phones_page = until(lambda: page.buttons("phones-page"), "the phones page", command=d.command)
    w.click(*sidebar_row(CALLS_PAGE))
    until(lambda: page.buttons("calls-page") != phones_page, "the calls page", command=d.command)
    return page


def bluetooth_commands(phone):
    return [line for line in phone.journal.shell_lines() if line in (ENABLE, SETTINGS)]


def opened(mock, attempts):
    """The adapter switched on and the agent registered for the `attempts`-th time."""
    return (mock.calls().count(f'RequestDefaultAgent "{AGENT}"') == attempts
            and mock.adapter_sets()[-4:] == SWITCH_ON)


def trusted(mock, path):
    return mock.prop(path, "org.bluez.Device1", "Trusted") == "(<true>,)"


def ended(d, mock, attempts, running=True):
    """The `attempts`-th attempt ended: the agent unregistered and gone, the adapter as it was."""
    command = d.command if running else None
    until(lambda: mock.calls().count(f'UnregisterAgent "{AGENT}"') == attempts,
          lambda: f"attempt {attempts} ended; calls {mock.calls()}", command=command)
    until(lambda: restored(mock), lambda: f"the adapter restored; sets {mock.adapter_sets()}", command=command)
    if running:
        assert not agent_owner(d, Bus(mock.env["DBUS_SYSTEM_BUS_ADDRESS"]))


def connect_and_wait(d, phone, mock, page, connect, attempts):
    page.click_box(connect)
    until(lambda: opened(mock, attempts), lambda: f"attempt {attempts} open; calls {mock.calls()}",
          command=d.command)
    until(lambda: len(bluetooth_commands(phone)) == 2 * attempts, "the phone's Bluetooth settings opened",
          command=d.command)
    assert bluetooth_commands(phone)[-2:] == [ENABLE, SETTINGS]
    until(lambda: page.text_in(MUTED, "instructions", below=connect[3] + 4), "the instructions under the phone",
          command=d.command)
    bus = Bus(mock.env["DBUS_SYSTEM_BUS_ADDRESS"])
    return bus, until(lambda: agent_owner(d, bus), "the daemon's agent on the system bus", command=d.command)


def question_answered(d, page, bus, owner, device, number, answer):
    """BlueZ asks for a numeric comparison; the user clicks `answer`. The held call's (status, output)."""
    asked = agent(bus, owner, "RequestConfirmation", device, number, background=True)
    connect, accept = page.wait_buttons(2, f"question-{number}")
    assert asked.poll() is None
    # "Reject" sits right of "Accept".
    page.click_box(accept) if answer == "accept" else page.click(accept[2] + 40, (accept[1] + accept[3]) // 2)
    result = asked.wait()
    page.wait_buttons(1, f"question-{number}-{answer}ed")
    return result


def test_the_phone_pairs_after_accept_while_a_rejected_or_foreign_device_is_never_trusted(
        daemon, make_phone, xserver, home, artefacts, system_bus, adapter):  # noqa: F811
    d, phone = start_daemon(daemon, make_phone, home, system_bus)
    page = open_calls_page(d, xserver, artefacts, SETTINGS_TITLE, "ru")
    [connect] = page.wait_buttons(1, "phone-listed")

    bus, owner = connect_and_wait(d, phone, adapter, page, connect, 1)
    assert adapter.prop(ADAPTER, "org.bluez.Adapter1", "Discoverable") == "(<true>,)"
    assert adapter.prop(ADAPTER, "org.bluez.Adapter1", "DiscoverableTimeout") == "(<uint32 180>,)"
    assert question_answered(d, page, bus, owner, PHONE_PATH, 4321, "accept") == (0, "()")
    assert agent(bus, owner, "AuthorizeService", PHONE_PATH, UUID) == (0, "()")
    # Another device pairing meanwhile is ignored; the confirmed one ends the attempt.
    adapter.mock("PairDevice", "hci0", OTHER, 5898764)
    until(lambda: d.log_has("bluetooth: paired device ignored"), "the foreign pairing ignored", command=d.command)
    adapter.mock("PairDevice", "hci0", PHONE, 5898764)
    until(lambda: page.text_in(GREEN, "success"), "the success text in green", command=d.command)
    assert d.log_has('bluetooth: paired name="Pixel 7"')
    assert trusted(adapter, PHONE_PATH) and not trusted(adapter, OTHER_PATH)
    ended(d, adapter, 1)

    # The next attempt: the user rejects a stranger, whose pairing then changes nothing.
    adapter.mock("AddDevice", "hci0", THIRD, "Stranger 2")
    third_path = ADAPTER + "/dev_" + THIRD.replace(":", "_")
    bus, owner = connect_and_wait(d, phone, adapter, page, connect, 2)
    assert not page.text_in(GREEN, "success-replaced")
    assert rejected(question_answered(d, page, bus, owner, third_path, 777777, "reject"))
    assert rejected(agent(bus, owner, "AuthorizeService", third_path, UUID))
    adapter.mock("PairDevice", "hci0", THIRD, 5898764)
    until(lambda: sum("paired device ignored" in line for line in d.command.lines) == 2,
          "the rejected device's pairing ignored", command=d.command)
    assert not trusted(adapter, third_path)

    # English from now on; closing the window ends the pending attempt.
    page.window.show_page(GENERAL_PAGE)
    page.window.click(*LANGUAGE_ENGLISH)
    until(lambda: page.window.settings()["ui"]["language"] == "en", "English chosen", command=d.command)
    xserver.close(page.window.id)
    ended(d, adapter, 2)

    page = open_calls_page(d, xserver, artefacts, ENGLISH_TITLE, "en")
    [connect] = page.wait_buttons(1, "phone-listed")
    adapter.mock("AddDevice", "hci0", "AA:BB:CC:DD:EE:03", "Pixel 8")
    bus, owner = connect_and_wait(d, phone, adapter, page, connect, 3)
    fourth_path = ADAPTER + "/dev_AA_BB_CC_DD_EE_03"
    assert question_answered(d, page, bus, owner, fourth_path, 4321, "accept") == (0, "()")
    adapter.mock("PairDevice", "hci0", "AA:BB:CC:DD:EE:03", 5898764)
    until(lambda: page.text_in(GREEN, "success"), "the success text in green", command=d.command)
    ended(d, adapter, 3)

    # No adapter: the start's error in red, the phone not asked.
    adapter.mock("RemoveAdapterWithDevices", "hci0")
    page.click_box(connect)
    until(lambda: page.text_in(RED, "no-adapter"), "the no-adapter text in red", command=d.command)
    assert len(bluetooth_commands(phone)) == 6

    # The adapter back, an attempt open: the daemon's stop ends it too.
    adapter.mock("AddAdapter", "hci0", "tarn-pc")
    adapter.set_prop(ADAPTER, "org.bluez.Adapter1", "Pairable", "<false>")
    connect_and_wait(d, phone, adapter, page, connect, 4)
    status, stderr = d.stop()
    assert status == 0, stderr
    ended(d, adapter, 4, running=False)


def failures_show_in_red(d, phone, mock, page, connect, before=None):
    """No adapter, then no BlueZ at all: each start's error in red, and the phone not asked."""
    asked = len(bluetooth_commands(phone))
    mock.mock("RemoveAdapterWithDevices", "hci0")
    page.click_box(connect)
    no_adapter = until(lambda: (lambda box: box and box != before)(page.text_in(RED, "no-adapter")),
                       "the no-adapter text in red", command=d.command)
    assert not page.text_in(MUTED, "no-adapter-alone", below=connect[3] + 4)
    mock.stop()
    page.click_box(connect)
    until(lambda: (lambda box: box and box != no_adapter)(page.text_in(RED, "no-bluez")),
          "the no-BlueZ text in red", command=d.command)
    assert len(bluetooth_commands(phone)) == asked


def test_a_timed_out_attempt_shows_its_text_and_the_next_one_starts_cleanly(
        daemon, make_phone, xserver, home, artefacts, system_bus, adapter):  # noqa: F811
    d, phone = start_daemon(daemon, make_phone, home, system_bus, limit_ms=1500)
    page = open_calls_page(d, xserver, artefacts, SETTINGS_TITLE, "ru")
    [connect] = page.wait_buttons(1, "phone-listed")
    for attempt in (1, 2):
        page.click_box(connect)
        until(lambda: len(bluetooth_commands(phone)) == 2 * attempt, f"attempt {attempt} opened", command=d.command)
        assert adapter.calls().count(f'RegisterAgent "{AGENT}" "DisplayYesNo"') == attempt
        ended(d, adapter, attempt)
        timed_out = until(lambda: page.text_in(RED, f"timed-out-{attempt}"), "the time-out text in red",
                          command=d.command)
        assert adapter.adapter_sets()[-6:-2] == SWITCH_ON
    failures_show_in_red(d, phone, adapter, page, connect, before=timed_out)
    status, stderr = d.stop()
    assert status == 0, stderr
