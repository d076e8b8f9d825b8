#!/usr/bin/env python3
"""Writes QuilloraHost/resources/vectors.json, the known answers of the QL1 launch self-test.

The answers come from python3-cryptography and the standard library, not from the host's own code, so
the self-test checks the C++ channel against a second implementation. The protocol constants come
from tests/e2e/ql1_constants.py, which the simulated phone uses too.

    python3 scripts/gen_ql1_vectors.py            # rewrite the file
    python3 scripts/gen_ql1_vectors.py --check    # fail when the committed file is out of date
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import ql1_constants as C  # noqa: E402

OUT = os.path.join(ROOT, "QuilloraHost", "resources", "vectors.json")
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64(b):
    return base64.b64encode(b).decode()


def lp(x):
    if isinstance(x, str):
        x = x.encode("utf-8")
    assert len(x) <= 0xFFFF
    return struct.pack(">H", len(x)) + x


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand(prk, info, length):
    return HKDFExpand(hashes.SHA256(), length, info).derive(prk)


def mac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def fixed_scalar(label):
    # Reproducible scalars in 1 .. n-1.
    d = int.from_bytes(hashlib.sha256(b"quillora test key " + label.encode()).digest(), "big") % P256_ORDER
    assert d != 0
    return d


def spki(priv):
    return priv.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)


def ecdh(priv, pub):
    return priv.exchange(ec.ECDH(), pub)


def code_bytes(code):
    s = code.upper().replace("I", "1").replace("L", "1").replace("O", "0")
    s = "".join(ch for ch in s if ch.isalnum())
    assert len(s) == 12
    v = 0
    for ch in s:
        v = v * 32 + C.CROCKFORD.index(ch)
    return v.to_bytes(8, "big")


def seal(json_bytes, key, prefix, counter):
    body = struct.pack(">I", len(json_bytes)) + json_bytes
    body += b"\0" * (-len(body) % 64)
    nonce = prefix + struct.pack(">Q", counter)
    return AESGCM(key).encrypt(nonce, body, None)


def hkdf_cases():
    cases = [
        ("RFC 5869 A.1", bytes([0x0B] * 22), bytes(range(0x0D)), bytes(range(0xF0, 0xFA)), 42),
        ("RFC 5869 A.2", bytes(range(0x50)), bytes(range(0x60, 0xB0)), bytes(range(0xB0, 0x100)), 82),
        ("RFC 5869 A.3", bytes([0x0B] * 22), b"", b"", 42),
    ]
    out = []
    for name, ikm, salt, info, length in cases:
        prk = extract(salt, ikm)
        okm = expand(prk, info, length)
        out.append({"name": name, "ikm_hex": ikm.hex(), "salt_hex": salt.hex(), "info_hex": info.hex(),
                    "L": length, "prk_hex": prk.hex(), "okm_hex": okm.hex()})
    # The published answer of A.1, so a fault in this generator cannot pass unnoticed.
    assert out[0]["okm_hex"] == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                 "34007208d5b887185865")
    return out


def build():
    names = ["s_phone", "s_host", "e_phone", "e_host"]
    scalars = {n: fixed_scalar(n) for n in names}
    keys = {n: ec.derive_private_key(d, ec.SECP256R1()) for n, d in scalars.items()}
    spk_phone, spk_host = spki(keys["s_phone"]), spki(keys["s_host"])
    epk_phone, epk_host = spki(keys["e_phone"]), spki(keys["e_host"])
    assert len(spk_phone) == 91

    dev = "6F1C0A52-3B7E-4D2A-9C41-8E5B0F2D7A93"
    hid = "4b1f9c0e7d2a5836a1c4e9f07b3d6a25"
    name_phone = "Ana\u2019s phone"
    name_host = "studio-desk"
    code_text = "P3DW-8FZN-6GSA"
    code8 = code_bytes(code_text)
    assert code8 == code_bytes("p3dw 8fzn 6gsa")

    z = ecdh(keys["e_phone"], keys["e_host"].public_key())
    t = (lp(C.PAIRING_TRANSCRIPT_LABEL) + lp(dev) + lp(hid) + lp(spk_phone) + lp(spk_host) + lp(epk_phone)
         + lp(epk_host) + lp(name_phone) + lp(name_host))
    th = hashlib.sha256(t).digest()
    prk = extract(th, z + code8)
    mac_phone = mac(expand(prk, C.PAIRING_PHONE_KEY_INFO, 32), C.PHONE_CONFIRMATION)
    mac_host = mac(expand(prk, C.PAIRING_HOST_KEY_INFO, 32), C.HOST_CONFIRMATION)

    n_phone = hashlib.sha256(b"phone nonce").digest()
    n_host = hashlib.sha256(b"host nonce").digest()
    tag = hashlib.sha256(lp(C.DEVICE_TAG_LABEL) + lp(n_phone) + lp(spk_phone)).digest()
    zee = ecdh(keys["e_phone"], keys["e_host"].public_key())
    zes = ecdh(keys["e_phone"], keys["s_host"].public_key())
    zse = ecdh(keys["s_phone"], keys["e_host"].public_key())
    assert zes == ecdh(keys["s_host"], keys["e_phone"].public_key())
    assert zse == ecdh(keys["e_host"], keys["s_phone"].public_key())
    st = (lp(C.SESSION_TRANSCRIPT_LABEL) + lp(dev) + lp(hid) + lp(spk_phone) + lp(spk_host) + lp(epk_phone)
          + lp(epk_host) + lp(n_phone) + lp(n_host))
    sprk = extract(hashlib.sha256(st).digest(), zee + zes + zse)
    k_p2h = expand(sprk, C.PHONE_TO_HOST_KEY_INFO, 32)
    k_h2p = expand(sprk, C.HOST_TO_PHONE_KEY_INFO, 32)
    s_mac_host = mac(expand(sprk, C.HOST_TO_PHONE_MAC_INFO, 32), C.HOST_CONFIRMATION)

    lines = []
    for text, counter in [
        ('{"t":"hello","v":2}', 0),
        ('{"t":"key","k":"a"}', 1),
        ("", 2),
        ('{"t":"text","s":"' + "x" * 41 + '"}', 3),  # 60 bytes: no padding
        ('{"t":"text","s":"' + "x" * 42 + '"}', 4),  # 61 bytes: 63 bytes of padding
        ('{"t":"text","s":"gr\u00fc\u00dfe \u2192 \U0001F600"}', 5),
        ('{"t":"ping"}', 2**32 - 1),
    ]:
        lines.append({"json": text, "counter": counter,
                      "line_b64": b64(seal(text.encode("utf-8"), k_p2h, C.PREFIX_PHONE_TO_HOST, counter))})
    assert len(lines[3]["json"]) == 60 and len(lines[4]["json"]) == 61

    # The phone's static point with y moved off the curve.
    bad = bytearray(spk_phone)
    bad[-1] ^= 0x01
    try:
        serialization.load_der_public_key(bytes(bad))
        raise AssertionError("the invalid point parsed")
    except ValueError:
        pass

    return {
        "hkdf_rfc5869": hkdf_cases(),
        "fixed_private_keys_hex": {n: scalars[n].to_bytes(32, "big").hex() for n in names},
        "pairing": {
            "dev": dev, "hid": hid, "name_phone": name_phone, "name_host": name_host, "code_text": code_text,
            "spk_phone_b64": b64(spk_phone), "epk_host_b64": b64(epk_host), "code8_hex": code8.hex(),
            "Z_hex": z.hex(), "TH_hex": th.hex(), "mac_phone_b64": b64(mac_phone), "mac_host_b64": b64(mac_host),
        },
        "session": {
            "n_phone_b64": b64(n_phone), "n_host_b64": b64(n_host), "tag_b64": b64(tag),
            "Zee_hex": zee.hex(), "Zes_hex": zes.hex(), "Zse_hex": zse.hex(),
            "k_phone_to_host_hex": k_p2h.hex(), "k_host_to_phone_hex": k_h2p.hex(),
            "mac_host_b64": b64(s_mac_host),
        },
        "sealed_lines": lines,
        "must_reject": {"invalid_point_spki_b64": b64(bytes(bad))},
    }


def main():
    text = json.dumps(build(), indent=2, ensure_ascii=False) + "\n"
    if "--check" in sys.argv[1:]:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("vectors.json is out of date: run scripts/gen_ql1_vectors.py")
        return
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
