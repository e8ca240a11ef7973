"""From Python, against the local service: a table of large cells (by
default 1,000 cells of 64 KiB, one column) written with encapsulate into a
bundle in memory and read back with open_capsule + read_all, each beside
OpenSSL's own AES-256-GCM over the same number of bytes, measured in the
same run: the raw cipher encrypts (for the write) and decrypts (for the
read) the table's bytes in place in a buffer already in memory, through the
libcrypto that the engine links. Runs alternate (cipher, write, cipher,
read) so that both sides see the same load on a shared machine; the first
round warms up and is not counted.

    python3 bench/python_large_cells_bench.py [--cells N] [--cell-kib N] [--repeats N]

Prints MiB/s of each road and of the cipher, and their ratio (medians)
against the goal.
"""

import argparse
import ctypes
import ctypes.util
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_bench import DOMAIN_ID, READ_CONTEXT, start_service  # noqa: E402

GOAL = 0.35  # of the raw cipher's speed, for the write and for the read
MIB = 1024 * 1024


class RawCipher:
    """OpenSSL's AES-256-GCM through libcrypto's EVP interface, in place."""

    EVP_CTRL_GCM_GET_TAG = 0x10
    EVP_CTRL_GCM_SET_TAG = 0x11

    def __init__(self, size):
        self.lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        lib = self.lib
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        lib.EVP_aes_256_gcm.restype = ctypes.c_void_p
        for name in ("EVP_EncryptInit_ex", "EVP_DecryptInit_ex"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                           ctypes.c_char_p]
        for name in ("EVP_EncryptUpdate", "EVP_DecryptUpdate"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                           ctypes.c_void_p, ctypes.c_int]
        for name in ("EVP_EncryptFinal_ex", "EVP_DecryptFinal_ex"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.key = os.urandom(32)
        self.nonce = os.urandom(12)
        self.size = size
        self.buffer = (ctypes.c_uint8 * size)()
        ctypes.memset(self.buffer, 0x5A, size)
        self.tag = (ctypes.c_uint8 * 16)()

    def _run(self, encrypt):
        lib = self.lib
        context = lib.EVP_CIPHER_CTX_new()
        init, update, final = (("EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex") if encrypt else
                               ("EVP_DecryptInit_ex", "EVP_DecryptUpdate", "EVP_DecryptFinal_ex"))
        try:
            start = time.perf_counter()
            if getattr(lib, init)(context, lib.EVP_aes_256_gcm(), None, self.key, self.nonce) != 1:
                raise RuntimeError("cipher set-up failed")
            written = ctypes.c_int(0)
            address = ctypes.addressof(self.buffer)
            done = 0
            while done < self.size:  # the update call takes an int length
                piece = min(self.size - done, 1 << 30)
                if getattr(lib, update)(context, address + done, ctypes.byref(written), address + done, piece) != 1:
                    raise RuntimeError("cipher update failed")
                done += piece
            if encrypt:
                ok = lib.EVP_EncryptFinal_ex(context, None, ctypes.byref(written)) == 1 and lib.EVP_CIPHER_CTX_ctrl(
                    context, self.EVP_CTRL_GCM_GET_TAG, 16, self.tag) == 1
            else:
                ok = lib.EVP_CIPHER_CTX_ctrl(context, self.EVP_CTRL_GCM_SET_TAG, 16, self.tag) == 1 and \
                    lib.EVP_DecryptFinal_ex(context, None, ctypes.byref(written)) == 1
            seconds = time.perf_counter() - start
        finally:
            lib.EVP_CIPHER_CTX_free(context)
        if not ok:
            raise RuntimeError("cipher failed")
        return seconds

    def encrypt(self):
        return self._run(True)

    def decrypt(self):
        """Decrypts what the last encrypt() left, so the tag verifies."""
        return self._run(False)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=1000)
    parser.add_argument("--cell-kib", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    import solvantrix_engine as engine

    cell_size = args.cell_kib * 1024
    total = args.cells * cell_size
    cipher = RawCipher(total)
    with tempfile.TemporaryDirectory() as directory:
        service, url = start_service(directory)
        os.environ["SOLVANTRIX_API_URL"] = url
        os.environ["SOLVANTRIX_API_KEY"] = "bench-key"
        try:
            session = engine.PySession(DOMAIN_ID)
            columns = [engine.PyColumnDefinition("payload", [], False)]
            cells = [os.urandom(cell_size) for _ in range(args.cells)]
            table = [[engine.PyDataElement(cell, [])] for cell in cells]

            def write():
                bundle, _ = session.encapsulate(columns, table, "bench", None, [], "")
                return bundle

            def read(bundle):
                capsule, _ = session.open_capsule(None, bundle, READ_CONTEXT)
                return capsule.read_all({})

            encrypting, writing, decrypting, reading = [], [], [], []
            for round_number in range(args.repeats + 1):
                encrypt_seconds = cipher.encrypt()
                write_seconds, bundle = timed(write)
                decrypt_seconds = cipher.decrypt()
                read_seconds, result = timed(lambda: read(bundle))
                if round_number == 0:
                    data = result[2]
                    if len(data) != args.cells or any(row[0] != cell for row, cell in zip(data, cells)):
                        raise RuntimeError("the table read back differs from the one written")
                    continue
                result = bundle = None
                encrypting.append(encrypt_seconds)
                writing.append(write_seconds)
                decrypting.append(decrypt_seconds)
                reading.append(read_seconds)
        finally:
            service.terminate()
            service.wait(timeout=10)

    def speed(seconds):
        return total / MIB / statistics.median(seconds)

    print(f"{args.cells} cells of {args.cell_kib} KiB ({total / MIB:,.1f} MiB), median of {args.repeats}")
    for road, seconds, cipher_seconds, cipher_name in (("write (encapsulate to bytes)", writing, encrypting,
                                                        "encryption"),
                                                       ("read (open_capsule + read_all)", reading, decrypting,
                                                        "decryption")):
        ratio = speed(seconds) / speed(cipher_seconds)
        print(f"{road}: {speed(seconds):,.0f} MiB/s; OpenSSL AES-256-GCM {cipher_name}: "
              f"{speed(cipher_seconds):,.0f} MiB/s; ratio {ratio:.2f} (goal >= {GOAL}: "
              f"{'met' if ratio >= GOAL else 'NOT met'})")


if __name__ == "__main__":
    main()
