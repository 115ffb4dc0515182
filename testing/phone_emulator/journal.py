"""Thread-safe record of everything the phone received and did."""

import threading
import time


INPUT_TYPES = ("Touch", "Scroll", "Key", "InjectText", "RotateScreen")


class Journal:
    """Records are plain dicts with a "kind" key; tests read them from any thread."""

    def __init__(self):
        self._records = []
        self._cond = threading.Condition()

    def add(self, kind: str, **fields):
        record = {"kind": kind, "time": time.monotonic(), **fields}
        with self._cond:
            self._records.append(record)
            self._cond.notify_all()
        return record

    def records(self, kind: str = None, **match):
        with self._cond:
            items = list(self._records)
        return [r for r in items if _matches(r, kind, match)]

    def wait_for(self, kind: str = None, timeout: float = 30.0, count: int = 1, **match):
        """Wait until `count` records match; returns them or raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._records if _matches(r, kind, match)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {count} x {kind} {match} in journal; have {self._records[-20:]}")
                self._cond.wait(left)

    def shell_lines(self):
        return [r["line"] for r in self.records("shell")]

    def unexpected(self):
        return [r["line"] for r in self.records("shell", known=False)]

    def pushes(self):
        return self.records("push")

    def opens(self):
        return [r["service"] for r in self.records("open")]

    def frames(self, direction: str = None, socket: str = "tarnquill"):
        match = {"socket": socket}
        if direction:
            match["direction"] = direction
        return self.records("frame", **match)

    def inputs(self):
        """(type, message) of the input the computer sent on control connections, in order."""
        return [(r["type"], r["message"]) for r in self.frames("in") if r["type"] in INPUT_TYPES]

    def clear(self):
        with self._cond:
            self._records.clear()


def _matches(record, kind, match):
    if kind is not None and record["kind"] != kind:
        return False
    return all(record.get(k) == v for k, v in match.items())
