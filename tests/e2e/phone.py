"""A simulated phone: an independent implementation of the phone's side of the link, for end-to-end tests.

It pairs with the short code, reconnects with its stored keys, opens the QL1 session and exchanges sealed
lines. Written from the channel's description (python3-cryptography), not from the host's code.

    phone = Phone()
    phone.connect()
    phone.pair(host.pairing_code)        # plaintext handshake; remembers the host's static key
    phone.reconnect()                     # new connection, hello with channel fields, ql.conf
    phone.send({"t": "ping"})             # sealed once the session is open
    phone.recv("pong")
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import ql1_constants as C

PORT = 50808


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s, validate=True)


def lp(x):
    if isinstance(x, str):
        x = x.encode()
    assert len(x) <= 0xFFFF
    return struct.pack(">H", len(x)) + x


def _hmac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def _expand32(prk, info):
    return _hmac(prk, info + b"\x01")


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def load_spki(der):
    return serialization.load_der_public_key(der)


def ecdh(priv, pub):
    return priv.exchange(ec.ECDH(), pub)


def code_bytes(code):
    s = "".join(ch for ch in code.upper().replace("I", "1").replace("L", "1").replace("O", "0") if ch.isalnum())
    assert len(s) == 12, code
    v = 0
    for ch in s:
        v = (v << 5) | C.CROCKFORD.index(ch)
    return struct.pack(">Q", v)


def seal(obj_bytes, key, prefix, counter):
    p = struct.pack(">I", len(obj_bytes)) + obj_bytes
    p += b"\x00" * ((-len(p)) % 64)
    return AESGCM(key).encrypt(prefix + struct.pack(">Q", counter), p, None)


def open_record(rec, key, prefix, counter):
    p = AESGCM(key).decrypt(prefix + struct.pack(">Q", counter), rec, None)
    (n,) = struct.unpack(">I", p[:4])
    if 4 + n > len(p):
        raise ValueError("length field past the record")
    return p[4:4 + n]


class HandshakeFailed(Exception):
    pass


class Phone:
    def __init__(self, name="Test Phone", plat="ios", dev=None):
        self.name = name
        self.plat = plat
        self.dev = dev or str(uuid.uuid4()).upper()
        self.static = ec.generate_private_key(ec.SECP256R1())
        self.host_spk = None  # DER, learnt when pairing
        self.hid = None
        self.sock = None
        self._buf = b""
        self._reset_session()

    # ---- transport

    def _reset_session(self):
        self.open = False
        self.key_in = self.key_out = None
        self.counter_in = self.counter_out = 0

    def connect(self, host="127.0.0.1", port=PORT, timeout=10):
        self.close()
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = b""
        self._reset_session()
        return self

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_plain(self, obj):
        self.send_raw(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def send(self, obj):
        """Sealed when the session is open, plaintext otherwise."""
        if not self.open:
            return self.send_plain(obj)
        rec = seal(json.dumps(obj, separators=(",", ":")).encode(), self.key_out, C.PREFIX_PHONE_TO_HOST,
                   self.counter_out)
        self.counter_out += 1
        self.send_raw(base64.b64encode(rec) + b"\n")

    def read_line(self, timeout=5):
        """One raw line without its newline; None when the host closed the connection."""
        deadline = time.time() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no line from the host")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError("no line from the host")
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def recv_any(self, timeout=5):
        """The next message: opened when the session is open. None when the connection closed."""
        line = self.read_line(timeout)
        if line is None:
            return None
        if self.open:
            data = open_record(unb64(line), self.key_in, C.PREFIX_HOST_TO_PHONE, self.counter_in)
            self.counter_in += 1
            return json.loads(data)
        return json.loads(line)

    def recv(self, t=None, timeout=5):
        """The next message of type t (others are skipped and kept in self.skipped)."""
        deadline = time.time() + timeout
        while True:
            msg = self.recv_any(max(0.01, deadline - time.time()))
            if msg is None:
                raise ConnectionError("host closed the connection")
            if t is None or msg.get("t") == t:
                return msg
            self.skipped.append(msg)

    def drain(self, t, quiet=0.3):
        """Reads messages of type t until none comes for `quiet` seconds; returns how many came."""
        n = 0
        try:
            while True:
                self.recv(t, timeout=quiet)
                n += 1
        except (TimeoutError, OSError):
            return n

    skipped = []

    def closed_by_host(self, timeout=5):
        """True when the host closes the connection within timeout (lines that arrive are skipped)."""
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                if self.read_line(max(0.01, deadline - time.time())) is None:
                    return True
        except TimeoutError:
            return False
        except OSError:
            return True
        return False

    # ---- pairing

    def pair(self, code, host="127.0.0.1", port=PORT):
        """Pairs over the current connection (connecting first if needed). Returns the pair.ok message.

        `code` is the text the user would type, or a callable giving it once the host has shown it (the host
        mints a code when "pair.begin" arrives, so the code can only be read after sending it)."""
        if not self.sock:
            self.connect(host, port)
        eph = ec.generate_private_key(ec.SECP256R1())
        spk, epk = spki(self.static), spki(eph)
        self.send_plain({"t": "pair.begin", "dev": self.dev, "spk": b64(spk), "epk": b64(epk),
                         "name": self.name, "plat": self.plat})
        hi = self.recv()
        if hi.get("t") != "pair.hi":
            raise HandshakeFailed(hi)
        host_spk, host_epk = unb64(hi["spk"]), unb64(hi["epk"])
        z = ecdh(eph, load_spki(host_epk))
        transcript = b"".join([lp(C.PAIRING_TRANSCRIPT_LABEL), lp(self.dev), lp(hi["hid"]), lp(spk),
                               lp(host_spk), lp(epk), lp(host_epk), lp(self.name), lp(hi["name"])])
        th = hashlib.sha256(transcript).digest()
        if callable(code):
            code = code()
        prk = _hmac(th, z + code_bytes(code))
        mac_phone = _hmac(_expand32(prk, C.PAIRING_PHONE_KEY_INFO), C.PHONE_CONFIRMATION)
        mac_host = _hmac(_expand32(prk, C.PAIRING_HOST_KEY_INFO), C.HOST_CONFIRMATION)
        self.pair_mac_for_tests = mac_phone
        self.send_plain({"t": "pair.conf", "mac": b64(mac_phone)})
        ok = self.recv()
        if ok.get("t") != "pair.ok":
            raise HandshakeFailed(ok)
        if not hmac.compare_digest(unb64(ok["mac"]), mac_host):
            raise HandshakeFailed("host's pairing MAC is wrong")
        self.host_spk, self.hid = host_spk, hi["hid"]
        return ok

    # ---- session

    def hello(self, version=2, channel=True):
        """Sends a hello (with channel fields by default) and returns the host's answer ("hi" or "ql.no")."""
        msg = {"t": "hello", "name": self.name, "v": version}
        if channel:
            self._eph = ec.generate_private_key(ec.SECP256R1())
            self._nonce = os.urandom(16)
            tag = hashlib.sha256(lp(C.DEVICE_TAG_LABEL) + lp(self._nonce) + lp(spki(self.static))).digest()
            msg.update({"ql": 1, "tag": b64(tag), "n": b64(self._nonce), "epk": b64(spki(self._eph))})
        self.send_plain(msg)
        return self.recv()

    def open_session(self, version=2):
        """hello + ql.conf on the current connection; returns the "hi". Lines after it are sealed."""
        hi = self.hello(version)
        if hi.get("t") != "hi" or "epk" not in hi:
            raise HandshakeFailed(hi)
        host_epk, host_nonce = unb64(hi["epk"]), unb64(hi["n"])
        host_eph, host_static = load_spki(host_epk), load_spki(self.host_spk)
        zee = ecdh(self._eph, host_eph)
        zes = ecdh(self._eph, host_static)
        zse = ecdh(self.static, host_eph)
        epk = spki(self._eph)
        transcript = b"".join([lp(C.SESSION_TRANSCRIPT_LABEL), lp(self.dev), lp(hi["hid"]),
                               lp(spki(self.static)), lp(self.host_spk), lp(epk), lp(host_epk),
                               lp(self._nonce), lp(host_nonce)])
        prk = _hmac(hashlib.sha256(transcript).digest(), zee + zes + zse)
        p2h = _expand32(prk, C.PHONE_TO_HOST_KEY_INFO)
        h2p = _expand32(prk, C.HOST_TO_PHONE_KEY_INFO)
        mac_phone = _hmac(_expand32(prk, C.PHONE_TO_HOST_MAC_INFO), C.PHONE_CONFIRMATION)
        mac_host = _hmac(_expand32(prk, C.HOST_TO_PHONE_MAC_INFO), C.HOST_CONFIRMATION)
        self.send_plain({"t": "ql.conf", "mac": b64(mac_phone)})
        ok = self.recv()
        if ok.get("t") != "ql.ok":
            raise HandshakeFailed(ok)
        if not hmac.compare_digest(unb64(ok["mac"]), mac_host):
            raise HandshakeFailed("host's session MAC is wrong")
        self.key_in, self.key_out = h2p, p2h
        self.counter_in = self.counter_out = 0
        self.open = True
        return hi

    def reconnect(self, host="127.0.0.1", port=PORT, version=2):
        """A new connection that opens a session with the stored keys; returns the "hi"."""
        self.connect(host, port)
        return self.open_session(version)


def paired_phone(host, name="Test Phone"):
    """A phone that has paired with `host` (a hostproc.Host) and holds an open session."""
    p = Phone(name=name)
    try:
        p.connect()
    except ConnectionRefusedError as e:
        # Say whether the host is gone, and why, rather than only that nothing listens.
        raise ConnectionRefusedError("%s; host exit status %s; stderr: %s; log: %s" % (
            e, host.proc.poll(), host.stderr()[-2000:], host.log()[-2000:])) from e
    p.pair(host.pairing_code)
    host.close_pairing_window()
    p.reconnect()
    return p


def granted(perms, item):
    """Whether a "perms" message says the grant `item` ("accessibility" for input, "screen", ...) is given."""
    return next(i for i in perms["items"] if i["id"] == item)["granted"]


def recv_input(phone, want, timeout=30):
    """The "perms" messages up to the first whose input item reads `want`."""
    deadline = time.time() + timeout
    seen = []
    while time.time() < deadline:
        m = phone.recv("perms", timeout=max(0.1, deadline - time.time()))
        seen.append(m)
        if granted(m, "accessibility") is want:
            return seen
    raise TimeoutError("no perms with input %s: %s" % (want, seen))
