"""A fake Android phone that Debian's adb server attaches as a TCP device."""

from .adb_host import AdbHostError, AdbServer, attach, detach
from .messages import payload_tag
from .phone import Phone, free_port
from .shell import REMOTE_STATE, Reply, start_command

__all__ = ["AdbHostError", "AdbServer", "Phone", "attach", "detach", "free_port", "payload_tag", "REMOTE_STATE",
           "Reply", "start_command"]
