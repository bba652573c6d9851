#!/usr/bin/env python3
"""A test device for the Syncplay device handshake (loopback only).

Connects to a Syncplay server, sends a Hello that announces the extension,
answers the challenge with an ECDSA P-256 key and prints every line the
server sends, one JSON document per line, until the server closes the
connection, the state "approved" was followed by the Hello reply (with
--until-joined), or --timeout seconds pass.

  ecdsa_test_client.py --port 8999 --username alice --key dev.pem --request-access
  ecdsa_test_client.py --key dev.pem --fingerprint     # print the key's fingerprint

The key file (PEM, PKCS#8) is made when it does not exist, so the same
device can come back. Needs python3-cryptography (Debian package).
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

# Must equal the server's: the first line of every signed challenge.
SIGNATURE_DOMAIN = "corvanith-syncplay-device-auth/1"
assert len(SIGNATURE_DOMAIN) == 32


def load_key(path):
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    if path:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return key


def spki_der(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def fingerprint(der):
    h = hashlib.sha256(der).hexdigest().upper()[:16]
    return "-".join(h[i:i + 4] for i in range(0, 16, 4))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int)
    ap.add_argument("--username", default="device-user")
    ap.add_argument("--room", default="lobby")
    ap.add_argument("--password")
    ap.add_argument("--device-name", default="Test device")
    ap.add_argument("--request-access", action="store_true")
    ap.add_argument("--key", help="PEM private key file, made when missing")
    ap.add_argument("--fingerprint", action="store_true", help="print the key's fingerprint and exit")
    ap.add_argument("--until-joined", action="store_true", help="exit 0 once the Hello reply arrived")
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()

    key = load_key(args.key)
    der = spki_der(key)
    if args.fingerprint:
        print(fingerprint(der))
        return 0
    if args.port is None:
        ap.error("--port is required")
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        ap.error("tests talk to loopback only")

    hello = {"username": args.username, "room": {"name": args.room}, "version": "1.7.0",
             "features": {"corvanith": {"protocol": 1}}}
    if args.password is not None:
        hello["password"] = args.password

    deadline = time.monotonic() + args.timeout
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    sock.sendall((json.dumps({"Hello": hello}) + "\r\n").encode())
    buf = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return 0
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            line = line.strip()
            if not line:
                continue
            print(line.decode(), flush=True)
            msg = json.loads(line)
            challenge = msg.get("Corvanith", {}).get("challenge") if isinstance(msg, dict) else None
            if challenge:
                signed = "\n".join([SIGNATURE_DOMAIN, challenge["serverId"], challenge["nonce"]]).encode()
                sig = key.sign(signed, ec.ECDSA(hashes.SHA256()))
                auth = {"publicKey": base64.b64encode(der).decode(), "signature": base64.b64encode(sig).decode(),
                        "deviceName": args.device_name, "requestAccess": args.request_access}
                sock.sendall((json.dumps({"Corvanith": {"auth": auth}}) + "\r\n").encode())
            if args.until_joined and isinstance(msg, dict) and "Hello" in msg:
                return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
