"""The tray's webcam item through the daemon, with the emulator phone's real H.264 camera and its
microphone on a private PulseAudio. No v4l2loopback here: the test build's seam scans a fake sysfs
tree and writes the frames to an appsink of the loopback sink's caps. The virtual microphone is the
sound server's own, and a second phone's webcam takes its own device and names or none."""
import os
import subprocess

import pytest

from test_daemon import daemon, notifications, xserver  # noqa: F401
from test_mirror_window import until
from test_tray import Host, host, sound, whole_tone  # noqa: F401

WEBCAM = "    Веб-камера"


class Sysfs:
    """A class directory of video4linux entries linked into "devices/virtual", as a loopback module makes."""

    def __init__(self, tmp_path):
        self.root = tmp_path / "sys"
        self.class_dir = self.root / "class" / "video4linux"
        self.class_dir.mkdir(parents=True)

    def add(self, entry, name):
        device = self.root / "devices" / "virtual" / "video4linux" / entry
        device.mkdir(parents=True)
        (device / "name").write_text(name + "\n")
        (self.class_dir / entry).symlink_to(os.path.relpath(device, self.class_dir))

    def env(self):
        return {"TQ_TEST_VIDEO4LINUX": str(self.class_dir), "TQ_TEST_WEBCAM_SINK": "1"}


@pytest.fixture
def sysfs(tmp_path):
    return Sysfs(tmp_path)


def phone_items(host, model):
    """The items of one phone's section of the menu, by label: (id, toggle state); empty while it is not shown."""
    items = host.layout()[1]
    start = next((n for n, (_, p) in enumerate(items) if p.get("label", "").startswith(f"{model} — ")), None)
    section = {}
    if start is None:
        return section
    for item_id, props in items[start + 1:]:
        label = props.get("label", "")
        if not label.startswith("    "):
            break
        section[label] = (item_id, props.get("toggle-state"))
    return section


def webcam_state(host, model):
    return phone_items(host, model).get(WEBCAM, (None, None))[1]


def click_webcam(host, model):
    host.click(phone_items(host, model)[WEBCAM][0])


def sources(sound):
    listing = subprocess.run(["pactl", "list", "short", "sources"], env={**os.environ, **sound.env},
                             capture_output=True, text=True, check=True).stdout
    return {line.split("\t")[1] for line in listing.splitlines() if "\t" in line}


def record_source(sound, source, seconds=2):
    rec = subprocess.Popen(["parec", "-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=2"],
                           env={**os.environ, **sound.env}, stdout=subprocess.PIPE)
    try:
        rec.wait(seconds)
    except subprocess.TimeoutExpired:
        rec.terminate()
    data, _ = rec.communicate(timeout=10)
    return data


def mic_tone(sound, what):
    """Waits for 2 s of the phone's 1 kHz tone, whole, from the virtual microphone."""
    whole_tone(lambda: record_source(sound, "tarnquill_mic"), what)


def test_the_webcam_item_runs_the_phone_camera_with_its_microphone_and_stops_both(daemon, host, make_phone, sound,  # noqa: F811
                                                                                   sysfs):
    sysfs.add("video2", "Integrated Camera")
    sysfs.add("video10", "TarnQuill Camera")
    phone = make_phone()
    d = daemon(devices=[phone.adb_serial()], full_mode=True, env={**sound.env, **sysfs.env()})
    until(lambda: webcam_state(host, "Pixel 7") == 0, "the phone's webcam item", timeout=60, command=d.command)

    click_webcam(host, "Pixel 7")
    until(lambda: webcam_state(host, "Pixel 7") == 1, "the webcam item checked", command=d.command)
    assert d.log_has(f'webcam on serial="{phone.adb_serial()}" device="/dev/video10"'), d.command.lines[-10:]
    # The settings' defaults: the front camera, 16:9 at 720 lines and 30 frames a second.
    request = phone.journal.wait_for("stream_request", socket="tarnquill-camera", timeout=20)[-1]
    assert (request["front"], request["max_size"], request["max_fps"], request["aspect_4_3"]) == (1, 1280, 30, 0)
    until(lambda: d.log_has("webcam: first camera frame"), "the first camera frame", command=d.command)

    # The phone's microphone is a source of the sound server, and its tone comes through it.
    until(lambda: "tarnquill_mic" in sources(sound), "the virtual microphone", command=d.command)
    mic_tone(sound, "the phone's microphone tone")

    click_webcam(host, "Pixel 7")
    until(lambda: webcam_state(host, "Pixel 7") == 0, "the webcam item unchecked", command=d.command)
    assert not {"tarnquill_mic", "tarnquill_mic_sink.monitor"} & sources(sound)
    phone.journal.wait_for("video", socket="tarnquill-camera", event="stop", timeout=20)
    warnings = [line for line in d.command.lines if "WARN" in line and "webcam" in line]
    assert warnings == [], warnings

    status, stderr = d.stop()
    assert status == 0, stderr


def test_a_second_phone_takes_a_free_device_or_is_told_who_holds_it(daemon, host, make_phone, sound, sysfs,  # noqa: F811
                                                                    notifications):  # noqa: F811
    sysfs.add("video10", "TarnQuill Camera")
    first, second = make_phone(), make_phone(model="Pixel 8")
    d = daemon(devices=[first.adb_serial(), second.adb_serial()], full_mode=True, env={**sound.env, **sysfs.env()})
    until(lambda: webcam_state(host, "Pixel 7") == 0 and webcam_state(host, "Pixel 8") == 0, "both webcam items",
          timeout=60, command=d.command)
    click_webcam(host, "Pixel 7")
    until(lambda: "tarnquill_mic" in sources(sound), "the first phone's microphone", command=d.command)

    # The only device is the first phone's: the second starts nothing and names the holder.
    click_webcam(host, "Pixel 8")
    until(lambda: notifications.exists() and "Виртуальная камера занята телефоном «Pixel 7»" in notifications.read_text(),
          "the busy notice", command=d.command)
    assert (webcam_state(host, "Pixel 7"), webcam_state(host, "Pixel 8")) == (1, 0)
    assert len(second.journal.records("stream_request", socket="tarnquill-camera")) == 0

    # A second device: the second phone takes it with names of its own; the first runs on.
    sysfs.add("video11", "Dummy video device")
    click_webcam(host, "Pixel 8")
    until(lambda: webcam_state(host, "Pixel 8") == 1, "the second webcam item checked", command=d.command)
    assert d.log_has(f'webcam on serial="{second.adb_serial()}" device="/dev/video11"')
    until(lambda: {"tarnquill_mic", "tarnquill_mic_2"} <= sources(sound), "both microphones", command=d.command)
    second.journal.wait_for("stream_request", socket="tarnquill-camera", timeout=20)

    click_webcam(host, "Pixel 8")
    until(lambda: webcam_state(host, "Pixel 8") == 0, "the second webcam item unchecked", command=d.command)
    current = sources(sound)
    assert "tarnquill_mic" in current and "tarnquill_mic_2" not in current, current
    assert webcam_state(host, "Pixel 7") == 1
    assert not first.journal.records("video", socket="tarnquill-camera", event="stop")
    mic_tone(sound, "the first phone's microphone")

    status, stderr = d.stop()
    assert status == 0, stderr
