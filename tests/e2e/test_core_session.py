"""Session start, end and close of the core library against Debian's adb server and the phone emulator.

The library is driven by tq_core_tool (testing/tools), which prints its events as "@" lines.
"""

import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from testing.fixtures.adb import *  # noqa: E402,F401,F403
from testing.phone_emulator.shell import SERVER_JAR  # noqa: E402
from testing.phone_emulator.state import WORKDIR  # noqa: E402
from testing.fixtures.core_tool import TOOL, CoreTool  # noqa: E402
from testing.fixtures.processes import wait_until  # noqa: E402

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")


@pytest.fixture
def run_tool(adb_server):
    tools = []

    def run(serial, artifacts, **kw):
        tool = CoreTool(adb_server, serial, artifacts, **kw)
        tools.append(tool)
        return tool

    yield run
    for tool in tools:
        tool.close()


def forwards(adb_server):
    return adb_server.query("host:list-forward").splitlines()


def test_fresh_phone_is_installed_started_and_shares_the_clipboard(adb_server, phone, artifacts, run_tool, tmp_path):
    pc = tmp_path / "pc-clipboard"
    tool = run_tool(phone.adb_serial(), artifacts, clipboard=pc)
    started = tool.started()
    assert started["serial"] == phone.adb_serial()
    assert started["model"] == "Pixel 7"
    assert started["server_task"] == "1"
    pushed = {p["path"]: p for p in phone.journal.pushes()}
    assert phone.state.read_file(SERVER_JAR) == artifacts.server_jar.read_bytes()
    assert phone.state.text_file(f"{WORKDIR}/version") == artifacts.server_tag
    assert phone.state.text_file(f"{WORKDIR}/companion.version") == artifacts.companion_tag
    assert pushed[SERVER_JAR]["mode"] & 0o777 == 0o644
    assert phone.journal.records("installed")
    assert phone.state.read_file(f"{WORKDIR}/companion.apk") is None
    assert len(forwards(adb_server)) == 5
    assert tool.log_matching("companion installed")

    pc.write_text("from the desktop")
    phone.journal.wait_for("clipboard", source="computer", text="from the desktop")

    phone.set_clipboard("from the phone")
    wait_until(lambda: pc.exists() and pc.read_text() == "from the phone")
    time.sleep(0.3)
    assert len(phone.journal.records("clipboard", source="computer", text="from the phone")) == 0

    tool.interrupt()
    assert tool.next_event() == ("interrupted", "")
    assert tool.next_event() == ("closed", "")
    assert tool.finish() == 0, "\n".join(tool.lines)
    assert forwards(adb_server) == []
    assert tool.log_matching(" INFO phone: [server] space.orvel.tarnquill.Main")


def test_server_already_running_at_the_right_version_is_kept(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone()
    phone.install_server(artifacts.server_tag, running=True, jar=artifacts.server_jar.read_bytes())
    tool = run_tool(phone.adb_serial(), artifacts, companion=False)
    started = tool.started()
    print(f"start with the server already running: {started['ms']} ms")
    assert started["server_task"] == "0"
    assert phone.journal.pushes() == []
    assert phone.journal.records("server", event="start") == []
    assert tool.log_matching("actions=[]")

    phone.close_control()
    assert tool.next_event() == ("ended", "connection to server closed")
    assert tool.next_event() == ("closed", "")
    assert tool.finish() == 0, "\n".join(tool.lines)
    assert forwards(adb_server) == []


def test_server_at_another_version_is_pushed_and_restarted(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone()
    phone.install_server("0.1.0-0000000000000000", running=True)
    tool = run_tool(phone.adb_serial(), artifacts, companion=False)
    assert tool.started()["server_task"] == "1"
    assert [p["path"] for p in phone.journal.pushes()] == [SERVER_JAR, f"{WORKDIR}/version"]
    assert phone.journal.records("server", event="exited", reason="killed")

    phone.server_exit()
    # The server's output and its control connection end together; either may be seen first.
    assert tool.next_event() in {("ended", "server on the phone exited"), ("ended", "connection to server closed")}
    assert tool.next_event() == ("closed", "")
    assert forwards(adb_server) == []


def test_missing_jar_behind_a_current_version_file_is_pushed_again(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone()
    phone.state.put_file(f"{WORKDIR}/version", artifacts.server_tag)
    tool = run_tool(phone.adb_serial(), artifacts, companion=False)
    assert tool.started()["server_task"] == "1"
    assert [p["path"] for p in phone.journal.pushes()] == [SERVER_JAR, f"{WORKDIR}/version"]
    assert len(phone.journal.records("server", event="start")) == 2


@pytest.mark.parametrize("current_version_file", [False, True])
def test_server_that_never_starts_fails_and_leaves_no_forward(adb_server, make_phone, artifacts, run_tool,
                                                               current_version_file):
    phone = make_phone()
    if current_version_file:
        phone.install_server(artifacts.server_tag)
    phone.faults.server_start = "crash"
    tool = run_tool(phone.adb_serial(), artifacts, companion=False)
    assert tool.next_event() == ("error", "server did not respond on localabstract:tarnquill after starting it "
                                          "(its output is logged above)")
    assert tool.finish() == 1
    starts = phone.journal.records("server", event="start")
    jar_pushes = [p for p in phone.journal.pushes() if p["path"] == SERVER_JAR]
    # A plan without a push gets one more push and start; a plan with one does not.
    assert (len(starts), len(jar_pushes)) == ((2, 1) if current_version_file else (1, 1))
    assert tool.log_matching("Aborted: java.lang.RuntimeException: fake crash")
    assert tool.log_matching("server exited")
    assert forwards(adb_server) == []


def test_silent_server_is_given_up_after_its_attempts(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone()
    phone.faults.server_reports = "0.1.0-1111111111111111"
    tool = run_tool(phone.adb_serial(), artifacts, companion=False)
    name, text = tool.next_event()
    assert (name, text.startswith("server did not respond")) == ("error", True)
    assert forwards(adb_server) == []


def test_interrupted_bootstrap_leaves_no_forward(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone()
    phone.faults.install_delay = 20
    tool = run_tool(phone.adb_serial(), artifacts)
    phone.journal.wait_for("shell", line=f"pm install -r -g {WORKDIR}/companion.apk")
    assert len(forwards(adb_server)) == 1
    tool.interrupt()
    assert tool.next_event() == ("interrupted", "")
    assert tool.finish() == 3
    assert forwards(adb_server) == []


def test_phone_asked_for_by_hardware_serial_runs_on_its_transport(adb_server, make_phone, artifacts, run_tool):
    phone = make_phone(serial="HWSERIAL42", marketname="Pixel Seven")
    tool = run_tool("HWSERIAL42", artifacts, companion=False)
    started = tool.started()
    assert started["serial"] == phone.adb_serial()
    assert started["model"] == "Pixel Seven"
    tool.interrupt()
    assert tool.finish() == 0, "\n".join(tool.lines)
    assert forwards(adb_server) == []


def test_phone_not_online(adb_server, artifacts, run_tool):
    tool = run_tool("NOSUCHPHONE", artifacts)
    assert tool.next_event() == (
        "error", "NOSUCHPHONE is not online; plug it in via USB or run `tarnquill connect`")
    assert tool.finish() == 1


@pytest.mark.parametrize("fault,expect_log,installed", [
    ("other_signer", "companion signed with another key, reinstalling", True),
    ("refused", "companion not installed: adb: pm install: Performing Streamed Install\nFailure", False),
])
def test_companion_install_trouble_does_not_stop_the_session(adb_server, make_phone, artifacts, run_tool, fault,
                                                             expect_log, installed):
    phone = make_phone()
    if fault == "other_signer":
        phone.install_companion(signer="other")
    else:
        phone.faults.install = "refused"
    tool = run_tool(phone.adb_serial(), artifacts)
    tool.started()
    assert tool.log_matching(expect_log.split("\n")[0])
    assert bool(phone.state.text_file(f"{WORKDIR}/companion.version")) == installed
    grants = [line for line in phone.journal.shell_lines() if line.startswith("pm grant")]
    assert len(grants) == (3 if installed else 0)


def test_companion_setup_command_failing_as_an_adb_operation_is_only_a_warning(adb_server, make_phone, artifacts,
                                                                                 run_tool):
    phone = make_phone()
    phone.install_companion(tag=artifacts.companion_tag)
    register = ("am broadcast -f 0x20 -n space.orvel.tarnquill.companion/.WirelessDebugReceiver "
                "-a space.orvel.tarnquill.companion.REGISTER")

    async def never_answers(line):
        import asyncio
        await asyncio.sleep(3600)
    phone.script[register] = never_answers
    first_grant = "pm grant space.orvel.tarnquill.companion android.permission.WRITE_SECURE_SETTINGS"
    phone.script[first_grant] = "Operation not allowed: java.lang.SecurityException\n"
    tool = run_tool(phone.adb_serial(), artifacts)
    started = tool.started()
    assert started["server_task"] == "1"
    assert tool.log_matching("WARN tarnquill_core::bootstrap: companion set-up command failed")
    assert tool.log_matching("companion can't auto-enable wireless debugging, pm grant failed: Operation not allowed")
    lines = phone.journal.shell_lines()
    assert lines.index(first_grant) < lines.index(register)
    assert phone.journal.records("server", event="started")


def test_phone_on_two_transports_asked_for_by_hardware_serial_uses_the_first_listed(adb_server, make_phone,
                                                                                     artifacts, run_tool):
    phone = make_phone(serial="TWOWAYS1")
    second = phone.listen()
    attach(phone, adb_server, port=second)
    mine = (phone.adb_serial(), phone.adb_serial(second))
    listed = [serial for serial in adb_server.devices() if serial in mine]
    assert len(listed) == 2
    tool = run_tool("TWOWAYS1", artifacts, companion=False)
    assert tool.started()["serial"] == listed[0]
    tool.interrupt()
    assert tool.finish() == 0, "\n".join(tool.lines)
    assert forwards(adb_server) == []
