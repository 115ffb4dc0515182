"""Saving the settings while being killed: config.toml is always one whole save."""
import random
import signal
import subprocess
import time
import tomllib

import pytest


def start_loop(build_dir, home, marker):
    return subprocess.Popen([str(build_dir / "testing" / "tools" / "config_save_loop"), marker], env=home.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for(path, procs, limit=30.0):
    deadline = time.monotonic() + limit
    while not path.exists():
        for p in procs:
            assert p.poll() is None, p.stderr.read().decode()
        assert time.monotonic() < deadline, "no settings file was saved"
        time.sleep(0.01)


def assert_one_whole_save(path, markers):
    doc = tomllib.loads(path.read_text())
    marker = doc["ui"]["language"]
    assert marker in markers
    n = doc["video"]["max_fps"]
    assert 1 <= n <= 200
    assert len(doc["devices"]) == n
    assert all(d == {"name": f"phone {marker}"} for d in doc["devices"].values())


@pytest.mark.parametrize("writers", [1, 2])
def test_kill_during_saves_leaves_a_whole_file(build_dir, home, writers):
    path = home.config_dir / "tarnquill" / "config.toml"
    rng = random.Random(4)
    markers = [f"w{i}" for i in range(writers)]
    for _ in range(15):
        procs = [start_loop(build_dir, home, m) for m in markers]
        try:
            wait_for(path, procs)
            time.sleep(rng.uniform(0.01, 0.15))
        finally:
            for p in procs:
                p.send_signal(signal.SIGKILL)
                p.wait()
        assert_one_whole_save(path, markers)
    leftovers = [p.name for p in path.parent.iterdir() if p.name != "config.toml"]
    assert all(name.startswith("config.toml.") and name.endswith(".tmp") for name in leftovers)
