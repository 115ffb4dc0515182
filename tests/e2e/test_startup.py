"""Start-up: the settings and autostart migrations, and the log filter."""
import os
import pathlib
import re
import stat

import pytest

# The version the build was configured with (the project line of CMakeLists.txt).
VERSION = "tarnquill " + (pathlib.Path(os.environ.get("TQ_BUILD_DIR", "")) / "version.txt").read_text().strip() + "\n"

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)$")


def log_lines(stdout):
    """(level, target, message) of each log line on standard output."""
    out = []
    for line in ANSI.sub("", stdout).splitlines():
        m = LINE.match(line)
        assert m, f"not a log line: {line!r}"
        out.append(m.groups())
    return out


@pytest.fixture
def legacy_settings(home):
    earlier = home.config_dir / "fernvolta"
    earlier.mkdir(parents=True)
    (earlier / "config.toml").write_text("[video]\nmax_fps = 24\n")
    (earlier / "link-id").write_text("abcd")
    return earlier


def test_settings_directory_moves_once(run, home, legacy_settings):
    current = home.config_dir / "tarnquill"
    r = run("--version")
    assert r.returncode == 0
    assert not legacy_settings.exists()
    assert (current / "config.toml").read_text() == "[video]\nmax_fps = 24\n"
    assert (current / "link-id").read_text() == "abcd"
    assert log_lines(r.stdout.replace(VERSION, "")) == [
        ("INFO", "tarnquill_config", f"settings moved from {legacy_settings} to {current}")]
    assert run("--version").stdout == VERSION


def test_settings_directory_not_moved_over_an_existing_one(run, home, legacy_settings):
    (home.config_dir / "tarnquill").mkdir()
    r = run("--version")
    assert r.stdout == VERSION
    assert (legacy_settings / "config.toml").exists()


@pytest.mark.parametrize("log, shown", [
    (None, True),
    ("info", True),
    ("warn", False),
    ("tarnquill_config=off,info", False),
    ("adb_client=info", False),
    ("tarnquill_config=info,off", True),
    ("debug", True),
    ("=garbage=", True),
    ("info,nonsense=loud", True),
], ids=repr)
def test_log_filter(run, legacy_settings, log, shown):
    r = run("--version", env={"TARNQUILL_LOG": log, "NO_COLOR": "1"})
    lines = log_lines(r.stdout.replace(VERSION, ""))
    assert [t for _, t, _ in lines] == (["tarnquill_config"] if shown else [])


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)], ids=repr)
def test_colours_unless_no_color(run, legacy_settings, no_color, coloured):
    r = run("--version", env={"NO_COLOR": no_color})
    assert ("\x1b[" in r.stdout) == coloured


def make_stub(directory, status=0, stderr=""):
    """A `systemctl` that records its arguments and ends with `status`."""
    directory.mkdir(exist_ok=True)
    stub = directory / "systemctl"
    record = directory / "calls"
    stub.write_text(f"#!/bin/sh\necho \"$@\" >> {record}\nprintf '%s' '{stderr}' >&2\nexit {status}\n")
    stub.chmod(stub.stat().st_mode | stat.S_IXUSR)
    return record


def autostart_link(config_home, dangling=False):
    wants = config_home / "systemd" / "user" / "default.target.wants"
    wants.mkdir(parents=True)
    link = wants / "fernvolta.service"
    target = config_home / "systemd" / "user" / "fernvolta.service"
    if not dangling:
        target.write_text("[Unit]\n")
    link.symlink_to(target)
    return link


@pytest.mark.parametrize("dangling", [False, True], ids=["link", "dangling"])
def test_autostart_link_is_replaced_by_the_unit(run, home, tmp_path, dangling):
    link = autostart_link(home.config_dir, dangling)
    calls = make_stub(tmp_path / "bin")
    r = run("--version", env={"PATH": str(tmp_path / "bin"), "NO_COLOR": "1"})
    assert r.returncode == 0
    assert not os.path.lexists(link)
    assert calls.read_text() == "--user enable tarnquill.service\n"
    assert log_lines(r.stdout.replace(VERSION, "")) == [
        ("INFO", "tarnquill", "autostart moved from fernvolta.service to tarnquill.service")]


def test_failing_systemctl_is_a_warning(run, home, tmp_path):
    autostart_link(home.config_dir)
    make_stub(tmp_path / "bin", status=1, stderr="  Failed to connect to bus: No medium found\n ")
    r = run("help", env={"PATH": str(tmp_path / "bin"), "NO_COLOR": "1"})
    assert r.returncode == 0
    assert log_lines(r.stdout.split("usage:")[0]) == [
        ("WARN", "tarnquill", "systemctl --user enable tarnquill.service: Failed to connect to bus: No medium found")]


def test_missing_systemctl_is_a_warning(run, home, tmp_path):
    link = autostart_link(home.config_dir)
    (tmp_path / "empty").mkdir()
    r = run("--version", env={"PATH": str(tmp_path / "empty"), "NO_COLOR": "1"})
    assert r.returncode == 0
    assert not os.path.lexists(link)
    assert log_lines(r.stdout.replace(VERSION, "")) == [
        ("WARN", "tarnquill", "systemctl: No such file or directory")]


def test_no_link_no_systemctl(run, home, tmp_path):
    calls = make_stub(tmp_path / "bin")
    r = run("--version", env={"PATH": str(tmp_path / "bin")})
    assert r.stdout == VERSION
    assert not calls.exists()


@pytest.mark.parametrize("xdg", ["", "relative"])
def test_unusable_xdg_config_home_means_home_config(run, home, tmp_path, xdg):
    # A planted link relative to the working directory stays; the one under ~/.config goes.
    work = tmp_path / "work"
    work.mkdir()
    planted = autostart_link(work / xdg if xdg else work)
    real = autostart_link(home.config_dir)
    calls = make_stub(tmp_path / "bin")
    r = run("--version", env={"XDG_CONFIG_HOME": xdg, "PATH": str(tmp_path / "bin")}, cwd=work)
    assert r.returncode == 0
    assert os.path.lexists(planted)
    assert not os.path.lexists(real)
    assert calls.read_text() == "--user enable tarnquill.service\n"


def test_without_home_nothing_migrates(run, home, tmp_path):
    link = autostart_link(home.config_dir)
    calls = make_stub(tmp_path / "bin")
    r = run("--version", env={"HOME": None, "PATH": str(tmp_path / "bin")})
    assert r.stdout == VERSION
    assert os.path.lexists(link)
    assert not calls.exists()
