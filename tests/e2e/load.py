"""What the long runs (scripts/soak, scripts/scale) read about the daemon: its descriptors, threads and
resident memory from /proc, and where the test companion client lives in the build they use."""
import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Usage:
    fds: int
    sockets: int  # of the fds: the child processes' pipes come and go, sockets are the connections
    threads: int
    rss_kib: int

    def __str__(self):
        return f"fds={self.fds} (sockets {self.sockets}) threads={self.threads} rss={self.rss_kib} KiB"


def usage(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:  # closed meanwhile
            pass
    return Usage(len(links), sum(link.startswith("socket:") for link in links), int(fields["Threads"][0]),
                 int(fields["VmRSS"][0]))


def companion_client(build_dir):
    """The test build has it among the tools; the release build (TQ_TESTS=OFF) beside the benchmarks."""
    for where in ("testing/tools", "bench"):
        path = build_dir / where / "companion_client"
        if path.exists():
            return path
    raise AssertionError(f"no companion_client in {build_dir}")


def pattern(index, f, size):
    """The companion client's load file `f` of phone `index`: its xorshift64 pattern, little-endian words."""
    mask = (1 << 64) - 1
    state = 2 * ((index + 1) * 1_000_003 + f) + 1
    out = bytearray()
    while len(out) < size:
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        out += state.to_bytes(8, "little")
    return bytes(out[:size])
