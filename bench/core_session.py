#!/usr/bin/python3
"""Session start and clipboard latency of the core library on the phone emulator.

Runs tq_core_tool against Debian's adb server on a private port and prints, in one run:
start time on a fresh phone and on a phone whose server already runs at the right version,
and the clipboard latency phone -> desktop and desktop -> phone (0.5 s desktop poll).
The desktop clipboard is a file here, so the figures leave out wl-paste and wl-copy.
With TARNQUILL_BIN set it also times the whole `tarnquill clip` command, from its start
to its "running" line, on both kinds of phone.
Usage: bench/core_session.py [--rounds N] [--json]
"""

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from testing.phone_emulator import AdbServer, Phone, attach, detach, payload_tag  # noqa: E402
from testing.fixtures.core_tool import CoreTool  # noqa: E402
from testing.fixtures.processes import wait_until  # noqa: E402


class Files:
    def __init__(self, root: Path):
        self.server_jar = root / "server.jar"
        self.companion_apk = root / "companion.apk"
        self.server_jar.write_bytes(b"PK\x03\x04 bench jar " + os.urandom(1 << 20))
        self.companion_apk.write_bytes(b"PK\x03\x04 bench apk " + os.urandom(1 << 20))
        self.server_tag = payload_tag(self.server_jar.read_bytes())


def clip_start_ms(binary: str, adb: AdbServer, serial: str, files: Files, home: Path) -> float:
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), TARNQUILL_LOG="error",
               ADB_SERVER_SOCKET=adb.socket_spec, TARNQUILL_SERVER_JAR=str(files.server_jar),
               TARNQUILL_COMPANION_APK=str(files.companion_apk))
    env.pop("WAYLAND_DISPLAY", None)
    began = time.monotonic()
    clip = subprocess.Popen([binary, "clip", serial], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    for line in clip.stdout:
        if line.startswith("clipboard sync with "):
            elapsed = time.monotonic() - began
            break
    else:
        raise RuntimeError(f"clip ended with status {clip.wait()} before running")
    clip.send_signal(signal.SIGINT)
    if clip.wait(30) != 0:
        raise RuntimeError("clip did not end cleanly on Ctrl+C")
    return elapsed * 1000


def command_start(binary: str, adb: AdbServer, files: Files, tmp: Path):
    fresh, warm = [], []
    for round_ in range(3):
        phone = Phone(serial=f"CLIP{round_}").start()
        attach(phone, adb)
        home = tmp / f"home{round_}"
        home.mkdir()
        fresh.append(clip_start_ms(binary, adb, phone.adb_serial(), files, home))
        phone.install_server(files.server_tag, running=True, jar=files.server_jar.read_bytes())
        warm.append(clip_start_ms(binary, adb, phone.adb_serial(), files, home))
        detach(phone, adb)
        phone.stop()
    print(f"`tarnquill clip` start to running, fresh phone: median {statistics.median(fresh):.0f} ms "
          f"{[round(v) for v in fresh]}")
    print(f"`tarnquill clip` start to running, server already at the right version: median "
          f"{statistics.median(warm):.0f} ms {[round(v) for v in warm]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3, help="phones, each with 10 copies both ways (default 3)")
    parser.add_argument("--json", action="store_true", help="a last line of JSON with the medians")
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp, AdbServer() as adb:
        tmp = Path(tmp)
        files = Files(tmp)
        fresh_ms, warm_ms, to_pc, to_phone = [], [], [], []
        for round_ in range(opts.rounds):
            phone = Phone(serial=f"BENCH{round_}").start()
            attach(phone, adb)
            pc = tmp / f"pc{round_}"
            tool = CoreTool(adb, phone.adb_serial(), files, clipboard=pc, log="warn", poll_ms=500)
            fresh_ms.append(int(tool.started()["ms"]))
            for i in range(10):
                text = f"phone {round_} {i}"
                began = time.monotonic()
                phone.set_clipboard(text)
                wait_until(lambda: pc.exists() and pc.read_text() == text, timeout=10, interval=0.001)
                to_pc.append(time.monotonic() - began)
                text = f"desktop {round_} {i}"
                # Out of step with the poll, as a user's copy is.
                time.sleep(random.uniform(0, 0.5))
                (tmp / "next").write_text(text)
                began = time.monotonic()
                os.replace(tmp / "next", pc)
                to_phone.append(phone.journal.wait_for("clipboard", source="computer", text=text)[0]["time"] - began)
            tool.interrupt()
            tool.finish()
            warm = CoreTool(adb, phone.adb_serial(), files, companion=False, log="warn")
            phone.install_server(files.server_tag, running=True, jar=files.server_jar.read_bytes())
            warm_ms.append(int(warm.started()["ms"]))
            warm.interrupt()
            warm.finish()
            detach(phone, adb)
            phone.stop()
        print(f"start, fresh phone (1 MiB jar and package): median {statistics.median(fresh_ms)} ms {fresh_ms}")
        print(f"start, server already at the right version: median {statistics.median(warm_ms)} ms {warm_ms}")
        print(f"clipboard phone -> desktop: median {statistics.median(to_pc) * 1000:.1f} ms")
        print(f"clipboard desktop -> phone (0.5 s poll): median {statistics.median(to_phone) * 1000:.1f} ms")
        if os.environ.get("TARNQUILL_BIN"):
            command_start(os.environ["TARNQUILL_BIN"], adb, files, tmp)
        if opts.json:
            print(json.dumps({"start_fresh_ms": statistics.median(fresh_ms), "start_warm_ms": statistics.median(warm_ms),
                              "clipboard_to_desktop_ms": statistics.median(to_pc) * 1000,
                              "clipboard_to_phone_ms": statistics.median(to_phone) * 1000}))


if __name__ == "__main__":
    main()
