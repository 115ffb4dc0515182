"""The settings window's calls page, shown alone by calls_page_tool under Xvfb over a stand-in of the
daemon, with python3-dbusmock's BlueZ on a private system bus. Buttons are clicked with xdotool; the
mock calls the agent as bluetoothd would; screenshots of each state are kept as artefacts."""
import re
import subprocess

import pytest

from test_bluetooth import PHONE, PHONE_PATH, Bluez, Tool, adapter, bluez, system_bus  # noqa: F401
from test_mirror_window import Screenshot, artefacts, until, xserver  # noqa: F401

TITLE = "TarnQuill calls page"
CONNECT = "Подключить по Bluetooth"
TEXTS = {
    "ru": {
        "connect": "Подключить по Bluetooth",
        "instructions": "На телефоне открылись настройки Bluetooth: выберите «tarn-pc» в списке доступных устройств "
                        "и подтвердите одинаковый код. Компьютер виден 3 мин.",
        "question": "«Pixel 7» хочет подключиться. На телефоне тот же код 004321?",
        "accept": "Принять",
        "done": "Готово: «Pixel 7» подключён. На телефоне в настройках этого устройства должны быть включены "
                "«Звонки» (и «Мультимедиа», если звук тоже нужен здесь). [success]",
    },
    "en": {
        "connect": "Connect over Bluetooth",
        "instructions": "The phone's Bluetooth settings are open: pick «tarn-pc» among the available devices and "
                        "confirm the same code. The computer stays visible for 3 min.",
        "question": "«Pixel 7» wants to connect. Does the phone show the same code 004321?",
        "accept": "Accept",
        "done": "Done: «Pixel 7» is connected. On the phone, «Calls» must be on in this device's settings (and "
                "«Media» if you want the sound here too). [success]",
    },
}


class Page(Tool):
    def __init__(self, build_dir, bus_address, xserver, *phones, lang=None):
        super().__init__(build_dir, bus_address, *phones, lang=lang, program="calls_page_tool",
                         env={**xserver.env, "LC_CTYPE": "C.UTF-8"})
        self.xserver = xserver

    def pages(self):
        return [e[len("page "):] for e in self.events() if e.startswith("page ")]

    def shows(self, text):
        """Waits until the page shows a label with this text (class marks included)."""
        until(lambda: any(text in p.split(" | ") for p in self.pages()[-1:]),
              lambda: f"{text!r} on the page; last {self.pages()[-1:]}", command=self.cmd)

    def where(self, label):
        """The button's centre in the window, once it is on screen."""
        before = len(self.events())
        self.send("where " + label)
        until(lambda: any(e.startswith("at ") for e in self.events()[before:]), "the button's place", command=self.cmd)
        at = next(e for e in self.events()[before:] if e.startswith("at "))
        return None if at == "at none" else tuple(map(int, at.split()[1:]))

    def click(self, label):
        x, y = until(lambda: self.where(label), f"the button {label!r} on screen", command=self.cmd)
        window = until(lambda: self.xserver.visible_windows(TITLE), "the page's window")[0]
        geometry = self.xserver.geometry(window)
        self.xserver.xdotool("mousemove", str(geometry.x + x), str(geometry.y + y), "click", "1")

    def asked_phone(self, count=1):
        until(lambda: len([e for e in self.events() if e.startswith("open_phone_bluetooth ")]) >= count,
              "the phone asked to open its Bluetooth settings", command=self.cmd)
        return [e.split(" ", 1)[1] for e in self.events() if e.startswith("open_phone_bluetooth ")]


@pytest.fixture
def page(build_dir, system_bus, xserver):
    started = []

    def make(*phones, lang=None):
        started.append(Page(build_dir, system_bus, xserver, *phones, lang=lang))
        return started[-1]

    yield make
    for p in started:
        p.kill()


def test_without_reachable_phones_the_page_says_so(page, xserver, artefacts):
    p = page()
    p.shows("Нет подключённых телефонов: подключите телефон, чтобы настроить звонки.")
    assert CONNECT not in p.pages()[-1]
    Screenshot(artefacts("no-phones"), xserver.env)
    p.quit()


@pytest.mark.parametrize("lang", ["ru", "en"])
def test_the_phone_pairs_after_the_user_accepts_the_same_code(adapter, page, xserver, artefacts, lang):
    texts = TEXTS[lang]
    p = page("R5CT1=Pixel 7", lang="en_US.UTF-8" if lang == "en" else None)
    p.shows(texts["connect"])
    p.click(texts["connect"])
    p.shows(texts["instructions"])
    assert p.asked_phone() == ["R5CT1"]
    Screenshot(artefacts("instructions"), xserver.env)

    asked = p.agent_background("RequestConfirmation", PHONE_PATH, 4321)
    p.shows(texts["question"])
    Screenshot(artefacts("question"), xserver.env)
    p.click(texts["accept"])
    assert asked.wait() == (0, "()")
    until(lambda: texts["question"] not in p.pages()[-1], "the question gone", command=p.cmd)

    adapter.mock("PairDevice", "hci0", PHONE, 5898764)
    p.shows(texts["done"])
    assert adapter.prop(PHONE_PATH, "org.bluez.Device1", "Trusted") == "(<true>,)"
    Screenshot(artefacts("success"), xserver.env)
    p.quit()


def test_the_code_is_shown_and_a_rejected_question_is_refused(adapter, page, xserver, artefacts):
    p = page("R5CT1=Pixel 7")
    p.click(CONNECT)
    p.asked_phone()
    status, out = p.agent("RequestPinCode", PHONE_PATH)
    pin = re.fullmatch(r"\('(\d{6})',\)", out).group(1)
    p.shows(f"Введите на телефоне код {pin}")
    Screenshot(artefacts("code"), xserver.env)

    asked = p.agent_background("RequestAuthorization", PHONE_PATH)
    p.shows("«Pixel 7» хочет подключиться.")
    p.click("Отклонить")
    status, out = asked.wait()
    assert status != 0 and "org.bluez.Error.Rejected" in out, out
    until(lambda: "Отклонить" not in p.pages()[-1], "the question gone", command=p.cmd)
    p.quit()


def test_a_new_click_ends_the_pending_attempt_whose_late_report_never_reaches_the_page(adapter, page):
    p = page("R5CT1=Pixel 7", "emulator-5554=Pixel 8")
    p.click(CONNECT + "#1")
    assert p.asked_phone() == ["R5CT1"]
    p.click(CONNECT + "#2")
    assert p.asked_phone(2) == ["R5CT1", "emulator-5554"]

    # The second attempt is the one open: its agent answers and its code shows.
    status, out = p.agent("RequestPinCode", PHONE_PATH)
    assert status == 0, out
    p.shows(f"Введите на телефоне код {re.fullmatch(r'[(]([^,]+),[)]', out).group(1).strip(chr(39))}")
    assert not any("отменено" in shown for shown in p.pages()), p.pages()
    assert adapter.calls().count('RegisterAgent "/space/orvel/TarnQuill/agent" "DisplayYesNo"') == 2
    p.quit()


@pytest.mark.parametrize("with_bluez", [True, False], ids=["no adapter", "no BlueZ"])
def test_a_start_that_fails_shows_its_text_in_red_and_asks_nothing_of_the_phone(system_bus, tmp_path, page, xserver,
                                                                                 artefacts, with_bluez):
    mock = Bluez(system_bus, tmp_path / "bluez.log") if with_bluez else None
    try:
        p = page("R5CT1=Pixel 7")
        p.click(CONNECT)
        if with_bluez:
            p.shows("на этом компьютере нет Bluetooth-адаптера [error]")
        else:
            until(lambda: re.search(r"BlueZ недоступен \(.*\) — служба bluetooth запущена\? \[error\]", p.pages()[-1]),
                  "the BlueZ error", command=p.cmd)
        Screenshot(artefacts("error"), xserver.env)
        assert p.asked_phone(0) == []
        p.quit()
    finally:
        if mock:
            mock.stop()
