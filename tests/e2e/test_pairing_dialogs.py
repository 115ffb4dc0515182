"""The settings window's two add-phone dialogs under Xvfb, over a plain parent window, against the
daemon itself (testing/tools/settings_dialog): the link dialog with the daemon's link server and the
test companion client as the phone, the wireless-debugging dialog with the daemon's pairing tasks, the
scripted adb host peer or Debian's adb server, and avahi in the test's own network. Every state is
kept as a screenshot, in Russian and in English."""
import re
import subprocess
import time
import urllib.parse

import pytest

from testing.fixtures.processes import Background, wait_until, with_changes
from test_devices_mdns import mdns_net  # noqa: F401
from test_mirror_window import artefacts, xserver  # noqa: F401

ALPHABET = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ23456789"
PAIRED = "Successfully paired to 192.0.2.2:41000 [guid=adb-R5CTX9ABC-Zk9xQw]"

TEXTS = {
    "ru": {
        "waiting": "Ждём телефон… Код действует 5 минут.",
        "linked": "Подключён телефон «{}». Уведомления и буфер обмена уже работают.",
        "expired": "Код устарел.",
        "new code": "Новый код",
        "no link": "Связь с телефонами без ADB сейчас не работает: порт занят или закрыт. Проверьте в «Диагностика». "
                   "Пока можно подключить телефон в полном режиме (ниже).",
        "full mode": "Полный режим (экран, управление, звук)…",
        "adb waiting": "Ждём телефон… (до 2 минут)",
        "by code": "По коду",
        "connect": "Подключить",
        "bad code": "Код — 6 цифр, как на экране телефона.",
        "searching": "Ищем телефон в сети…",
        "connecting": "Подключаемся…",
        "adb paired": "Сопряжено ({}). Телефон подключится через несколько секунд и появится в списке.",
        "failed": "Не получилось: {}",
    },
    "en": {
        "waiting": "Waiting for the phone… The code is valid for 5 minutes.",
        "linked": "Phone «{}» connected. Notifications and the clipboard already work.",
        "expired": "The code has expired.",
        "new code": "New code",
        "no link": "The link to phones without ADB isn't working now: the port is busy or closed. Check «Diagnostics». "
                   "Meanwhile you can connect the phone in full mode (below).",
        "full mode": "Full mode (screen, control, sound)…",
        "adb waiting": "Waiting for the phone… (up to 2 minutes)",
        "by code": "By code",
        "connect": "Connect",
        "bad code": "The code is 6 digits, as on the phone's screen.",
        "searching": "Looking for the phone on the network…",
        "connecting": "Connecting…",
        "adb paired": "Paired ({}). The phone connects in a few seconds and shows up in the list.",
        "failed": "Didn't work: {}",
    },
}

LANGUAGES = pytest.mark.parametrize("lang", ["ru", "en"])


class Shown:
    """One dump of the newest dialog: its labels (classes, text), buttons (sensitive, text), spinner."""

    def __init__(self, lines):
        self.labels, self.buttons, self.pictures, self.entries = [], [], [], []
        self.spinner = None
        for line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "@label":
                classes, _, text = rest.partition(" ")
                self.labels.append((set(classes.split(",")), text))
            elif kind == "@button":
                sensitive, _, rest = rest.partition(" ")
                _, _, text = rest.partition(" ")
                self.buttons.append((sensitive == "sensitive", text))
            elif kind == "@spinner":
                self.spinner = rest
            elif kind == "@picture":
                self.pictures.append(tuple(int(n) for n in rest.split("x")))
            elif kind == "@entry":
                self.entries.append(rest)

    def label(self, css_class):
        found = [text for classes, text in self.labels if css_class in classes]
        assert len(found) == 1, f"one label of class {css_class} expected: {self.labels}"
        return found[0]

    def has(self, css_class, text):
        return (css_class, text) in [(c, t) for classes, t in self.labels for c in classes]

    def button(self, text):
        found = [sensitive for sensitive, t in self.buttons if t == text]
        return found[0] if found else None


class DialogTool:
    def __init__(self, path, env, cwd, xserver, shot, flags):
        self.bg = Background([str(path), *flags], env, cwd, stdin=subprocess.PIPE)
        self.xserver = xserver
        self.shot = shot
        self.seen = 0
        self.port = int(dict(p.split("=") for p in self._next("@ready").split()[1:]).get("link_port", 0))

    def _next(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i in range(self.seen, len(self.bg.lines)):
                if self.bg.lines[i].startswith(prefix):
                    self.seen = i + 1
                    return self.bg.lines[i].rstrip("\n")
            if time.monotonic() > deadline or not self.bg.running():
                raise AssertionError(f"no {prefix}: {''.join(self.bg.lines)} {self.bg.stderr[-3000:]}")
            time.sleep(0.02)

    def lines_with(self, prefix):
        return [line for line in self.bg.lines if line.startswith(prefix)]

    def send(self, command):
        self.bg.proc.stdin.write(command + "\n")
        self.bg.proc.stdin.flush()
        word = command.split()[0]
        self._next(f"@ok {word}")

    def dump(self):
        start = self.seen
        self.send("dump")
        lines = [line.rstrip("\n") for line in self.bg.lines[start:self.seen - 1]]
        return Shown(lines)

    def until(self, check, what, timeout=30):
        """The first dump for which `check` holds."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.dump()
            if check(shown):
                return shown
            if time.monotonic() > deadline:
                raise AssertionError(f"never {what}: {shown.labels} {shown.buttons}")
            time.sleep(0.1)

    def screenshot(self, name):
        """The screen once the dialog has drawn itself again."""
        self.send("frame")
        self._next("@painted")
        path = self.shot(name)
        subprocess.run(["import", "-window", "root", str(path)], env=self.xserver.env, check=True, timeout=30)
        return path

    def quit(self):
        self.bg.proc.stdin.write("quit\n")
        self.bg.proc.stdin.flush()
        status, stderr = self.bg.finish()
        assert status == 0 and "Sanitizer" not in stderr, stderr[stderr.find("ERROR: AddressSanitizer"):][:6000]


def qr_text(path):
    result = subprocess.run(["zbarimg", "-q", "--raw", str(path)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"no QR code in {path}: {result.stderr}"
    return result.stdout.strip()


@pytest.fixture
def dialogs(build_dir, home, xserver, artefacts, request):  # noqa: F811
    """Starts the tool with the test's home in language `lang`; each must end cleanly on "quit"."""
    tool = build_dir / "testing" / "tools" / "settings_dialog"
    assert tool.exists(), f"{tool} is not built"
    started = []

    def start(lang, *flags, env=None):
        folder = home.config_dir / "tarnquill"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "config.toml").write_text(f'[ui]\nlanguage = "{lang}"\n')
        full = with_changes(home.env, {**xserver.env, "LC_CTYPE": "C.UTF-8", "NO_COLOR": "1", **(env or {})})
        # A test run in both languages has the language in its name already.
        prefix = "" if request.node.name.endswith(f"[{lang}]") else f"{lang}-"
        started.append(DialogTool(tool, full, home.path, xserver, lambda name: artefacts(prefix + name), flags))
        return started[-1]

    try:
        yield start
        for tool_run in started:
            if tool_run.bg.running():
                tool_run.quit()
    finally:
        for tool_run in started:
            tool_run.bg.kill()


class Companion:
    """The test companion client pairing by the link dialog's QR code."""

    def __init__(self, build_dir, env, folder):
        self.path = str(build_dir / "testing" / "tools" / "companion_client")
        self.env = env
        self.folder = folder

    def pair(self, port, fingerprint, code, name, source="127.0.0.1"):
        """`source`: the loopback address the companion connects from, to play several hosts."""
        result = subprocess.run(
            [self.path, "pair", "--code", code, "--id", name.lower(), "--name", name, "--state",
             str(self.folder / f"{name}.json"), "--host", "127.0.0.1", "--port", str(port), "--fp", fingerprint,
             "--timeout", "10", "--source", source], env=self.env, capture_output=True, text=True, timeout=60)
        return result


@pytest.fixture
def companion(build_dir, home, tmp_path):
    return Companion(build_dir, home.env, tmp_path)


def offer(tool, name):
    """The link dialog's QR code read from the screen: the pairing URL's fields, and the shown code."""
    url = qr_text(tool.screenshot(name))
    assert "/pair#" in url, url
    fields = dict(urllib.parse.parse_qsl(url.split("#", 1)[1]))
    return fields, tool.dump().label("code")


@LANGUAGES
def test_the_link_dialogs_qr_code_pairs_the_companion_and_the_dialog_names_the_phone(dialogs, companion, lang):
    text = TEXTS[lang]
    tool = dialogs(lang)
    tool.send("link")
    fields, shown_code = offer(tool, "link-waiting")
    # The code under the picture is the one in the URL, in two groups of three.
    assert re.fullmatch(r"\d{6}", fields["c"]) and shown_code == fields["c"][:3] + " " + fields["c"][3:]
    shown = tool.dump()
    assert shown.has("muted", text["waiting"]) and shown.spinner == "spinning"
    # The QR code is drawn at 5 pixels per module with a quiet zone of 4 modules.
    (side, _), = shown.pictures
    assert side % 5 == 0 and (side // 5 - 8 - 21) % 4 == 0

    r = companion.pair(tool.port, fields["fp"], fields["c"], "Pixel 7")
    assert r.returncode == 0, r
    shown = tool.until(lambda s: s.has("success", text["linked"].format("Pixel 7")), "the success text")
    assert shown.spinner == "stopped"
    assert len(tool.lines_with("@refresh")) == 1
    tool.screenshot("link-paired")


@LANGUAGES
def test_an_expired_link_code_offers_a_new_one_that_replaces_it(dialogs, lang):
    text = TEXTS[lang]
    tool = dialogs(lang, "--code-lifetime-ms", "300")
    tool.send("link")
    first = tool.dump().label("code")
    shown = tool.until(lambda s: s.button(text["new code"]) is not None, "the new code button")
    assert shown.has("muted", text["expired"]) and shown.spinner == "stopped"
    tool.screenshot("link-expired")

    # The new offer replaces the old one whole; it expires in turn with one button again.
    tool.send(f"click {text['new code']}")
    shown = tool.until(lambda s: s.label("code") != first and s.button(text["new code"]) is not None,
                       "the new code expired")
    assert [t for _, t in shown.buttons].count(text["new code"]) == 1
    assert len(shown.pictures) == 1


def test_a_link_window_closed_by_wrong_codes_shows_as_expired_and_a_new_code_pairs(dialogs, companion):
    text = TEXTS["ru"]
    tool = dialogs("ru")
    tool.send("link")
    fields, _ = offer(tool, "link-before-wrong-codes")
    code = fields["c"]
    # Five from one host lock only that host out; twenty from four hosts close the window.
    for host in range(4):
        for attempt in range(5):
            wrong = f"{(int(code) + 1 + attempt) % 1_000_000:06d}"
            r = companion.pair(tool.port, fields["fp"], wrong, "Thief", source=f"127.0.0.{2 + host}")
            assert r.returncode == 1 and "pair-refused" in r.stdout, r
    shown = tool.until(lambda s: s.button(text["new code"]) is not None, "the new code button")
    assert shown.has("muted", text["expired"]) and shown.spinner == "stopped"
    tool.screenshot("link-closed-by-wrong-codes")

    tool.send(f"click {text['new code']}")
    fresh, _ = offer(tool, "link-after-wrong-codes")
    r = companion.pair(tool.port, fresh["fp"], fresh["c"], "Pixel 7")
    assert r.returncode == 0, r
    tool.until(lambda s: s.has("success", text["linked"].format("Pixel 7")), "the success text")


def test_closing_the_link_dialog_closes_the_daemons_pairing_window(dialogs, companion):
    tool = dialogs("ru")
    tool.send("link")
    fields, _ = offer(tool, "link-before-close")
    tool.send("close")
    r = companion.pair(tool.port, fields["fp"], fields["c"], "Pixel 7")
    assert r.returncode == 1 and "pair-refused" in r.stdout, r
    assert tool.lines_with("@refresh") == []


@LANGUAGES
def test_without_a_link_server_the_dialog_says_why_and_full_mode_leads_on(dialogs, lang):
    text = TEXTS[lang]
    tool = dialogs(lang, "--no-link")
    tool.send("link")
    shown = tool.dump()
    assert shown.label("error") == text["no link"]
    assert shown.pictures == [] and shown.spinner == "stopped"
    tool.screenshot("link-unavailable")
    tool.send(f"click {text['full mode']}")
    shown = tool.dump()
    assert shown.button(text["by code"]) is not None and len(shown.pictures) == 1


@LANGUAGES
def test_the_wireless_debugging_qr_code_names_a_fresh_pairing_service(dialogs, mdns_net, lang):  # noqa: F811
    text = TEXTS[lang]
    tool = dialogs(lang, env={"DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a})
    tool.send("adb")
    payload = qr_text(tool.screenshot("adb-waiting"))
    assert re.fullmatch(f"WIFI:T:ADB;S:tarnquill-[{ALPHABET}]{{8}};P:[{ALPHABET}]{{12}};;", payload), payload
    shown = tool.dump()
    assert shown.has("muted", text["adb waiting"]) and shown.spinner == "spinning"
    (side, _), = shown.pictures
    assert side % 6 == 0
    # Each dialog makes its own credentials.
    tool.send("close")
    tool.send("adb")
    assert qr_text(tool.screenshot("adb-second")) != payload


@LANGUAGES
def test_a_qr_pairing_that_cannot_start_shows_the_daemons_error(dialogs, lang):
    text = TEXTS[lang]
    tool = dialogs(lang, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/tq-no-bus"})
    tool.send("adb")
    shown = tool.until(lambda s: any("error" in c for c, _ in s.labels), "the error")
    assert shown.label("error") == text["failed"].format("mDNS: avahi-daemon is not running")
    assert shown.spinner is None
    tool.screenshot("adb-failed")


@LANGUAGES
def test_pairing_by_code_with_the_scripted_adb_server(dialogs, scripted_adb, mdns_net, home, lang):  # noqa: F811
    text = TEXTS[lang]
    scripted_adb.reply("host:pair:123456:192.0.2.2:41000", "OKAY", PAIRED)
    scripted_adb.reply("host:pair:654321:192.0.2.2:41000", "FAIL", "Wrong password or connection was dropped.")
    tool = dialogs(lang, "--adb", f"127.0.0.1:{scripted_adb.port}", env={"DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a})
    tool.send("adb")
    tool.send(f"click {text['by code']}")
    tool.send("entry 0 12a45")
    tool.send(f"click {text['connect']}")
    shown = tool.dump()
    assert shown.label("error") == text["bad code"] and shown.button(text["connect"])
    tool.screenshot("adb-bad-code")
    assert not [r for r in scripted_adb.journal.records("host_request") if r["request"].startswith("host:pair:")]

    tool.send("entry 0 123456")
    tool.send("entry 1  192.0.2.2:41000 ")
    tool.send("enter 0")
    shown = tool.until(lambda s: s.has("success", text["adb paired"].format("R5CTX9ABC")), "the success text")
    assert shown.spinner is None and shown.button(text["connect"])
    tool.screenshot("adb-paired")
    wait_until(lambda: len(tool.lines_with("@done")) == 1, "the completion")
    # The daemon writes its settings a moment after the change.
    wait_until(lambda: "[devices.R5CTX9ABC]" in (home.config_dir / "tarnquill" / "config.toml").read_text(),
               "the phone in the settings file")

    # After a success a later attempt still starts, but its result, here a refusal, is not shown.
    tool.send("entry 0 654321")
    tool.send(f"click {text['connect']}")
    scripted_adb.journal.wait_for("host_request", request="host:pair:654321:192.0.2.2:41000")
    shown = tool.until(lambda s: s.button(text["connect"]), "the button sensitive again")
    assert shown.has("muted", text["connecting"]) and not any("error" in c for c, _ in shown.labels)
    assert len(tool.lines_with("@done")) == 1


@LANGUAGES
def test_a_code_debians_adb_refuses_shows_its_answer_and_the_user_may_try_again(dialogs, adb_server, mdns_net,
                                                                                 lang):  # noqa: F811
    text = TEXTS[lang]
    tool = dialogs(lang, "--adb", f"127.0.0.1:{adb_server.port}", env={"DBUS_SYSTEM_BUS_ADDRESS": mdns_net.bus_a})
    tool.send("adb")
    tool.send(f"click {text['by code']}")
    tool.send("entry 0 123456")
    tool.send("entry 1 192.0.2.2:41000")
    tool.send(f"click {text['connect']}")
    shown = tool.until(lambda s: any("error" in c for c, _ in s.labels), "the refusal")
    assert shown.label("error").startswith(text["failed"].format("adb: ")), shown.labels
    assert shown.spinner is None and shown.button(text["connect"])
    tool.screenshot("adb-refused")

    # An address of blanks counts as none: the phone is looked for on the network.
    tool.send("entry 1    ")
    tool.send(f"click {text['connect']}")
    shown = tool.dump()
    assert shown.has("muted", text["searching"]) and shown.spinner == "spinning"
    assert shown.button(text["connect"]) is False
    tool.screenshot("adb-searching")
    assert tool.lines_with("@done") == []
