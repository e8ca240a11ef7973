"""Cross-checks the engine's bundle format with independent libraries.

Engine to Python: the engine writes a bundle from a plan made here; cbor2
decodes it, the cryptography package's AESGCM decrypts every body, and both
are compared with the plan (span clamping and identifier packing recomputed
here). Python to engine: a bundle built here with cbor2 and AESGCM, using
the variant forms a decoder must accept, is read back by the engine.

Usage: check_bundle.py PATH_TO_capsule_check_tool
"""

import io
import json
import os
import subprocess
import sys
import tempfile
import time

import cbor2
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
MAGIC = bytes([0xF9, 0xD8, 0x84, 0x53, 0x90, 0xC9, 0x02, 0x68])
FILE_HEADER = bytes.fromhex("8288" + "18F918D8188418531890" + "18C9" + "02" + "1868" + "01")
U64_MAX = 2**64 - 1


def pack_id(text):
    """Each character as 6 bits, most significant first, zero-filled."""
    bits = "".join(format(ALPHABET.index(c), "06b") for c in text)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def unpack_id(data, count):
    bits = "".join(format(b, "08b") for b in data)
    groups = [bits[i:i + 6].ljust(6, "0") for i in range(0, len(bits), 6)]
    return "".join(ALPHABET[int(g, 2)] for g in groups)[:count]


def clamp(start, end, size):
    if size == 0:
        return 0, 0
    start = min(start, size - 1)
    return start, max(min(end, size), start)


def tag(name, kind, value, source, version):
    return [name, kind, value, source, version]


def expected_body(capsule):
    """The body as cbor2 decodes it: [capsule_tags, columns, rows, hooks]."""
    columns = [[c["name"], c["tags"], c["skip_classification"]] for c in capsule["columns"]]
    rows = []
    for row in capsule["rows"]:
        cells = []
        for cell in row:
            data = bytes.fromhex(cell["data"])
            spans = [[s["tag"], *clamp(s["start"], s["end"], len(data))] for s in cell["tags"]]
            cells.append([data, spans])
        rows.append(cells)
    return [[], columns, rows, [list(h) for h in capsule["hook_info"]]]


def make_plan():
    big_cell = os.urandom(200_000)  # several of the engine's 64 KiB stretches
    pii = tag("pii", 1, "email", "manual", [1, 0, -2])
    extreme = tag("n\u00e4me \u2603", 4, "", "", [-2147483648, 0, 2147483647])
    return {
        "domain_id": "dm-A1b2C3d4E5f",
        "capsules": [
            {
                "encrypted_dek": os.urandom(40).hex(),
                "key_id": U64_MAX,
                "domain_id": "dm-zzzzzzzzzzz",
                "capsule_id": "ca-2NEpo7TZRRrLZSi2U4Dw8J",
                "key": os.urandom(32).hex(),
                "nonce": os.urandom(12).hex(),
                "columns": [
                    {"name": "email", "tags": [], "skip_classification": True},
                    {"name": "notes \u00fc", "tags": [pii, extreme], "skip_classification": False},
                ],
                "rows": [
                    [
                        {"data": b"a@b.example".hex(),
                         "tags": [{"tag": pii, "start": 0, "end": 11}, {"tag": extreme, "start": 12, "end": 15},
                                  {"tag": pii, "start": 5, "end": 3}, {"tag": pii, "start": 3, "end": U64_MAX}]},
                        {"data": "", "tags": [{"tag": pii, "start": 4, "end": 7}]},
                    ],
                    [{"data": big_cell.hex(), "tags": [{"tag": extreme, "start": 100, "end": 100_000}]},
                     {"data": bytes(range(256)).hex(), "tags": []}],
                ],
                "hook_info": [["classifier", "1.0.0"], ["remote-hook", "2.10.3"]],
            },
            {
                "encrypted_dek": "",
                "key_id": 0,
                "domain_id": "dm-11111111111",
                "capsule_id": "ca-1111111111111111111111",
                "key": os.urandom(32).hex(),
                "nonce": os.urandom(12).hex(),
                "columns": [],
                "rows": [],
                "hook_info": [],
            },
        ],
    }


def run_tool(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def check_engine_bundle(tool, workdir):
    plan = make_plan()
    plan_path = os.path.join(workdir, "plan.json")
    bundle_path = os.path.join(workdir, "engine.bundle")
    with open(plan_path, "w", encoding="utf-8") as f:
        json.dump(plan, f)
    before_ms = int(time.time() * 1000)
    report = run_tool(tool, "write", plan_path, bundle_path)
    after_ms = int(time.time() * 1000)
    with open(bundle_path, "rb") as f:
        raw = f.read()
    assert report["size"] == len(raw), (report["size"], len(raw))
    assert report["capsule_ids"] == [c["capsule_id"] for c in plan["capsules"]]

    stream = io.BytesIO(raw)
    decoder = cbor2.CBORDecoder(stream)
    file_header = decoder.decode()
    assert stream.tell() == 18 and raw[:18] == FILE_HEADER, raw[:18].hex()
    assert file_header == [list(MAGIC), 1], file_header
    bundle = decoder.decode()
    assert stream.tell() == len(raw), "nothing may follow the bundle"
    # Re-encoding with cbor2 gives the same bytes only if every length and
    # integer is definite and shortest, and byte strings are byte strings.
    assert cbor2.dumps(bundle) == raw[18:], "bundle is not in the expected encoding"

    (domain_packed, created), capsules = bundle
    assert isinstance(domain_packed, bytes) and domain_packed == pack_id(plan["domain_id"][3:])
    assert "dm-" + unpack_id(domain_packed, 11) == plan["domain_id"]
    assert before_ms - 1000 <= created <= after_ms + 1000 and created == report["created"], created
    assert len(capsules) == len(plan["capsules"])

    for sealed, capsule in zip(capsules, plan["capsules"]):
        (edek, key_id, dom, cap), body = sealed
        assert edek == bytes.fromhex(capsule["encrypted_dek"]) and key_id == capsule["key_id"]
        assert len(dom) == 9 and "dm-" + unpack_id(dom, 11) == capsule["domain_id"]
        assert len(cap) == 17 and "ca-" + unpack_id(cap, 22) == capsule["capsule_id"]
        assert cap == pack_id(capsule["capsule_id"][3:])
        nonce = bytes.fromhex(capsule["nonce"])
        assert isinstance(body, bytes) and body[:12] == nonce, "the body must start with its nonce"
        plaintext = AESGCM(bytes.fromhex(capsule["key"])).decrypt(nonce, body[12:], None)
        assert len(body) == 12 + len(plaintext) + 16
        decoded = cbor2.loads(plaintext)
        assert decoded == expected_body(capsule), "decrypted body differs from the plan"
        assert cbor2.dumps(decoded) == plaintext, "body is not in the expected encoding"
        tampered = body[:-1] + bytes([body[-1] ^ 1])
        try:
            AESGCM(bytes.fromhex(capsule["key"])).decrypt(nonce, tampered[12:], None)
        except Exception:  # noqa: BLE001 - any failure is the expected outcome
            pass
        else:
            raise AssertionError("the last 16 bytes are not the tag")
    return len(raw)


# Hand-made CBOR for the variant forms that cbor2 does not write by itself.
def indefinite_array(*encoded_items):
    return b"\x9f" + b"".join(encoded_items) + b"\xff"


def indefinite_bytes(data, chunk):
    pieces = [cbor2.dumps(data[i:i + chunk]) for i in range(0, len(data), chunk)]
    return b"\x5f" + b"".join(pieces) + b"\xff"


def indefinite_text(text):
    return b"\x7f" + b"".join(cbor2.dumps(ch) for ch in text) + b"\xff"


def check_python_bundle(tool, workdir):
    key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    cell = os.urandom(70_000)
    # The body: a tagged record, a text in chunks, a tag type as a big
    # number, a hook version as a byte string, cell data as an array of
    # integers, an empty byte string for an empty list, an indefinite row.
    span_tag = cbor2.dumps(["pii", cbor2.CBORTag(2, b"\x01"), "v", "src", b"\x01\x02\x03"])
    first_cell = cbor2.dumps([list(b"hi!"), []])
    body_item = (
        b"\x84"
        + cbor2.dumps([["cap", 3, "yes", "svc", [0, 0, -1]]])
        + cbor2.dumps([cbor2.CBORTag(55799, ["c0", b"", False]), ["c1", [], True]])
        + b"\x81" + indefinite_array(first_cell, b"\x82" + indefinite_bytes(cell, 30_000) + b"\x81\x83" + span_tag + b"\x01\x18\x30")
        + b"\x81\x82" + indefinite_text("hook \u00e9") + cbor2.dumps("1.2.3")
    )
    plaintext = body_item + b"\xff\x00 trailing bytes are not part of the body"
    sealed_body = nonce + AESGCM(key).encrypt(nonce, plaintext, None)
    header = [b"\x07" * 5, cbor2.CBORTag(2, b"\x00\x00\x2a"), list(pack_id("A1b2C3d4E5f")), pack_id("2NEpo7TZRRrLZSi2U4Dw8J")]
    sealed = b"\x82" + cbor2.dumps(header) + indefinite_bytes(sealed_body, 50_000)
    bundle = indefinite_array(
        cbor2.dumps([pack_id("zzzzzzzzzzz"), -1_700_000_000_000]),
        indefinite_array(cbor2.dumps(cbor2.CBORTag(55799, cbor2.loads(sealed)))),
    )
    raw = cbor2.dumps([MAGIC, 1]) + bundle + b"garbage after the bundle"
    bundle_path = os.path.join(workdir, "python.bundle")
    keys_path = os.path.join(workdir, "keys.json")
    with open(bundle_path, "wb") as f:
        f.write(raw)
    with open(keys_path, "w", encoding="utf-8") as f:
        json.dump([key.hex()], f)

    read = run_tool(tool, "read", bundle_path, keys_path)
    assert read["domain_id"] == "dm-zzzzzzzzzzz" and read["created"] == -1_700_000_000_000, read
    (capsule,) = read["capsules"]
    assert capsule["encrypted_dek"] == "07" * 5 and capsule["key_id"] == 42
    assert capsule["domain_id"] == "dm-A1b2C3d4E5f" and capsule["capsule_id"] == "ca-2NEpo7TZRRrLZSi2U4Dw8J"
    assert capsule["capsule_tags"] == [["cap", 3, "yes", "svc", [0, 0, -1]]]
    assert capsule["columns"] == [{"name": "c0", "tags": [], "skip_classification": False},
                                  {"name": "c1", "tags": [], "skip_classification": True}]
    span = {"tag": ["pii", 1, "v", "src", [1, 2, 3]], "start": 1, "end": 48}
    assert capsule["rows"] == [[{"data": b"hi!".hex(), "tags": []}, {"data": cell.hex(), "tags": [span]}]], \
        "rows differ"
    assert capsule["hook_info"] == [["hook \u00e9", "1.2.3"]]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as workdir:
        size = check_engine_bundle(tool, workdir)
        check_python_bundle(tool, workdir)
    print(f"engine bundle ({size} bytes) decoded and decrypted independently; Python bundle read by the engine")
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
