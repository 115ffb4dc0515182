"""How the daemon writes config.toml while phones rename themselves: another process holding the
settings lock (as a `tarnquill pair` run does while it saves) keeps neither the start, the tray nor
the stop waiting, and what could not be written then is written by the next save; a burst of renames
is one save, and the last change before SIGTERM reaches the file."""
import fcntl
import hashlib
import os
import subprocess

from testing.fixtures.processes import Background
from test_daemon import TOKEN, daemon, xserver  # noqa: F401
from test_mirror_window import until
from test_tray import LINK_ID, LINK_NAME, PAIRED, host  # noqa: F401

SECRET = hashlib.sha256(TOKEN).hexdigest()
SECOND_ID, SECOND_NAME = "phone-2", "Moto"
SAVE_WARNING = "saving config: locking "


def phone_args(d, build_dir, phone_id, name, stay):
    fingerprint = hashlib.sha256((d.settings / "link-cert.der").read_bytes()).hexdigest()
    return [str(build_dir / "testing" / "tools" / "companion_client"), "hello", "--for", stay, "--id", phone_id,
            "--token", TOKEN.hex(), "--name", name, "--port", str(d.link_port), "--fp", fingerprint, "--quiet"]


def connect(d, build_dir, phone_id, name):
    """The phone connects under `name`, as it does after its user renamed it, and stays connected."""
    return Background(phone_args(d, build_dir, phone_id, name, "0"), d.home.env, d.home.path)


def menu_shows(host, name):  # noqa: F811
    return f"{name} — базовый режим" in host.labels()


def hold_lock(d):
    """Takes config.toml.lock the way every tarnquill process takes it; closing the file releases it."""
    lock = open(d.settings / "config.toml.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def warnings(d):
    return sum(SAVE_WARNING in line for line in d.command.lines)


def lock_open(d):
    """Whether the daemon has config.toml.lock open: only a save does, while it waits for the lock or
    holds it."""
    fds = f"/proc/{d.command.proc.pid}/fd"
    lock = str(d.settings / "config.toml.lock")
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}") == lock:
                return True
        except FileNotFoundError:
            pass
    return False


def test_the_daemon_starts_and_answers_while_another_process_holds_the_lock(daemon, home, host, build_dir):  # noqa: F811
    (home.config_dir / "tarnquill").mkdir(parents=True)
    lock = open(home.config_dir / "tarnquill" / "config.toml.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    phone = None
    try:
        # A save waits for the lock for an hour here: only a save off the GTK thread lets it answer.
        d = daemon(paired=PAIRED, env={"TQ_TEST_LOCK_WAIT_MS": "3600000"})
        assert d.log_has("removing leftover settings files: locking ")
        config = d.settings / "config.toml"

        phone = connect(d, build_dir, LINK_ID, "Pixel 7 Pro")
        until(lambda: lock_open(d), "the rename's save waiting for the lock", command=d.command)
        until(lambda: menu_shows(host, "Pixel 7 Pro"), lambda: f"the new name in {host.labels()}", command=d.command)
        # The tray answered while the save still waited.
        assert lock_open(d)
        assert 'name = "Pixel 7 Pro"' not in config.read_text()

        lock.close()
        until(lambda: 'name = "Pixel 7 Pro"' in config.read_text() and not lock_open(d),
              lambda: f"the rename in {config.read_text()}", command=d.command)
        assert warnings(d) == 0
        status, stderr = d.stop()
        assert status == 0, stderr
    finally:
        lock.close()
        if phone:
            phone.kill()


def test_a_held_settings_lock_keeps_neither_the_tray_nor_the_stop_waiting(daemon, host, build_dir):  # noqa: F811
    d = daemon(paired=PAIRED + [(SECOND_ID, SECOND_NAME, SECRET)])
    config = d.settings / "config.toml"
    phones = []
    lock = hold_lock(d)
    try:
        phones.append(connect(d, build_dir, LINK_ID, "Pixel 7 Pro"))
        until(lambda: warnings(d) == 1, "the save given up while the lock is held", command=d.command)
        # Each call has the bus's 10 s limit; the lock stays held all along.
        until(lambda: menu_shows(host, "Pixel 7 Pro"), lambda: f"the new name in {host.labels()}", command=d.command)
        assert 'name = "Pixel 7 Pro"' not in config.read_text()

        lock.close()
        # Another change's save writes the kept rename too.
        phones.append(connect(d, build_dir, SECOND_ID, "Moto G"))
        until(lambda: 'name = "Pixel 7 Pro"' in config.read_text() and 'name = "Moto G"' in config.read_text(),
              lambda: f"both renames in {config.read_text()}", command=d.command)

        lock = hold_lock(d)
        phones.append(connect(d, build_dir, LINK_ID, "Pixel 8"))
        until(lambda: menu_shows(host, "Pixel 8"), lambda: f"the newest name in {host.labels()}", command=d.command)
        status, stderr = d.stop()
        assert status == 0, stderr
        # The stop did not wait for the lock: the rename it could not write is reported lost.
        assert warnings(d) >= 2
        assert d.log_has("(lost: the daemon stops)")
        assert 'name = "Pixel 8"' not in config.read_text()
    finally:
        lock.close()
        for phone in phones:
            phone.kill()


def test_a_burst_of_renames_is_one_save_and_the_last_reaches_the_file_at_the_stop(daemon, host, build_dir):  # noqa: F811
    # Saves wait an hour: only the stop writes.
    d = daemon(paired=PAIRED, env={"TQ_TEST_SAVE_DELAY_MS": "3600000"})
    config = d.settings / "config.toml"
    before = config.read_text()
    names = [f"Renamed {i}" for i in range(20)]
    for name in names[:-1]:
        r = subprocess.run(phone_args(d, build_dir, LINK_ID, name, "0.01"), env=d.home.env, cwd=d.home.path,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
    last = connect(d, build_dir, LINK_ID, names[-1])
    try:
        # The daemon takes the link's events in their order: the last name shown, every rename is in.
        until(lambda: menu_shows(host, names[-1]), lambda: f"the last name in {host.labels()}", command=d.command)
        assert config.read_text() == before
        status, stderr = d.stop()
    finally:
        last.kill()
    assert status == 0, stderr
    after = config.read_text()
    assert f'name = "{names[-1]}"' in after
    assert LINK_NAME not in after and not any(f'"{name}"' in after for name in names[:-1])
