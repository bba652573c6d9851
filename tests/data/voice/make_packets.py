#!/usr/bin/env python3
"""Writes packets.json: "yv1" voice packets sealed with AES-256-GCM by
python3-cryptography, for the relay's packet table test. Run once; the
output is kept beside this script. Keys, tokens and nonces are fixed so the
file is reproducible."""

import json
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SEATS = [
    {"participant": 1, "room": "r", "token": 0x1111111111111111, "key": bytes(range(32))},
    {"participant": 2, "room": "r", "token": 0x2222222222222222, "key": bytes(range(32, 64))},
    {"participant": 3, "room": "other", "token": 0x3333333333333333, "key": bytes(range(64, 96))},
]
BY_ID = {s["participant"]: s for s in SEATS}
counter = 0


def nonce():
    global counter
    counter += 1
    return struct.pack(">IQ", 0xABCD0000, counter)


def packet(seat, seq, plaintext, kind=1, magic=b"YV", version=1, token=None, sender=0, value=0x01020304,
           key=None, length=None):
    s = BY_ID[seat]
    token = s["token"] if token is None else token
    key = s["key"] if key is None else key
    header = magic + bytes([version, kind]) + struct.pack(">QQII", token, sender, seq, value) + nonce()
    sealed = AESGCM(key).encrypt(header[28:40], plaintext, header)
    out = header + sealed
    if length is not None:
        out = out[:length]
    return out


def tamper(p, offset, xor=0x01):
    b = bytearray(p)
    b[offset] ^= xor
    return bytes(b)


audio = b"opus-frame-" + bytes(range(40))
cases = []


def case(name, p, expect, plaintext=None):
    c = {"name": name, "packet": p.hex(), "expect": expect}
    if plaintext is not None:
        c["plaintext"] = plaintext.hex()
    cases.append(c)


first = packet(1, 100, audio)
case("first audio packet of a seat, any sequence", first, "forwarded", audio)
case("the same packet again", first, "voice relay dropped a frame: replayed or old sequence")
case("highest + 1", packet(1, 101, audio), "forwarded", audio)
case("highest - 63", packet(1, 38, audio), "forwarded", audio)
case("highest - 63 again", packet(1, 38, audio), "voice relay dropped a frame: replayed or old sequence")
case("highest - 64", packet(1, 37, audio), "voice relay dropped a frame: replayed or old sequence")
case("55 bytes", packet(1, 102, b"", length=55), "voice relay dropped a frame: not a yv1 packet")
case("wrong magic", packet(1, 102, audio, magic=b"YW"), "voice relay dropped a frame: not a yv1 packet")
case("format version 2", packet(1, 102, audio, version=2), "voice relay dropped a frame: not a yv1 packet")
case("token 0", packet(1, 102, audio, token=0), "voice relay dropped a frame: not a yv1 packet")
case("1201 bytes", packet(1, 102, bytes(1201 - 56)), "voice relay dropped a frame: larger than the packet limit")
case("token of no seat", packet(1, 102, audio, token=0x4444444444444444),
     "voice relay dropped a frame: unknown seat")
case("sealed with another seat's key", packet(1, 102, audio, key=BY_ID[2]["key"]),
     "voice relay dropped a frame: authentication failed")
case("value at offset 24 changed", tamper(packet(1, 102, audio), 24),
     "voice relay dropped a frame: authentication failed")
case("kind byte changed", tamper(packet(1, 102, audio), 3, 0x03),
     "voice relay dropped a frame: authentication failed")
case("sequence changed", tamper(packet(1, 102, audio), 23),
     "voice relay dropped a frame: authentication failed")
case("ciphertext changed", tamper(packet(1, 102, audio), 45),
     "voice relay dropped a frame: authentication failed")
case("kind 1, empty plaintext (56 bytes)", packet(1, 102, b""),
     "voice relay dropped a frame: rejected plaintext or sender")
case("kind 2 with 00", packet(1, 103, b"\x00", kind=2), "accepted")
case("kind 2 with 01", packet(1, 104, b"\x01", kind=2), "voice relay dropped a frame: rejected plaintext or sender")
case("kind 2 with 00 00", packet(1, 104, b"\x00\x00", kind=2),
     "voice relay dropped a frame: rejected plaintext or sender")
case("kind 3 with 32 bytes", packet(1, 104, bytes(32), kind=3), "accepted")
case("kind 3 with 33 bytes", packet(1, 105, bytes(33), kind=3),
     "voice relay dropped a frame: rejected plaintext or sender")
case("kind 3 empty", packet(1, 105, b"", kind=3), "accepted")
case("kind 0", packet(1, 106, audio, kind=0), "voice relay dropped a frame: rejected plaintext or sender")
case("kind 4", packet(1, 106, audio, kind=4), "voice relay dropped a frame: rejected plaintext or sender")
case("sender field not 0", packet(1, 106, audio, sender=2), "voice relay dropped a frame: rejected plaintext or sender")
case("rejected packets left the window alone", packet(1, 106, audio), "forwarded", audio)
case("largest packet, 1200 bytes", packet(1, 107, bytes(range(256)) * 4 + bytes(1200 - 56 - 1024)), "forwarded",
     bytes(range(256)) * 4 + bytes(1200 - 56 - 1024))
# A seat alone in its room: validated, never forwarded; the sequence wraps.
case("alone: 2^32 - 1", packet(3, 0xFFFFFFFF, audio), "accepted")
case("alone: 0 after 2^32 - 1 is newer", packet(3, 0, audio), "accepted")
case("alone: a jump of 100", packet(3, 100, audio), "accepted")
case("alone: 0 is now too old", packet(3, 0, audio), "voice relay dropped a frame: replayed or old sequence")
case("alone: 99 was not marked by the jump", packet(3, 99, audio), "accepted")

seats = [{"participant": s["participant"], "room": s["room"], "token": "%016x" % s["token"], "key": s["key"].hex()}
         for s in SEATS]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packets.json")
with open(out, "w") as f:
    json.dump({"seats": seats, "cases": cases}, f, indent=1)
    f.write("\n")
