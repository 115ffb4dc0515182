"""Messages of the adb device transport: a 24-byte little-endian header and a payload."""

import struct
from dataclasses import dataclass

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257

VERSION = 0x01000001
MAX_PAYLOAD = 1024 * 1024

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3

HEADER = struct.Struct("<6I")

NAMES = {
    A_SYNC: "SYNC", A_CNXN: "CNXN", A_AUTH: "AUTH", A_OPEN: "OPEN",
    A_OKAY: "OKAY", A_CLSE: "CLSE", A_WRTE: "WRTE",
}


class PacketError(Exception):
    pass


@dataclass
class Header:
    command: int
    arg0: int
    arg1: int
    length: int


def encode_header(command: int, arg0: int, arg1: int, payload: bytes, checksum: bool = False) -> bytes:
    # Peers of version 0x01000001 and later skip the checksum, so it is only
    # filled in when asked.
    check = sum(payload) & 0xFFFFFFFF if checksum else 0
    return HEADER.pack(command, arg0, arg1, len(payload), check, command ^ 0xFFFFFFFF)


def decode_header(raw: bytes, max_payload: int = MAX_PAYLOAD) -> Header:
    command, arg0, arg1, length, _check, magic = HEADER.unpack(raw)
    if magic != command ^ 0xFFFFFFFF:
        raise PacketError(f"bad magic {magic:#010x} for command {command:#010x}")
    if command not in NAMES:
        raise PacketError(f"unknown command {command:#010x}")
    if length > max_payload:
        raise PacketError(f"payload of {length} bytes exceeds {max_payload}")
    return Header(command, arg0, arg1, length)


def banner(props: dict, features: list) -> bytes:
    parts = [f"{k}={props.get(k, '')}" for k in ("ro.product.name", "ro.product.model", "ro.product.device")]
    parts.append("features=" + ",".join(features))
    return ("device::" + ";".join(parts)).encode()
