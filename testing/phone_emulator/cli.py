"""`phone-emulator`: one fake phone attached to an adb server until Ctrl+C."""

import argparse
import os
import signal
import sys
import threading

from .adb_host import AdbHostError, AdbServer, attach, detach
from .phone import Phone


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="phone-emulator", description=__doc__)
    parser.add_argument("--serial", default="EMU0001", help="the phone's ro.serialno")
    parser.add_argument("--model", default="Pixel 7", help="the phone's ro.product.model")
    parser.add_argument("--marketname", default="", help="the phone's ro.product.marketname")
    parser.add_argument("--port", type=int, default=0, help="TCP port of the fake device (default: a free one)")
    parser.add_argument("--companion", action="store_true", help="start with the companion app installed")
    parser.add_argument("--journal", action="store_true", help="print every journal record as it happens")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        server = AdbServer.from_socket_spec(os.environ.get("ADB_SERVER_SOCKET", "tcp:127.0.0.1:5037"))
    except (AdbHostError, ValueError) as err:
        print(f"phone-emulator: {err}", file=sys.stderr)
        return 2
    phone = Phone(serial=args.serial, model=args.model, marketname=args.marketname)
    if args.companion:
        phone.install_companion()
    if args.journal:
        add = phone.journal.add

        def echo(kind, **fields):
            record = add(kind, **fields)
            print({k: v for k, v in record.items() if k != "time"}, flush=True)
            return record
        phone.journal.add = echo
    phone.start(args.port or None)
    try:
        serial = attach(phone, server)
    except (AdbHostError, OSError) as err:
        print(f"phone-emulator: cannot attach to the adb server at {server.host}:{server.port}: {err}",
              file=sys.stderr)
        phone.stop()
        return 1
    print(f"phone {args.serial} ({args.model}) attached as {serial}; Ctrl+C stops it", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    try:
        detach(phone, server)
    except OSError:
        pass
    phone.stop()
    return 0
