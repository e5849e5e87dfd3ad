#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

    make_seeds.py OUTDIR [--brovik-tool PATH]

OUTDIR/decode and OUTDIR/paths get zlib, gzip and raw DEFLATE streams,
OUTDIR/stream the same behind the stream target's control bytes,
OUTDIR/piece the same behind the piece target's control bytes,
OUTDIR/threads gzip streams three times over behind the threads target's control bytes,
OUTDIR/differential raw DEFLATE streams, OUTDIR/roundtrip and OUTDIR/optimal
plain inputs behind the two control bytes of those targets. The streams come from Python's zlib (several levels,
strategies, window and memory sizes), from the gzip program (-1, -6, -9, with
and without a stored name), from bgzip when it is installed, and, with
--brovik-tool, from Brovik itself. Files
are named by the SHA-1 of their content, so running this again adds nothing.
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

FORMATS = ("deflate", "zlib", "gzip")
LEVELS = range(-2, 10)
# Round-trip payloads stay short for speed: the target's own expansion byte
# makes the long inputs (0xE1 below: three near copies).
MAX_PLAIN = 16384


def skewed(rng, n):
    """Bytes with Fibonacci-like frequencies, which need codes of 15 bits."""
    weights = [1, 1]
    while len(weights) < 24:
        weights.append(weights[-1] + weights[-2])
    symbols = list(range(0x41, 0x41 + len(weights)))
    return bytes(rng.choices(symbols, weights=weights, k=n))


def samples():
    rng = random.Random(1950)
    words = ("the quick brown fox jumps over a lazy dog while deflate streams "
             "of literal and length codes fill the window").split()
    text = " ".join(rng.choice(words) for _ in range(9000)).encode()
    return {
        "empty": b"",
        "byte": b"a",
        "zero": b"\x00",
        "two": b"ab",
        "run300": b"a" * 300,
        "zeros40k": bytes(40000),
        "pattern": b"abc" * 700,
        "allbytes": bytes(range(256)),
        "text2k": text[:2048],
        "text2049": text[:2049],
        "text40k": text[:40000],
        "random100": rng.randbytes(100),
        "random5k": rng.randbytes(5000),
        "random40k": rng.randbytes(40000),
        "binary": bytes(rng.choice((0, 0, 0, 1, 255)) for _ in range(3000)),
        "skewed": skewed(rng, 30000),
        "mixed": text[:10000] + rng.randbytes(3000) + text[:10000],
    }


def zlib_streams(plain):
    """Raw, zlib and gzip streams of Python's zlib, tagged by container."""
    strategies = (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY,
                  zlib.Z_RLE, zlib.Z_FIXED)
    settings = [(level, strategy, 15, 8) for level in (0, 1, 6, 9) for strategy in strategies]
    settings += [(9, zlib.Z_DEFAULT_STRATEGY, 9, 1), (6, zlib.Z_DEFAULT_STRATEGY, 10, 9)]
    for level, strategy, wbits, mem in settings:
        for container, offset in (("deflate", -wbits), ("zlib", wbits), ("gzip", 16 + wbits)):
            c = zlib.compressobj(level, zlib.DEFLATED, offset, mem, strategy)
            yield container, c.compress(plain) + c.flush()
    # Several blocks: a full flush between the halves leaves an empty stored
    # block, a sync point zlib writes for streaming readers.
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    half = len(plain) // 2
    yield "deflate", c.compress(plain[:half]) + c.flush(zlib.Z_FULL_FLUSH) + c.compress(plain[half:]) + c.flush()


def gzip_program_streams(plain, workdir):
    gzip = shutil.which("gzip")
    if gzip is None:
        print("make_seeds.py: no gzip program, its streams are left out", file=sys.stderr)
        return
    path = os.path.join(workdir, "sample.txt")
    with open(path, "wb") as f:
        f.write(plain)
    for level in ("-1", "-6", "-9"):
        for name in ("-N", "-n"):  # -N stores the file name, -n does not
            yield "gzip", subprocess.run([gzip, "-c", level, name, path], check=True,
                                         stdout=subprocess.PIPE).stdout


def bgzip_program_streams(plain):
    """BGZF from bgzip (Debian's tabix): members with an extra field, and its
    empty end-of-file member."""
    bgzip = shutil.which("bgzip")
    if bgzip is None:
        print("make_seeds.py: no bgzip program, its streams are left out", file=sys.stderr)
        return
    yield "gzip", subprocess.run([bgzip, "-c"], input=plain, check=True, stdout=subprocess.PIPE).stdout


def brovik_streams(plain, tool):
    for fmt in FORMATS:
        for level in LEVELS:
            yield fmt, subprocess.run([tool, str(level), fmt], input=plain, check=True,
                                      stdout=subprocess.PIPE).stdout


def raw_body(container, stream):
    """The raw DEFLATE stream inside a container."""
    if container == "deflate":
        return stream
    if container == "zlib":
        return stream[2:-4]
    flags, pos = stream[3], 10
    if flags & 0x04:  # extra field: its length, then its bytes
        pos += 2 + (stream[10] | stream[11] << 8)
    for bit in (0x08, 0x10):  # name, comment
        if flags & bit:
            pos = stream.index(b"\x00", pos) + 1
    if flags & 0x02:
        pos += 2
    return stream[pos:-8]


# Hand-made streams at the corners of the decoder: empty and stored blocks,
# matches reaching back to the first byte, bad headers of each container.
HANDMADE = [bytes.fromhex(h) for h in (
    "0300", "0100 00ffff", "0105 00faff 68656c6c6f", "cb48cdc9c90700", "4b4c840100",
    "4b1c0500", "4b4c4a844200", "7801030000000001", "789c030000000001",
    "1f8b08000000000000000300000000000000000000",
    "1f8b081a000000000000616200636400ffff03000000000000000000",
    "1f8b0804000000000000020061620300000000000000000000",
    "05008020000000000000000000", "0000ffff",
)]


STREAM_FORMATS = {"zlib": 1, "gzip": 2, "deflate": 3}


def stream_controls(container, plain_size):
    """The stream target's three control bytes: format, single member, kind
    and value of the size limit. No limit, the exact size, one byte less,
    half the size; and dfDetect with one member for gzip."""
    fmt = STREAM_FORMATS[container]
    controls = [(fmt, 0)]
    for size in (plain_size, plain_size - 1, plain_size // 2):
        if 0 <= size < 65536:
            controls.append((fmt | 2 << 3, size))  # kind 2: the value itself
    if container == "gzip":
        controls.append((0 | 4, 0))
    return [bytes((c, v & 0xFF, v >> 8)) for c, v in controls]


def piece_controls(container):
    """The piece target's three control bytes: the format, then cuts into
    pieces of at most 2, 65 and 4097 bytes; and dfDetect with one member
    for gzip."""
    fmt = STREAM_FORMATS[container]
    controls = [bytes((fmt, seed, bits)) for seed, bits in ((1, 0), (2, 6), (3, 12))]
    if container == "gzip":
        controls.append(bytes((0 | 4, 4, 9)))
    return controls


class Corpus:
    def __init__(self, outdir):
        self.outdir = outdir
        self.written = {}  # target -> distinct seeds

    def add(self, target, content):
        directory = os.path.join(self.outdir, target)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, hashlib.sha1(content).hexdigest())
        self.written.setdefault(target, set()).add(path)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--brovik-tool", help="brovik_seed_tool of a build, for Brovik's own streams")
    args = parser.parse_args()

    corpus = Corpus(args.outdir)
    for stream in HANDMADE:
        corpus.add("decode", stream)
        corpus.add("differential", stream)
        corpus.add("paths", stream)
        corpus.add("stream", bytes((3, 0, 0)) + stream)
        corpus.add("piece", bytes((3, 1, 0)) + stream)
        corpus.add("threads", bytes((0x01, 0x03)) + stream + stream)

    with tempfile.TemporaryDirectory() as workdir:
        for name, plain in samples().items():
            streams = (list(zlib_streams(plain)) + list(gzip_program_streams(plain, workdir)) +
                       list(bgzip_program_streams(plain)))
            if args.brovik_tool:
                streams += list(brovik_streams(plain, args.brovik_tool))
            for container, stream in streams:
                corpus.add("decode", stream)
                corpus.add("paths", stream)
                corpus.add("differential", raw_body(container, stream))
                for control in stream_controls(container, len(plain)):
                    corpus.add("stream", control + stream)
                for control in piece_controls(container):
                    corpus.add("piece", control + stream)
                if container == "gzip":
                    # Several members, cut into runs of every size.
                    for control in (0x00, 0x05, 0x0A, 0x0F, 0x93):
                        corpus.add("threads", bytes((control, 0x03)) + stream * 3)
                # One stream cut into chunks of every size; byte 1's bits
                # 4-5 name its container: gzip (0), zlib (1) or raw (2).
                chunk_format = {"gzip": 0x00, "zlib": 0x10, "deflate": 0x20}[container]
                for chunking in (0x00, 0x05, 0x0E, 0x09):
                    corpus.add("threads", bytes((0x03, chunking | chunk_format)) + stream)
            # Byte 0 = level + 2 + 12 * container; byte 1 below 0xC0 keeps the
            # payload as it is, 0xE1 makes three near copies of it.
            for control in range(0, 36, 5):
                corpus.add("roundtrip", bytes((control, 0)) + plain[:MAX_PLAIN])
            corpus.add("roundtrip", bytes((8, 0xE1)) + plain[:MAX_PLAIN])
            # Byte 0 = level - 10 + 3 * container; 0xE1: three copies.
            for control in range(9):
                corpus.add("optimal", bytes((control, 0)) + plain[:MAX_PLAIN])
            corpus.add("optimal", bytes((2, 0xE1)) + plain[:MAX_PLAIN])
    for target, paths in sorted(corpus.written.items()):
        print(f"make_seeds.py: {len(paths)} seeds for {target} in {os.path.join(args.outdir, target)}")


if __name__ == "__main__":
    main()
