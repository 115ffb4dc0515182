"""`phone-emulator`: one fake phone attached to an adb server until Ctrl+C."""

import argparse
import json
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
    parser.add_argument("--server", metavar="TAG", help="start with a server of this version tag running")
    parser.add_argument("--audio-hz", type=int, help="frequency of the tone on the audio socket")
    parser.add_argument("--mic-hz", type=int, help="frequency of the tone on the microphone socket")
    parser.add_argument("--pcm-split", action="store_true", help="write PCM in pieces of random odd sizes")
    parser.add_argument("--journal", action="store_true", help="print every journal record as a JSON line")
    parser.add_argument("--journal-file", metavar="PATH", help="append every journal record to PATH as a JSON line")
    parser.add_argument("--control", action="store_true",
                        help="take commands on standard input, one a line, each answered with \"ok COMMAND\": "
                             "server_exit, close_control, identity ID|NAME, no_identity, pair_reply TEXT, pair_hang")
    return parser.parse_args(argv)


def _plain(value):
    return value.hex() if isinstance(value, bytes) else str(value)


def _command(phone, line: str) -> bool:
    word, _, rest = line.partition(" ")
    st = phone.state
    if word == "server_exit":
        phone.server_exit()
    elif word == "close_control":
        phone.close_control()
    elif word == "identity":
        phone_id, _, name = rest.partition("|")
        st.link_identity = (phone_id, name)
    elif word == "no_identity":
        st.link_identity = None
    elif word == "pair_reply":
        st.pair_reply = rest
    elif word == "pair_hang":
        st.pair_hang = True
    else:
        return False
    return True


def _take_commands(phone, stop):
    for line in sys.stdin:
        line = line.rstrip("\n")
        answer = "ok" if _command(phone, line) else "unknown"
        print(f"{answer} {line}", flush=True)
    stop.set()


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
    if args.server:
        phone.install_server(args.server, running=True)
    if args.audio_hz:
        phone.tones["tarnquill-audio"] = args.audio_hz
    if args.mic_hz:
        phone.tones["tarnquill-mic"] = args.mic_hz
    phone.faults.pcm_split = args.pcm_split
    sinks = []
    if args.journal:
        sinks.append(sys.stdout)
    if args.journal_file:
        sinks.append(open(args.journal_file, "a", encoding="utf-8"))
    if sinks:
        add = phone.journal.add

        def echo(kind, **fields):
            record = add(kind, **fields)
            line = json.dumps(record, default=_plain, ensure_ascii=False)
            for sink in sinks:
                sink.write(line + "\n")
                sink.flush()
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
    # In place before the line that tells the user Ctrl+C stops it.
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print(f"phone {args.serial} ({args.model}) attached as {serial}; Ctrl+C stops it", flush=True)
    if args.control:
        threading.Thread(target=_take_commands, args=(phone, stop), daemon=True).start()
    stop.wait()
    try:
        detach(phone, server)
    except OSError:
        pass
    phone.stop()
    return 0
