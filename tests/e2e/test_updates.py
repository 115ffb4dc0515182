"""The daemon's updater as a user meets it: a loopback HTTPS site with its own CA offers a newer
version, the first check (its interval shortened) posts the "update" notification, its button
installs through stand-ins for pkexec and the package manager, and a new daemon takes the bus name
over. /usr/bin/pacman and /usr/bin/tarnquill (the binary under test) exist only in the daemon's own
mount namespace, an overlay on /usr/bin."""
import hashlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from testing.fixtures.processes import Background, with_changes
from testing.fixtures.sanitizers import lsan_options
from test_daemon import notifications, xserver  # noqa: F401
from test_mirror_window import until

ROOT = Path(__file__).resolve().parents[2]
FAKES = ROOT / "update" / "tests" / "fakes"
START_LINE = "daemon running for 0 known phone(s); tray menu or `tarnquill mirror [serial]` opens a window"
BUS_NAME = "space.orvel.TarnQuill"
PACKAGE = os.urandom(200_000)


def make_certs(dir):
    script = """set -e
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=tq-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl req $key -keyout site.key -out site.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext
openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 2 -extfile ext
"""
    subprocess.run(["/bin/sh", "-c", script], cwd=dir, check=True, capture_output=True, timeout=60)


class Site:
    def __init__(self, dir):
        self.dir = dir
        self.files = dir / "files"
        (self.files / "packages").mkdir(parents=True)
        make_certs(dir)
        self.log = dir / "requests.log"
        self.log.touch()
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "update" / "tests" / "site_server.py"),
                                      str(self.files), str(dir / "site.pem"), str(dir / "site.key"), str(self.log)],
                                     stdout=subprocess.PIPE, text=True)
        self.url = f"https://127.0.0.1:{self.proc.stdout.readline().strip()}"

    def offer(self, version, sha256):
        (self.files / "packages" / "tarnquill-new.pkg.tar.zst").write_bytes(PACKAGE)
        (self.files / "packages" / "packages.json").write_text(
            f'{{"version": "{version}", "files": {{"arch": {{"name": "tarnquill-new.pkg.tar.zst", '
            f'"sha256": "{sha256.upper()}"}}}}}}')

    def requests(self, path):
        return self.log.read_text().splitlines().count(path)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path / "site")
    try:
        yield s
    finally:
        s.stop()


def bus_call(bus, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", *args], env={**os.environ,
                                                                          "DBUS_SESSION_BUS_ADDRESS": bus},
                          capture_output=True, text=True, timeout=30).stdout


def name_owner_pid(bus):
    """The process owning the daemon's bus name, or None."""
    if "true" not in bus_call(bus, "org.freedesktop.DBus.NameHasOwner", BUS_NAME):
        return None
    out = bus_call(bus, "org.freedesktop.DBus.GetConnectionUnixProcessID", BUS_NAME)
    return int(out.strip("(),\n").split()[-1]) if out else None


class Updater:
    """`tarnquill daemon` started as /usr/bin/tarnquill in a mount namespace of its own, with the test site
    as its web site, the stand-ins on PATH and the stand-in pacman in /usr/bin."""

    def __init__(self, tmp_path, tarnquill_bin, home, adb_server, artifacts, session_bus, xserver, site, env,
                 settings):
        self.bus, self.home = session_bus, home
        if settings:
            (home.config_dir / "tarnquill").mkdir(parents=True, exist_ok=True)
            (home.config_dir / "tarnquill" / "config.toml").write_text(settings)
        self.fake_log = tmp_path / "fake-log"
        self.fake_log.mkdir()
        path_dir = tmp_path / "path"
        path_dir.mkdir()
        for name in ("pkexec", "systemctl"):
            shutil.copy(FAKES / name, path_dir / name)
        usr_bin = tmp_path / "usr-bin"
        usr_bin.mkdir()
        shutil.copy(FAKES / "package-manager", usr_bin / "pacman")
        (usr_bin / "tarnquill").touch()
        self.cache = home.path / ".cache" / "tarnquill" / "update"
        wrapper = ("mount -t overlay overlay -o ro,lowerdir=\"$1\":/usr/bin /usr/bin && "
                   "mount --bind \"$2\" /usr/bin/tarnquill && exec /usr/bin/tarnquill daemon")
        full = with_changes(home.env, {
            "ADB_SERVER_SOCKET": adb_server.socket_spec, "DBUS_SESSION_BUS_ADDRESS": session_bus, "NO_COLOR": "1",
            "WAYLAND_DISPLAY": None, "INVOCATION_ID": None, "LSAN_OPTIONS": lsan_options("print_suppressions=0"),
            "XDG_CACHE_HOME": str(home.path / ".cache"), "PATH": f"{path_dir}:{os.environ['PATH']}",
            "FAKE_LOG": str(self.fake_log), "TQ_TEST_UPDATE_SITE": site.url,
            "TQ_TEST_UPDATE_CA": str(site.dir / "ca.pem"), "TQ_TEST_UPDATE_FIRST_MS": "300",
            "TQ_TEST_UPDATE_EVERY_MS": "400", **artifacts.env, **xserver.env, **(env or {})})
        self.command = Background(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", wrapper,
                                   "wrapper", str(usr_bin), tarnquill_bin], full, home.path)
        self.command.wait_for_line(START_LINE)

    def log_has(self, text):
        return any(text in line for line in self.command.lines)

    def fake_ran(self, name):
        return (self.fake_log / name).exists()

    def press_update(self, notifications):
        """The notification's "Обновить" button, pressed on the notification server."""
        # The mock numbers its notifications from 1 but does not log the numbers; the press goes to
        # each one shown so far, and only the update's own notification has that action.
        shown = notifications.read_text().count(" Notify ")
        for notify_id in range(1, shown + 1):
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                            "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                            "org.freedesktop.Notifications", "ActionInvoked", "us",
                            f"[<uint32 {notify_id}>, <'app.update-install'>]"],
                           env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus}, check=True, capture_output=True,
                           timeout=30)

    def activate_install(self):
        """The "update-install" action, reached over the bus as the settings window's button would."""
        subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", "/space/orvel/TarnQuill",
                        "--method", "org.gtk.Actions.Activate", "update-install", "[]", "{}"],
                       env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus}, check=True, capture_output=True,
                       timeout=30)

    def stop(self):
        if self.command.running():
            self.command.proc.send_signal(signal.SIGTERM)
        return self.command.finish()


@pytest.fixture
def updater(tmp_path, tarnquill_bin, home, adb_server, artifacts, session_bus, xserver, site):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("the overlay on /usr/bin in a private mount namespace needs root")
    started = []

    def start(env=None, settings=None):
        started.append(Updater(tmp_path, tarnquill_bin, home, adb_server, artifacts, session_bus, xserver, site, env,
                               settings))
        return started[-1]
    yield start
    for u in started:
        u.command.kill()
    # A daemon the restart started is nobody's child here: ended by its process id.
    pid = name_owner_pid(session_bus)
    if pid:
        os.kill(pid, signal.SIGTERM)
        until(lambda: name_owner_pid(session_bus) is None, "the restarted daemon to end")


MANIFEST = "/packages/packages.json"
PACKAGE_PATH = "/packages/tarnquill-new.pkg.tar.zst"


# The daily check once, at start, so that a press never meets a check under way.
ONE_CHECK = {"TQ_TEST_UPDATE_EVERY_MS": "3600000"}


def update_notices(notifications):
    return [line for line in notifications.read_text().splitlines() if " Notify " in line and "TarnQuill" in line] \
        if notifications.exists() else []


def test_the_update_button_installs_the_root_copy_and_a_new_daemon_takes_over(updater, site, notifications):
    site.offer("0.1.0.111", hashlib.sha256(PACKAGE).hexdigest())
    # One check only: a press during a check is dropped, and the notification server forgets a
    # notification once one of its actions was invoked.
    u = updater(ONE_CHECK)
    until(lambda: update_notices(notifications), "the update notification", command=u.command)
    notices = update_notices(notifications)
    assert len(notices) == 1, notices
    assert "Доступна TarnQuill 0.1.0.111" in notices[0]
    assert "Обновить" in notices[0] and "app.update-install" in notices[0]
    assert "понадобится пароль" in notices[0]
    old_pid = name_owner_pid(u.bus)

    u.press_update(notifications)
    status, stderr = u.command.finish(60)
    assert status == 0, stderr
    assert site.requests("/packages/tarnquill-new.pkg.tar.zst") == 1

    args = (u.fake_log / "pkexec").read_bytes().split(b"\0")[:-1]
    assert args[:2] == [b"/bin/sh", b"-c"] and args[3:] == [
        b"tarnquill-update", str(u.cache / "tarnquill-new.pkg.tar.zst").encode(),
        hashlib.sha256(PACKAGE).hexdigest().encode(), b"arch"]
    ran, owner, digest = (u.fake_log / "pacman").read_text().splitlines()
    assert ran.startswith("/usr/bin/pacman -U --noconfirm /var/tmp/tarnquill-update.")
    assert (owner, digest) == ("root 700", hashlib.sha256(PACKAGE).hexdigest())
    assert list(u.cache.iterdir()) == []

    # The new daemon owns the name once the old one is gone.
    new_pid = until(lambda: name_owner_pid(u.bus), "a new daemon on the bus")
    assert new_pid != old_pid


@pytest.mark.parametrize("case", ["wrong hash", "swapped file", "prompt cancelled", "systemctl fails"])
def test_a_failed_update_leaves_its_status_and_the_daemon_running(updater, site, notifications, case):
    digest = hashlib.sha256(PACKAGE).hexdigest()
    env = {}
    if case == "wrong hash":
        digest = hashlib.sha256(b"something else").hexdigest()
    elif case == "swapped file":
        env = {"FAKE_PKEXEC": "swap"}
    elif case == "prompt cancelled":
        env = {"FAKE_PKEXEC": "126"}
    else:
        env = {"INVOCATION_ID": "4f1c0d", "FAKE_UNIT_ID": "4f1c0d", "FAKE_RESTART_EXIT": "1"}
    site.offer("0.1.0.111", digest)
    u = updater({**ONE_CHECK, **env})
    until(lambda: update_notices(notifications), "the update notification", command=u.command)
    u.press_update(notifications)
    expected = {
        "wrong hash": "update: контрольная сумма не совпала — файл повреждён или подменён",
        "swapped file": "update: контрольная сумма не совпала — файл повреждён или подменён",
        "prompt cancelled": "update: установка отменена",
        "systemctl fails": "update: перезапуск: Failed to restart tarnquill.service: Unit tarnquill.service not found.",
    }[case]
    until(lambda: u.log_has(expected), expected, command=u.command)
    assert not u.fake_ran("pacman") or case == "systemctl fails"
    assert u.fake_ran("pkexec") == (case != "wrong hash")
    assert list(u.cache.iterdir()) == [] if u.cache.exists() else True
    # Still running, still the owner of the name; nothing else started.
    time.sleep(0.5)
    assert u.command.running()
    assert name_owner_pid(u.bus) is not None
    assert not u.fake_ran("tarnquill")
    status, stderr = u.stop()
    assert status == 0, stderr


def test_each_new_version_is_announced_once(updater, site, notifications):
    digest = hashlib.sha256(PACKAGE).hexdigest()
    site.offer("0.1.0.111", digest)
    u = updater()
    until(lambda: update_notices(notifications), "the update notification", command=u.command)

    def two_more_checks():
        # Checks never overlap: after two more requests the first of them has been applied.
        start = site.requests(MANIFEST)
        until(lambda: site.requests(MANIFEST) >= start + 2, "two more checks", command=u.command)

    # A failed check keeps the version found, so its return is not news.
    (site.files / "packages" / "packages.json").unlink()
    two_more_checks()
    assert u.log_has("update check: сайт недоступен: HTTP 404")
    site.offer("0.1.0.111", digest)
    two_more_checks()
    assert len(update_notices(notifications)) == 1

    # Another newer version is, under the same notification id.
    site.offer("0.1.0.112", digest)
    until(lambda: len(update_notices(notifications)) == 2, "the second announcement", command=u.command)
    assert "Доступна TarnQuill 0.1.0.112" in update_notices(notifications)[1]

    # No newer version clears it: the next find is announced again.
    site.offer("0.1.0.110", digest)
    two_more_checks()
    site.offer("0.1.0.112", digest)
    until(lambda: len(update_notices(notifications)) == 3, "the third announcement", command=u.command)
    status, stderr = u.stop()
    assert status == 0, stderr


def test_a_stop_during_a_check_ends_the_check_and_then_the_daemon(updater, site, notifications):
    # The manifest comes one byte a second: the check is still under way when the daemon stops.
    slow = "/slow/600"
    u = updater(env={"TQ_TEST_UPDATE_SITE": site.url + slow, **ONE_CHECK})
    until(lambda: site.requests(slow + MANIFEST) == 1, "the check under way", command=u.command)
    status, stderr = u.stop()
    assert status == 0, stderr
    # The download ended at the stop, and the process ended after it.
    assert not u.log_has("stop: work on a worker thread still runs")


def test_with_daily_checks_off_the_timers_ask_nothing(updater, site, notifications):
    site.offer("0.1.0.111", hashlib.sha256(PACKAGE).hexdigest())
    u = updater(settings="[update]\ncheck = false\n")
    # The first check and a few daily ones would have run by now.
    time.sleep(2)
    assert site.requests(MANIFEST) == 0
    assert update_notices(notifications) == []
    status, stderr = u.stop()
    assert status == 0, stderr


def test_under_its_own_unit_the_daemon_leaves_the_restart_to_systemd_and_drops_a_second_press(updater, site,
                                                                                            notifications):
    site.offer("0.1.0.111", hashlib.sha256(PACKAGE).hexdigest())
    hold = site.files / "packages" / "tarnquill-new.pkg.tar.zst.hold"
    hold.touch()
    u = updater({**ONE_CHECK, "INVOCATION_ID": "4f1c0d", "FAKE_UNIT_ID": "4f1c0d"})
    until(lambda: update_notices(notifications), "the update notification", command=u.command)
    u.press_update(notifications)
    until(lambda: site.requests(PACKAGE_PATH) == 1, "the download", command=u.command)
    # Asked again while the package is still coming (the site holds it until then): dropped.
    u.activate_install()
    hold.unlink()
    until(lambda: u.fake_ran("systemctl"), "the restart through systemctl", command=u.command)
    assert (u.fake_log / "systemctl").read_text() == "--user --no-block restart tarnquill.service\n"
    assert u.log_has("update installed, restarting")
    assert site.requests(PACKAGE_PATH) == 1
    # The service manager stops the daemon, not the daemon itself.
    time.sleep(0.5)
    assert u.command.running()
    assert not u.fake_ran("tarnquill")
    status, stderr = u.stop()
    assert status == 0, stderr
