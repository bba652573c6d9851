#!/usr/bin/env python3
"""Opens relay-made "yv1" copies with python3-cryptography.
Input (argv[1]): JSON list of {"key": hex, "packet": hex}. Prints one line
per packet: the plaintext in hex, or "FAIL"."""

import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

for item in json.load(open(sys.argv[1])):
    p = bytes.fromhex(item["packet"])
    try:
        print(AESGCM(bytes.fromhex(item["key"])).decrypt(p[28:40], p[40:], p[:40]).hex())
    except Exception:
        print("FAIL")
