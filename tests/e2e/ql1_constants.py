"""The QL1 protocol constants as the phone uses them.

Byte-identical to the constants in QuilloraHost/protocol/ql1.cpp; the simulated phone and
scripts/gen_ql1_vectors.py both import this module, so a change on one side shows up as a failing
self-test or end-to-end test.
"""

PAIRING_TRANSCRIPT_LABEL = b"QL1-PAIR"  # 8 bytes
SESSION_TRANSCRIPT_LABEL = b"QL1-SESS"  # 8
DEVICE_TAG_LABEL = b"QL1-TAG"  # 7
PAIRING_PHONE_KEY_INFO = b"QL1 pair phone"  # 14
PAIRING_HOST_KEY_INFO = b"QL1 pair host"  # 13
PHONE_TO_HOST_KEY_INFO = b"QL1 key p2h"  # 11
HOST_TO_PHONE_KEY_INFO = b"QL1 key h2p"  # 11
PHONE_TO_HOST_MAC_INFO = b"QL1 mac p2h"  # 11
HOST_TO_PHONE_MAC_INFO = b"QL1 mac h2p"  # 11
PHONE_CONFIRMATION = b"P"  # 1
HOST_CONFIRMATION = b"H"  # 1
PREFIX_PHONE_TO_HOST = b"QLPH"  # 4
PREFIX_HOST_TO_PHONE = b"QLHP"  # 4

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

_WIDTHS = {
    "PAIRING_TRANSCRIPT_LABEL": 8,
    "SESSION_TRANSCRIPT_LABEL": 8,
    "DEVICE_TAG_LABEL": 7,
    "PAIRING_PHONE_KEY_INFO": 14,
    "PAIRING_HOST_KEY_INFO": 13,
    "PHONE_TO_HOST_KEY_INFO": 11,
    "HOST_TO_PHONE_KEY_INFO": 11,
    "PHONE_TO_HOST_MAC_INFO": 11,
    "HOST_TO_PHONE_MAC_INFO": 11,
    "PHONE_CONFIRMATION": 1,
    "HOST_CONFIRMATION": 1,
    "PREFIX_PHONE_TO_HOST": 4,
    "PREFIX_HOST_TO_PHONE": 4,
}
for _name, _width in _WIDTHS.items():
    assert len(globals()[_name]) == _width, _name
