#!/usr/bin/env python3
"""Regenerates the ZIP test archives of this folder with standard tools:
Python's zipfile (stored, deflate, bzip2, lzma), 7-Zip (deflate64) and, for
the Zstandard and XZ members that neither writes, the zstd and xz programs
with a plain ZIP container written here. Run from this folder."""
import os, struct, subprocess, zipfile, zlib, lzma, random, tempfile

def payload():
    rnd = random.Random(7)
    block = bytes(rnd.getrandbits(8) for _ in range(40000))
    text = b"".join(b"line %d of the game data\n" % i for i in range(4000))
    # Repeats 40000 bytes back exercise distances beyond the 32 KiB window.
    return block + text + block + bytes(rnd.getrandbits(8) for _ in range(5000)) + block

DATA = payload()
SMALL = b"hello from a nested file\n"
open("payload.bin", "wb").write(DATA)

def py_zip(name, method):
    with zipfile.ZipFile(name, "w", compression=method) as z:
        z.writestr("data/payload.bin", DATA)
        z.writestr("data/sub/small.txt", SMALL)
        z.writestr(zipfile.ZipInfo("empty/"), b"")

py_zip("stored.zip", zipfile.ZIP_STORED)
py_zip("deflate.zip", zipfile.ZIP_DEFLATED)
py_zip("bzip2.zip", zipfile.ZIP_BZIP2)
py_zip("lzma.zip", zipfile.ZIP_LZMA)

with tempfile.TemporaryDirectory() as d:
    os.makedirs(os.path.join(d, "data", "sub"))
    open(os.path.join(d, "data", "payload.bin"), "wb").write(DATA)
    open(os.path.join(d, "data", "sub", "small.txt"), "wb").write(SMALL)
    if os.path.exists("deflate64.zip"):
        os.remove("deflate64.zip")
    subprocess.run(["7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", os.path.abspath("deflate64.zip"), "data"],
                   cwd=d, check=True, stdout=subprocess.DEVNULL)

def raw_zip(name, members):
    """members: (name, method, compressed bytes, plain bytes)."""
    out, central = b"", b""
    for (n, method, comp, plain) in members:
        nb = n.encode()
        crc = zlib.crc32(plain) & 0xFFFFFFFF
        off = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 63, 0, method, 0, 0x21, crc, len(comp), len(plain), len(nb), 0) + nb + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 63, 63, 0, method, 0, 0x21, crc, len(comp), len(plain),
                               len(nb), 0, 0, 0, 0, 0, off) + nb
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(members), len(members), len(central), len(out), 0)
    open(name, "wb").write(out + central + end)

zstd = lambda b: subprocess.run(["zstd", "-q", "-19", "-c"], input=b, stdout=subprocess.PIPE, check=True).stdout
xz = lambda b: subprocess.run(["xz", "-q", "-9", "-c"], input=b, stdout=subprocess.PIPE, check=True).stdout
raw_zip("zstd.zip", [("data/payload.bin", 93, zstd(DATA), DATA), ("data/sub/small.txt", 93, zstd(SMALL), SMALL)])
raw_zip("xz.zip", [("data/payload.bin", 95, xz(DATA), DATA), ("data/sub/small.txt", 95, xz(SMALL), SMALL)])

def evil(name, info):
    with zipfile.ZipFile(name, "w") as z:
        z.writestr("ok.txt", b"fine")
        z.writestr(info, b"escaped")

evil("dotdot.zip", zipfile.ZipInfo("../evil.txt"))
evil("absolute.zip", zipfile.ZipInfo("/tmp/evil.txt"))
link = zipfile.ZipInfo("link")
link.create_system = 3
link.external_attr = (0o120777 << 16)
evil("symlink.zip", link)
