"""The phone's shell: answers the exact command lines the computer sends."""

import asyncio
import hashlib
import re
from dataclasses import dataclass

from .state import COMPANION, OLD_COMPANION, OLD_WORKDIR, WORKDIR

SERVER_JAR = f"{WORKDIR}/server.jar"
SERVER_NAME = "tarnquill-srv"
MAIN_CLASS = "space.orvel.tarnquill.Main"
APK = f"{WORKDIR}/companion.apk"

REMOTE_STATE = (f"cat {WORKDIR}/version 2>/dev/null; echo '|'; cat {WORKDIR}/companion.version 2>/dev/null; "
                f"echo '|'; pm path {COMPANION} 2>/dev/null")
LISTER = (f"{{ pidof {SERVER_NAME}; for p in $(pidof app_process); do grep -qa {MAIN_CLASS} /proc/$p/cmdline "
          "2>/dev/null && echo $p; done; }")
START_PREFIX = (f"for p in $({LISTER}); do kill $p; done; i=0; while [ -n \"$({LISTER})\" ] && [ $i -lt 30 ]; "
                f"do sleep 0.1; i=$((i+1)); done; CLASSPATH={SERVER_JAR} exec app_process / "
                f"--nice-name={SERVER_NAME} {MAIN_CLASS} ")
START_SUFFIX = " 2>&1"

_QUOTED = r"'((?:[^']|'\\'')*)'"
_PAIR = re.compile(
    rf"am broadcast -f 0x20 -n {re.escape(COMPANION)}/\.PairReceiver -a {re.escape(COMPANION)}\.PAIR"
    + "".join(rf" --es {name} {_QUOTED}" for name in ("pc_id", "pc_name", "fp", "addrs", "secret", "serial")))
_START = re.compile(re.escape(START_PREFIX) + r"(\S*)" + re.escape(START_SUFFIX))
_GETPROP = re.compile(r"getprop ([A-Za-z0-9_.\-]+)")
_CAT = re.compile(r"cat (/[^\s;|&<>]*)")


@dataclass
class Reply:
    """A scripted answer: printed after `delay` seconds, or never when `hang`."""
    output: str = ""
    delay: float = 0.0
    hang: bool = False

    async def produce(self):
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.hang:
            await asyncio.Event().wait()
        return self.output


def start_command(tag: str) -> str:
    return START_PREFIX + tag + START_SUFFIX


def shell_unquote(word: str) -> str:
    return word.replace("'\\''", "'")


def not_found(line: str) -> str:
    words = line.split()
    name = words[0] if words else ""
    return f"/system/bin/sh: {name}: inaccessible or not found\n"


def broadcast_output(action: str, component: str, extras: bool = False, data: str = None) -> str:
    has = " (has extras)" if extras else ""
    done = "Broadcast completed: result=0\n" if data is None else f'Broadcast completed: result=-1, data="{data}"\n'
    return f"Broadcasting: Intent {{ act={action} flg=0x20 cmp={component}{has} }}\n" + done


class Shell:
    """Maps one command line to its output; the phone-side server start stays running."""

    def __init__(self, phone):
        self.phone = phone
        st = phone.state
        self.exact = {
            REMOTE_STATE: self.remote_state,
            f"mkdir -p {WORKDIR}": lambda: self.mkdir(WORKDIR),
            f"pm install -r -g {APK}": self.pm_install,
            f"pm uninstall {COMPANION}": lambda: self.pm_uninstall(COMPANION),
            f"rm -f {APK}": lambda: self.rm(APK),
            f"pm uninstall {OLD_COMPANION} 2>&1; rm -rf {OLD_WORKDIR}": self.remove_old_companion,
            f"cmd notification allow_listener {COMPANION}/.NotificationService":
                lambda: self.allow_listener(f"{COMPANION}/.NotificationService"),
            f"dumpsys deviceidle whitelist +{COMPANION}": lambda: self.idle_whitelist(COMPANION),
            f"am broadcast -f 0x20 -n {COMPANION}/.WirelessDebugReceiver -a {COMPANION}.REGISTER":
                self.register_broadcast,
            f"am broadcast -f 0x20 -n {COMPANION}/.PairReceiver -a {COMPANION}.IDENTITY": self.identity_broadcast,
            "getprop ro.product.marketname; getprop ro.product.model":
                lambda: f"{st.getprop('ro.product.marketname')}\n{st.getprop('ro.product.model')}\n",
            "cmd bluetooth_manager enable": lambda: "",
            "am start -a android.settings.BLUETOOTH_SETTINGS":
                lambda: "Starting: Intent { act=android.settings.BLUETOOTH_SETTINGS }\n",
        }
        for permission in ("WRITE_SECURE_SETTINGS", "POST_NOTIFICATIONS", "SEND_SMS"):
            self.exact[f"pm grant {COMPANION} android.permission.{permission}"] = \
                (lambda p=permission: self.pm_grant(COMPANION, f"android.permission.{p}"))
        self.patterns = [
            (_START, self.start_server),
            (_PAIR, self.pair_broadcast),
            (_GETPROP, lambda m: st.getprop(m.group(1)) + "\n"),
            (_CAT, self.cat),
        ]

    async def run(self, line: str, stream, service: str):
        """Runs one line; output goes to the stream, which the caller closes afterwards."""
        scripted = self.phone.script.get(line)
        handler, match = self._find(line)
        self.phone.journal.add("shell", line=line, service=service, known=handler is not None or scripted is not None)
        if self.phone.faults.shell_delay:
            await asyncio.sleep(self.phone.faults.shell_delay)
        if isinstance(scripted, Reply):
            output = scripted.produce()
        elif scripted is not None:
            output = scripted(line) if callable(scripted) else scripted
        elif handler is None:
            output = not_found(line)
        elif match is None:
            output = handler()
        else:
            output = handler(match)
        if asyncio.iscoroutine(output):
            output = await output
        if hasattr(output, "serve"):
            await output.serve(stream)
        elif output:
            await stream.write(output.encode("utf-8", "surrogateescape") if isinstance(output, str) else output)

    def _find(self, line):
        handler = self.exact.get(line)
        if handler is not None:
            return handler, None
        for pattern, fn in self.patterns:
            match = pattern.fullmatch(line)
            if match:
                return fn, match
        return None, None

    # Files.
    def cat(self, match):
        text = self.phone.state.read_file(match.group(1))
        if text is None:
            return f"cat: {match.group(1)}: No such file or directory\n"
        return text

    def remote_state(self):
        st = self.phone.state
        out = st.read_file(f"{WORKDIR}/version") or b""
        out += b"|\n"
        out += st.read_file(f"{WORKDIR}/companion.version") or b""
        out += b"|\n"
        path = st.package_path(COMPANION)
        if path:
            out += f"package:{path}\n".encode()
        return out

    def mkdir(self, path):
        if not self.phone.state.mkdirs(path):
            return f"mkdir: '{path}': Permission denied\n"
        return ""

    def rm(self, path, recursive=False):
        self.phone.state.remove(path, recursive)
        return ""

    # Packages.
    async def pm_install(self):
        faults = self.phone.faults
        st = self.phone.state
        while faults.install_held:
            await asyncio.sleep(0.02)
        if faults.install_delay:
            await asyncio.sleep(faults.install_delay)
        if faults.install == "hang":
            await asyncio.Event().wait()
        data = st.read_file(APK)
        if data is None:
            return f"Error: Can't open file: {APK}\nConsider using a file under /data/local/tmp/\n"
        if faults.install == "refused":
            return "Performing Streamed Install\nFailure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]\n"
        existing = st.packages.get(COMPANION)
        if existing is not None and existing.signer != "ours":
            return ("Performing Streamed Install\nFailure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package "
                    f"{COMPANION} signatures do not match newer version; ignoring!]\n")
        st.install_package(COMPANION, "ours", hashlib.sha256(data).hexdigest())
        self.phone.journal.add("installed", package=COMPANION, size=len(data))
        return "Performing Streamed Install\nSuccess\n"

    def pm_uninstall(self, package):
        st = self.phone.state
        if st.packages.pop(package, None) is None:
            return "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"
        st.granted = {g for g in st.granted if g[0] != package}
        self.phone.journal.add("uninstalled", package=package)
        return "Success\n"

    def remove_old_companion(self):
        out = self.pm_uninstall(OLD_COMPANION)
        self.rm(OLD_WORKDIR, recursive=True)
        return out

    def pm_grant(self, package, permission):
        st = self.phone.state
        if self.phone.faults.grant_refused:
            return self.phone.faults.grant_refused
        if package not in st.packages:
            return ("Exception occurred while executing 'grant':\n"
                    f"java.lang.IllegalArgumentException: Unknown package: {package}\n")
        st.granted.add((package, permission))
        return ""

    def allow_listener(self, component):
        self.phone.state.listeners.add(component)
        return ""

    def idle_whitelist(self, package):
        st = self.phone.state
        if package not in st.packages:
            return f"Package not found: {package}\n"
        st.idle_whitelist.add(package)
        return f"Added: {package}\n"

    # Broadcasts to the companion.
    def register_broadcast(self):
        self.phone.journal.add("broadcast", action=f"{COMPANION}.REGISTER",
                               delivered=COMPANION in self.phone.state.packages)
        return broadcast_output(f"{COMPANION}.REGISTER", f"{COMPANION}/.WirelessDebugReceiver")

    def identity_broadcast(self):
        st = self.phone.state
        data = None
        if COMPANION in st.packages and st.link_identity is not None:
            data = f"{st.link_identity[0]}|{st.link_identity[1]}"
        self.phone.journal.add("broadcast", action=f"{COMPANION}.IDENTITY", delivered=data is not None)
        return broadcast_output(f"{COMPANION}.IDENTITY", f"{COMPANION}/.PairReceiver", data=data)

    def pair_broadcast(self, match):
        st = self.phone.state
        names = ("pc_id", "pc_name", "fp", "addrs", "secret", "serial")
        extras = {name: shell_unquote(value) for name, value in zip(names, match.groups())}
        installed = COMPANION in st.packages
        if installed:
            st.pairings.append(extras)
        self.phone.journal.add("broadcast", action=f"{COMPANION}.PAIR", delivered=installed, extras=extras)
        if st.pair_hang:
            return Reply(hang=True).produce()
        return broadcast_output(f"{COMPANION}.PAIR", f"{COMPANION}/.PairReceiver", extras=True,
                                data=st.pair_reply if installed else None)

    # The phone-side server.
    def start_server(self, match):
        return self.phone.server_starter(match.group(1))
