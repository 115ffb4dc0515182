"""`kill -9` of the daemon in the middle of its work, then a restart: during a file from a link
phone, during a file to it, during settings saves from the settings window, with a full-mode
phone's forwards open. Every file completed before stays, config.toml is one whole save, and after
the restart no part file, temporary file or forward of ours is left, while the user's files that
look like ours stay."""
import hashlib
import random
import signal
import subprocess
import threading
import tomllib

from testing.fixtures.processes import Background
from test_daemon import START_LINE, TOKEN, daemon, notifications, xserver  # noqa: F401
from test_mirror_window import forwards, until
from test_settings_window import PHONE_FULL_MODE_SWITCH, SETTINGS_TITLE, Window, cache_env, sidebar_row
from test_tray import LINK_ID, LINK_NAME, PAIRED, Host, choose

# What our killed writes leave and what the user keeps that looks like it.
OUR_SETTINGS_LEFTOVERS = ["config.toml.0123456789abcdef.tmp", "link-key.der.fedcba9876543210.tmp"]
USERS_SETTINGS_FILES = ["config.toml.tmp", "config.toml.0123456789ABCDEF.tmp", "notes.0123456789abcdef.tmp"]
USERS_DOWNLOADS = [".holiday.jpg.part", "holiday.jpg.17.part", ".holiday.jpg.17a.part", ".holiday.jpg.017.part"]


def downloads_dir(home):
    """Downloads under a name of the user's choosing, as user-dirs.dirs says."""
    home.config_dir.mkdir(parents=True, exist_ok=True)
    (home.config_dir / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
    path = home.path / "Incoming"
    path.mkdir()
    return path


def plant(settings, downloads):
    for name in OUR_SETTINGS_LEFTOVERS + USERS_SETTINGS_FILES:
        (settings / name).write_text("[video\n")
    for name in USERS_DOWNLOADS:
        (downloads / name).write_text("the user's")


def assert_only_users_leftovers(settings, downloads):
    assert sorted(p.name for p in settings.iterdir() if p.name.endswith(".tmp")) == sorted(USERS_SETTINGS_FILES)
    assert sorted(p.name for p in downloads.iterdir() if p.name.endswith(".part")) == sorted(USERS_DOWNLOADS)
    assert all((downloads / name).read_text() == "the user's" for name in USERS_DOWNLOADS)


def logged(d, text):
    return any(text in line for line in d.command.lines + d.command.errors)


def kill(d):
    d.command.proc.send_signal(signal.SIGKILL)
    d.command.proc.wait(10)


def restart(d, spawn, known=0):
    d.command = spawn("daemon", env=d.env)
    d.command.wait_for_line(START_LINE.format(known))


def fingerprint(d):
    return hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()


def client(build_dir, d, *args):
    return [str(build_dir / "testing" / "tools" / "companion_client"), *args, "--id", LINK_ID, "--token", TOKEN.hex(),
            "--name", LINK_NAME, "--port", str(d.link_port), "--fp", fingerprint(d)]


def send_file(build_dir, d, path):
    r = subprocess.run(client(build_dir, d, "send-file", str(path), "--quiet"), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def random_file(path, size):
    path.write_bytes(random.Random(size).randbytes(size))
    return path


def test_killed_while_receiving_a_file_keeps_the_finished_ones_and_leaves_no_part_file(
        daemon, spawn, home, build_dir, tmp_path):  # noqa: F811
    incoming = downloads_dir(home)
    d = daemon(paired=PAIRED)
    plant(d.settings, incoming)
    first = random_file(tmp_path / "first.bin", 300_000)
    send_file(build_dir, d, first)
    large = random_file(tmp_path / "large.bin", 128 * 1024 * 1024)
    sending = Background(client(build_dir, d, "send-file", str(large), "--quiet"), home.env, home.path)
    try:
        [part] = until(lambda: [p for p in incoming.glob(".large.bin.*.part") if p.stat().st_size > 0],
                       "the large file's part file", command=sending)
        kill(d)
    finally:
        sending.kill()
    assert part.exists()

    restart(d, spawn)
    assert not part.exists()
    assert logged(d, "removed a leftover file") and logged(d, part.name)
    assert_only_users_leftovers(d.settings, incoming)
    assert (incoming / "first.bin").read_bytes() == first.read_bytes()
    # The link works after the restart, with the same identity.
    again = random_file(tmp_path / "again.bin", 100_000)
    send_file(build_dir, d, again)
    assert (incoming / "again.bin").read_bytes() == again.read_bytes()
    assert sorted(p.name for p in incoming.iterdir() if not p.name.startswith(".")) == sorted(
        ["first.bin", "again.bin"] + [n for n in USERS_DOWNLOADS if not n.startswith(".")])
    status, stderr = d.stop()
    assert status == 0, stderr


def test_killed_while_sending_a_file_starts_again_and_sends_whole_files(daemon, spawn, home, build_dir, session_bus,
                                                                     notifications, xserver, tmp_path):  # noqa: F811
    (home.config_dir / "gtk-4.0").mkdir(parents=True)
    (home.config_dir / "gtk-4.0" / "settings.ini").write_text("[Settings]\ngtk-recent-files-enabled=false\n")
    incoming = downloads_dir(home)
    host = Host(session_bus)
    d = daemon(paired=PAIRED)
    plant(d.settings, incoming)
    received = tmp_path / "received"
    received.mkdir()
    small = random_file(tmp_path / "small.pdf", 200_000)
    large = random_file(tmp_path / "large.mp4", 128 * 1024 * 1024)
    after = random_file(tmp_path / "after.mp4", 3 * 1024 * 1024 + 5)

    def phone():
        return Background(client(build_dir, d, "hello", "--download-dir", str(received), "--for", "0", "--quiet"),
                          home.env, home.path)

    first = phone()
    try:
        until(lambda: "    Отправить файл…" in host.labels(), "the link phone's items", command=d.command)
        choose(host, xserver, d, small)
        # The phone reports a file once it holds all of it; the file is there from the transfer's start.
        until(lambda: any(line.startswith("received-file ") and f" name={small.name} " in line for line in first.lines),
              "the small file whole at the phone", command=first)
        choose(host, xserver, d, large)
        until(lambda: any(p.stat().st_size > 0 for p in received.iterdir() if p.name.startswith(large.name)),
              "the large file's first bytes at the phone", command=first)
        kill(d)
    finally:
        first.kill()
    assert (received / small.name).read_bytes() == small.read_bytes()
    # The kill came in the middle: the phone holds a part only.
    assert (received / large.name).stat().st_size < large.stat().st_size

    restart(d, spawn)
    assert_only_users_leftovers(d.settings, incoming)
    second = phone()
    try:
        until(lambda: "    Отправить файл…" in host.labels(), "the link phone's items again", command=d.command)
        choose(host, xserver, d, after)
        [line] = until(lambda: [line for line in second.lines if line.startswith("received-file ")],
                       "the next file at the phone", timeout=60, command=second)
    finally:
        second.kill()
    assert f"size={after.stat().st_size} sha256={hashlib.sha256(after.read_bytes()).hexdigest()}" in line
    status, stderr = d.stop()
    assert status == 0, stderr


def test_killed_during_settings_saves_keeps_one_whole_save(daemon, spawn, home, xserver):  # noqa: F811
    incoming = downloads_dir(home)
    d = daemon(devices=["R5CT1"], env=cache_env(home))
    plant(d.settings, incoming)

    def settings():
        doc = tomllib.loads((d.settings / "config.toml").read_text())
        doc["devices"]["R5CT1"].setdefault("full_mode", True)
        return doc

    def switched():
        return settings()["devices"]["R5CT1"]["full_mode"]

    assert d.again("daemon").returncode == 0
    w = Window(d, xserver, SETTINGS_TITLE)
    w.wait()
    w.click(*sidebar_row(0))
    # A click that comes while the new window is still settling may go nowhere.
    for _ in range(10):
        w.click(*PHONE_FULL_MODE_SWITCH)
        try:
            until(switched, "the first save", timeout=2, command=d.command)
            break
        except AssertionError:
            continue
    until(switched, "the first save", command=d.command)
    # The two versions the switch saves: everything else as the first save wrote it.
    versions = [{**settings(), "devices": {"R5CT1": {**settings()["devices"]["R5CT1"], "full_mode": mode}}}
                for mode in (False, True)]

    stop = threading.Event()

    def click_away():
        while not stop.is_set():
            w.click(*PHONE_FULL_MODE_SWITCH)
    clicker = threading.Thread(target=click_away)
    clicker.start()
    try:
        # The kill at a moment of chance among the saves.
        stop.wait(random.Random(21).uniform(0.3, 1.0))
        kill(d)
    finally:
        stop.set()
        clicker.join(10)
    assert settings() in versions

    restart(d, spawn, known=1)
    assert_only_users_leftovers(d.settings, incoming)
    assert settings() in versions
    status, stderr = d.stop()
    assert status == 0, stderr


def test_killed_with_a_full_mode_phone_leaves_no_forward_after_the_restart(daemon, spawn, make_phone):  # noqa: F811
    phone = make_phone()
    d = daemon(devices=[phone.adb_serial()], full_mode=True)
    # "connected" comes once the session holds every forward it makes, not with the first of them.
    until(lambda: f"{phone.state.model}: connected\n" in d.command.lines, "the phone connected", timeout=60,
          command=d.command)
    running = forwards(d.adb_server)
    assert len(running) == 5, running
    kill(d)
    # The adb server keeps what the killed daemon had set up.
    assert forwards(d.adb_server) == running

    restart(d, spawn, known=1)
    until(lambda: len(forwards(d.adb_server)) == len(running) and not set(forwards(d.adb_server)) & set(running),
          lambda: f"the new session's forwards only, not {running}: {forwards(d.adb_server)}", timeout=60,
          command=d.command)
    status, stderr = d.stop()
    assert status == 0, stderr
    assert forwards(d.adb_server) == []
