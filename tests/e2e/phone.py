"""A simulated phone: the phone's side of the QL1 channel, written from the channel's description (P-256
agreement, HKDF/HMAC-SHA256, AES-256-GCM records with implicit counters), independent of the host's code.

    phone = Phone(port)
    phone.connect()
    phone.pair(read_code())          # pair.begin / pair.hi / pair.conf / pair.ok; keeps the keys
    phone.close()
    phone.connect(); phone.open_session()   # hello with channel fields / hi / ql.conf / ql.ok
    phone.send({"t": "ping"}); phone.recv("pong")

A Phone keeps its static key, device id and the host's key between connections; Phone(port, keys=p.keys)
is the same phone on another object (a second phone is simply another Phone()).
"""
import base64
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import ql1_constants as C

COUNTER_LIMIT = 1 << 32


def b64(b):
    return base64.b64encode(b).decode("ascii")


def unb64(s):
    return base64.b64decode(s.encode("ascii"), validate=True)


def lp(x):
    if isinstance(x, str):
        x = x.encode("utf-8")
    assert len(x) <= 0xFFFF
    return struct.pack(">H", len(x)) + x


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def load_spki(der):
    return serialization.load_der_public_key(der)


def ecdh(private_key, public_key):
    return private_key.exchange(ec.ECDH(), public_key)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand32(prk, info):
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def mac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def code_bytes(code):
    norm = "".join(ch for ch in code.upper().replace("I", "1").replace("L", "1").replace("O", "0") if ch.isalnum())
    assert len(norm) == 12, code
    v = 0
    for ch in norm:
        v = (v << 5) | C.CROCKFORD.index(ch)
    return struct.pack(">Q", v)


def device_tag(nonce, spk_phone):
    return hashlib.sha256(lp(C.DEVICE_TAG_LABEL) + lp(nonce) + lp(spk_phone)).digest()


def seal(json_bytes, key, prefix, counter):
    plain = struct.pack(">I", len(json_bytes)) + json_bytes
    plain += b"\x00" * ((-len(plain)) % 64)
    nonce = prefix + struct.pack(">Q", counter)
    return AESGCM(key).encrypt(nonce, plain, None)


def open_record(record, key, prefix, counter):
    nonce = prefix + struct.pack(">Q", counter)
    plain = AESGCM(key).decrypt(nonce, record, None)
    (n,) = struct.unpack(">I", plain[:4])
    assert 4 + n <= len(plain)
    return plain[4:4 + n]


class ProtocolError(AssertionError):
    pass


class Phone:
    def __init__(self, port, host="127.0.0.1", keys=None, name="Test Phone", platform="test"):
        self.addr = (host, port)
        self.keys = keys if keys is not None else {
            "static": ec.generate_private_key(ec.SECP256R1()),
            "dev": str(uuid.uuid4()),
            "name": name,
            "platform": platform,
            "host_spk": None,
            "hid": None,
        }
        self.sock = None
        self.buf = b""
        self.inbox = []
        self.sealed = False
        self.key_in = self.key_out = None
        self.counter_in = self.counter_out = 0

    # ---- connection

    def connect(self, timeout=5.0):
        self.close()
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection(self.addr, timeout=2.0)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf, self.inbox, self.sealed = b"", [], False
        self.counter_in = self.counter_out = 0
        return self

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None

    # ---- lines

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_plain(self, obj):
        self.send_raw(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def send(self, obj):
        """One message: sealed once the session is open, plaintext before."""
        data = json.dumps(obj, separators=(",", ":")).encode()
        if not self.sealed:
            self.send_raw(data + b"\n")
            return
        self.send_raw(self.seal_line(data))

    def seal_line(self, data):
        rec = seal(data, self.key_out, C.PREFIX_PHONE_TO_HOST, self.counter_out)
        self.counter_out += 1
        return base64.b64encode(rec) + b"\n"

    def _read_line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the host closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def _decode(self, line):
        if self.sealed:
            try:
                rec = base64.b64decode(line, validate=True)
            except Exception:
                # Only the handshake's own replies may come in the clear, never after the session opened.
                raise ProtocolError("a line in the clear after the session opened: %r" % line[:200])
            data = open_record(rec, self.key_in, C.PREFIX_HOST_TO_PHONE, self.counter_in)
            self.counter_in += 1
            return json.loads(data)
        return json.loads(line)

    def recv(self, t=None, timeout=5.0):
        """The next message (of type t, when given; others that arrive first are kept for later)."""
        for i, m in enumerate(self.inbox):
            if t is None or m.get("t") == t:
                return self.inbox.pop(i)
        deadline = time.time() + timeout
        while True:
            line = self._read_line(deadline)
            if line is None:
                raise TimeoutError("no %s within %.1f s (kept: %s)" % (t or "message", timeout,
                                                                      [m.get("t") for m in self.inbox]))
            if not line:
                continue
            m = self._decode(line)
            if t is None or m.get("t") == t:
                return m
            self.inbox.append(m)

    def expect_nothing(self, t=None, wait=0.5):
        try:
            m = self.recv(t, timeout=wait)
        except TimeoutError:
            return
        raise ProtocolError("unexpected message %r" % (m,))

    def is_closed(self, wait=2.0):
        """True when the host closes the connection within `wait` seconds."""
        deadline = time.time() + wait
        while time.time() < deadline:
            r, _, _ = select.select([self.sock], [], [], deadline - time.time())
            if not r:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionError:
                return True
            if not chunk:
                return True
            self.buf += chunk
        return False

    # ---- pairing

    def pair(self, code, expect_ok=True, mac_override=None):
        """`code`: the pairing code, or a function that gives it once "pair.hi" arrived (the host mints
        the code on "pair.begin")."""
        k = self.keys
        eph = ec.generate_private_key(ec.SECP256R1())
        spk_phone, epk_phone = spki(k["static"].public_key()), spki(eph.public_key())
        self.send_plain({"t": "pair.begin", "dev": k["dev"], "spk": b64(spk_phone), "epk": b64(epk_phone),
                         "name": k["name"], "plat": k["platform"]})
        hi = self.recv()
        if hi.get("t") != "pair.hi":
            raise ProtocolError("pair.begin answered %r" % (hi,))
        spk_host, epk_host = unb64(hi["spk"]), unb64(hi["epk"])
        z = ecdh(eph, load_spki(epk_host))
        th = hashlib.sha256(lp(C.PAIRING_TRANSCRIPT_LABEL) + lp(k["dev"]) + lp(hi["hid"]) + lp(spk_phone) +
                            lp(spk_host) + lp(epk_phone) + lp(epk_host) + lp(k["name"]) + lp(hi["name"])).digest()
        prk = hkdf_extract(th, z + code_bytes(code() if callable(code) else code))
        mac_phone = mac(hkdf_expand32(prk, C.PAIRING_PHONE_KEY_INFO), C.PHONE_CONFIRMATION)
        mac_host = mac(hkdf_expand32(prk, C.PAIRING_HOST_KEY_INFO), C.HOST_CONFIRMATION)
        self.send_plain({"t": "pair.conf", "mac": b64(mac_override or mac_phone)})
        reply = self.recv()
        if not expect_ok:
            return reply
        if reply.get("t") != "pair.ok" or unb64(reply["mac"]) != mac_host:
            raise ProtocolError("pairing failed: %r" % (reply,))
        k["host_spk"], k["hid"] = spk_host, hi["hid"]
        return reply

    # ---- session

    def hello(self, v=2, name=None, channel=True):
        """Sends a hello; with channel fields it starts a session (returns the ephemeral key and nonce)."""
        k = self.keys
        msg = {"t": "hello", "name": name or k["name"], "v": v}
        if not channel:
            self.send_plain(msg)
            return None
        eph = ec.generate_private_key(ec.SECP256R1())
        nonce = os.urandom(16)
        spk_phone = spki(k["static"].public_key())
        msg.update({"ql": 1, "tag": b64(device_tag(nonce, spk_phone)), "n": b64(nonce), "epk": b64(spki(eph.public_key()))})
        self.send_plain(msg)
        return eph, nonce

    def session_keys(self, eph, nonce, hi):
        k = self.keys
        spk_phone, epk_phone = spki(k["static"].public_key()), spki(eph.public_key())
        epk_host, nonce_host = unb64(hi["epk"]), unb64(hi["n"])
        host_static = load_spki(k["host_spk"])
        host_eph = load_spki(epk_host)
        zee, zes, zse = ecdh(eph, host_eph), ecdh(eph, host_static), ecdh(k["static"], host_eph)
        th = hashlib.sha256(lp(C.SESSION_TRANSCRIPT_LABEL) + lp(k["dev"]) + lp(hi["hid"]) + lp(spk_phone) +
                            lp(k["host_spk"]) + lp(epk_phone) + lp(epk_host) + lp(nonce) + lp(nonce_host)).digest()
        prk = hkdf_extract(th, zee + zes + zse)
        return {
            "p2h": hkdf_expand32(prk, C.PHONE_TO_HOST_KEY_INFO),
            "h2p": hkdf_expand32(prk, C.HOST_TO_PHONE_KEY_INFO),
            "mac_phone": mac(hkdf_expand32(prk, C.PHONE_TO_HOST_MAC_INFO), C.PHONE_CONFIRMATION),
            "mac_host": mac(hkdf_expand32(prk, C.HOST_TO_PHONE_MAC_INFO), C.HOST_CONFIRMATION),
        }

    def open_session(self, v=2, trailing=b""):
        """Runs the reconnect handshake; returns the "hi". `trailing` goes out in the same write as "ql.conf"
        (already sealed lines, say)."""
        eph, nonce = self.hello(v=v)
        hi = self.recv()
        if hi.get("t") != "hi" or "epk" not in hi:
            raise ProtocolError("hello answered %r" % (hi,))
        keys = self.session_keys(eph, nonce, hi)
        self.key_in, self.key_out = keys["h2p"], keys["p2h"]
        self.counter_in = self.counter_out = 0
        conf = json.dumps({"t": "ql.conf", "mac": b64(keys["mac_phone"])}, separators=(",", ":")).encode() + b"\n"
        extra = trailing(self) if callable(trailing) else trailing
        self.send_raw(conf + extra)
        ok = json.loads(self._read_line(time.time() + 5.0) or b"null")
        if not ok or ok.get("t") != "ql.ok" or unb64(ok["mac"]) != keys["mac_host"]:
            raise ProtocolError("ql.conf answered %r" % (ok,))
        self.sealed = True
        return hi
