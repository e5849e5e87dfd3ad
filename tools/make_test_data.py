#!/usr/bin/env python3
"""Writes the reference files of the conformance program into <outdir>.

Everything is generated here from fixed seeds, so every run on every machine
gives the same golds. The .gz files are made by the real GNU gzip program and
fixed.z by the system zlib, so that the library is checked against streams
written by other encoders.

Each file is written under a temporary name and renamed into place; the stamp
file .complete is removed first and written last, so an interrupted run leaves
no stamp and the build runs the script again.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import zlib

MASK64 = (1 << 64) - 1
MIB = 1 << 20


class Rng:
    """xorshift64*: small, fast enough, and independent of Python's version."""

    def __init__(self, seed):
        self.state = ((seed + 1) * 0x9E3779B97F4A7C15) & MASK64 or 1

    def next(self):
        x = self.state
        x ^= x >> 12
        x ^= (x << 25) & MASK64
        x ^= x >> 27
        self.state = x
        return (x * 0x2545F4914F6CDD1D) & MASK64

    def below(self, n):
        return (self.next() >> 16) % n

    def chance(self, numerator, denominator):
        return self.below(denominator) < numerator

    def pick(self, items):
        return items[self.below(len(items))]


def uniform_bytes(label, n):
    """n incompressible bytes; SHAKE-256 is stdlib and much faster than a Python loop."""
    return hashlib.shake_256(label.encode()).digest(n)


def skewed_bytes(label, n):
    """n random bytes over a small alphabet with very unequal frequencies: no
    long matches, but Huffman coding pays."""
    table = bytearray(256)
    for i in range(256):
        # Symbol k takes about 2^-(k+1) of the byte values.
        k = 0
        while k < 11 and i >= 256 - (256 >> (k + 1)):
            k += 1
        table[i] = 0x41 + k
    return uniform_bytes(label, n).translate(bytes(table))


# ---------------------------------------------------------------------------
# Words

COMMON = (
    "the of and to a in that it is was he for on are as with his they at be this "
    "from have or by one had not but what all were when we there can an your which "
    "their said if do will each about how up out them then she many some so these "
    "would other into has more her two like him see time could no make than first "
    "been its who now people my made over did down only way find use may water long "
    "little very after words called just where most know get through back much go "
    "good new write our me man too any day same right look think also around another "
    "came come work three word must because does part even place well such here take "
    "why things help put years different away again off went old number great tell "
    "men say small every found still between name should home big give air line set "
    "own under read last never us left end along while might next sound below saw "
    "something thought both few those always looked show large often together asked "
    "house world going want school important until form food keep children feet land "
    "side without boy once animals life enough took sometimes four head above kind "
    "began almost live page got earth need far hand high year mother light parts "
    "country father let night following picture being study second eyes soon times "
    "story boys since white days ever paper hard near sentence better best across "
    "during today others however sure means knew trying table rabbit garden door"
).split()

WONDER = (
    "queen king hatter rabbit duchess turtle gryphon caterpillar mouse dormouse cat "
    "curious curiouser tea party croquet hedgehog flamingo jury trial tarts mushroom "
    "bottle cake key hall pool tears lobster quadrille pig pepper baby cook garden "
    "roses soldiers executioner dream sister bank book pictures conversations"
).split()

SCIENCE = (
    "analysis theory system method process structure function evidence experiment "
    "observation hypothesis electron energy field radiation particle quantum measure "
    "velocity momentum frequency spectrum wave temperature pressure density volume "
    "equation constant variable result conclusion principle property element atom "
    "molecule reaction chemical physical laboratory instrument apparatus accuracy "
    "calculation series approximation coefficient magnitude distribution proportion "
    "century discovery scientist philosopher lecture professor university society"
).split()

EPIC = (
    "heaven hell angel spirit throne glory darkness light fire chaos abyss deep "
    "eternal mighty fallen pride sin death night morn sun stars celestial infernal "
    "hosts legions arms battle triumph vengeance grace wrath almighty creator "
    "paradise eden serpent fruit tree garden bliss woe despair hope counsel power "
    "realm empire dominion shade flame wing sphere golden adamant thunder"
).split()

NET = (
    "protocol message header field client server request response connection "
    "transport layer octet sequence number value parameter option implementation "
    "network host address port packet segment buffer timer state transition "
    "negotiation authentication encoding compression checksum algorithm length "
    "format standard extension registry interoperability security consideration "
    "endpoint identifier timeout retransmission acknowledgment window congestion "
    "router gateway datagram stream frame payload version capability mechanism"
).split()

KEYWORDS = ("MUST", "MUST NOT", "SHOULD", "SHOULD NOT", "MAY", "REQUIRED", "RECOMMENDED")

NAMES = (
    "Alice", "Orlando", "Rosalind", "Celia", "Touchstone", "Jaques", "Oliver", "Adam",
    "Duke Senior", "Frederick", "Audrey", "Silvius", "Phebe", "Corin", "Amiens",
    "Charles", "Le Beau", "William", "Hymen", "Dennis",
)

PLACES = (
    "Berlin", "Paris", "Tokyo", "Lima", "Nairobi", "Oslo", "Quito", "Seoul", "Dakar",
    "Hanoi", "Perth", "Austin", "Denver", "Boston", "Porto", "Lyon", "Kyoto", "Cusco",
    "Bergen", "Malmo", "Graz", "Brno", "Turku", "Split", "Gdansk", "Cork", "Leeds",
)


def sentence(rng, vocab, lo=5, hi=18):
    words = [rng.pick(vocab) if rng.chance(1, 3) else rng.pick(COMMON)
             for _ in range(lo + rng.below(hi - lo + 1))]
    words[0] = words[0].capitalize()
    if rng.chance(1, 6):
        words.insert(1 + rng.below(len(words) - 1), rng.pick(COMMON) + ",")
    return " ".join(words) + rng.pick(".....!?;")


def wrap(text, width, indent=""):
    lines, line = [], indent
    for word in text.split(" "):
        if len(line) + len(word) + 1 > width and line.strip():
            lines.append(line)
            line = indent + word
        else:
            line = line + word if line == indent else line + " " + word
    if line.strip():
        lines.append(line)
    return lines


def paragraph(rng, vocab, sentences, width, indent=""):
    return "\n".join(wrap(" ".join(sentence(rng, vocab) for _ in range(sentences)), width, indent))


def roman(n):
    out = ""
    for value, digits in ((10, "X"), (9, "IX"), (5, "V"), (4, "IV"), (1, "I")):
        while n >= value:
            out += digits
            n -= value
    return out


# ---------------------------------------------------------------------------
# Text-like golds

def rfc_document(rng, number, target):
    """An RFC-like memo: title block, numbered sections, wrapped prose, figures,
    requirement lists and page breaks, about `target` bytes."""
    head = [
        "Network Working Group" + " " * 30 + "J. Postel-%d" % number,
        "Request for Comments: %d" % number + " " * 26 + "Example Institute",
        "Category: Standards Track" + " " * 28 + "%s %d" % (rng.pick(
            ("January", "March", "June", "September", "November")), 1980 + number % 40),
        "",
        "",
        "      The %s %s %s" % (rng.pick(NET).title(), rng.pick(NET).title(), "Protocol"),
        "",
        "Status of this Memo",
        "",
        "   This memo specifies a standards track protocol for the Internet",
        "   community, and requests discussion and suggestions for improvements.",
        "   Distribution of this memo is unlimited.",
        "",
    ]
    out, size, page, lines_on_page = [], 0, 1, 0
    for line in head:
        out.append(line)
        size += len(line) + 1
    section = 0
    while size < target:
        section += 1
        title = "%d.  %s" % (section, " ".join(rng.pick(NET).title() for _ in range(1 + rng.below(3))))
        block = ["", title, ""]
        for sub in range(1, 2 + rng.below(4)):
            block += ["%d.%d.  %s" % (section, sub, rng.pick(NET).title()), ""]
            for _ in range(1 + rng.below(3)):
                block += wrap(" ".join(sentence(rng, NET) for _ in range(2 + rng.below(4))), 72, "   ")
                block.append("")
            kind = rng.below(4)
            if kind == 0:
                for item in range(1 + rng.below(5)):
                    text = "The %s %s %s the %s." % (rng.pick(NET), rng.pick(KEYWORDS).upper(),
                                                     rng.pick(("send", "ignore", "verify", "discard")),
                                                     rng.pick(NET))
                    block.append("   %d. %s" % (item + 1, text))
                block.append("")
            elif kind == 1:
                block += ["    0                   1                   2                   3",
                          "    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1",
                          "   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+"]
                for _ in range(1 + rng.below(4)):
                    name = rng.pick(NET).title()
                    block.append("   |" + name.center(63) + "|")
                    block.append("   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+")
                block.append("")
            elif kind == 2:
                for _ in range(2 + rng.below(4)):
                    block.append("     %-16s = %s / %s %%x%02X-%02X" % (
                        rng.pick(NET) + "-" + rng.pick(NET), rng.pick(NET), rng.pick(NET),
                        rng.below(128), 128 + rng.below(128)))
                block.append("")
        for line in block:
            out.append(line)
            size += len(line) + 1
            lines_on_page += 1
            if lines_on_page == 56:
                footer = "Postel" + " " * 54 + "[Page %d]" % page
                out += ["", footer, "\f", "RFC %d" % number + " " * 40 + "Protocol", ""]
                size += len(footer) + 20
                page += 1
                lines_on_page = 0
    return "\n".join(out) + "\n"


def rfc_text(seed, target):
    rng = Rng(seed)
    parts, size = [], 0
    while size < target:
        doc = rfc_document(rng, 700 + seed * 37 + len(parts), min(target - size, 400000))
        parts.append(doc)
        size += len(doc)
    return "".join(parts).encode()


def prose_book(seed, vocab, target, chapter_every, width):
    rng = Rng(seed)
    out, size, chapter = [], 0, 0
    while size < target:
        if chapter == 0 or rng.chance(1, chapter_every):
            chapter += 1
            text = "\n\n\n\nCHAPTER %s.\n%s\n\n" % (roman(chapter), " ".join(
                rng.pick(vocab).title() for _ in range(2 + rng.below(4))))
        elif rng.chance(1, 4):
            speech = sentence(rng, vocab, 3, 12)
            said = "said %s" % rng.pick(("Alice", "the Queen", "the Hatter", "the Professor",
                                          "the Mouse", "the Author", "the Duchess"))
            text = "\n".join(wrap("'%s' %s, '%s'" % (speech, said, sentence(rng, vocab, 3, 10)),
                                  width)) + "\n\n"
        else:
            text = paragraph(rng, vocab, 2 + rng.below(7), width) + "\n\n"
        out.append(text)
        size += len(text)
    return "".join(out).encode()


def play_text(seed, target):
    rng = Rng(seed)
    out = ["\tAS YOU LIKE IT\n\n\n\tDRAMATIS PERSONAE\n\n"]
    out += ["%s\t%s\n" % (name.upper(), sentence(rng, COMMON, 2, 5)) for name in NAMES]
    size, act, scene = sum(map(len, out)), 0, 0
    while size < target:
        if scene == 0 or rng.chance(1, 30):
            if act == 0 or scene >= 3 + rng.below(4):
                act += 1
                scene = 0
                out.append("\n\n\n\tACT %s\n\n\n\n" % roman(act))
            scene += 1
            out.append("\tSCENE %s\t%s\n\n\n" % (roman(scene), sentence(rng, COMMON, 3, 7)))
            out.append("\t[Enter %s and %s]\n\n" % (rng.pick(NAMES).upper(), rng.pick(NAMES).upper()))
        speaker = rng.pick(NAMES).upper()
        lines = ["%s\t%s" % (speaker, sentence(rng, WONDER + EPIC, 6, 10))]
        lines += ["\t" + sentence(rng, WONDER + EPIC, 6, 10) for _ in range(rng.below(6))]
        text = "\n".join(lines) + "\n\n"
        if rng.chance(1, 12):
            text += "\t[Exit %s]\n\n" % rng.pick(NAMES).upper()
        out.append(text)
        size += len(text)
    return "".join(out).encode()


def verse_text(seed, target):
    rng = Rng(seed)
    out, size, book, line_no = [], 0, 0, 0
    while size < target:
        if book == 0 or line_no > 600 + rng.below(400):
            book += 1
            line_no = 0
            text = "\n\n\n                          PARADISE LOST\n\n                             BOOK %s\n\n\n" % roman(book)
        else:
            stanza = []
            for _ in range(4 + rng.below(20)):
                line_no += 1
                words = [rng.pick(EPIC) if rng.chance(1, 2) else rng.pick(COMMON)
                         for _ in range(6 + rng.below(4))]
                words[0] = words[0].capitalize()
                line = "  " + " ".join(words) + rng.pick((",", ",", ";", ":", "", "."))
                if line_no % 10 == 0:
                    line = line.ljust(60) + "%d" % line_no
                stanza.append(line)
            text = "\n".join(stanza) + "\n\n"
        out.append(text)
        size += len(text)
    return "".join(out).encode()


def gzipfile_text():
    rng = Rng(901)
    body = "\n\n".join(paragraph(rng, COMMON, 3 + rng.below(3), 76) for _ in range(8))
    return ("This file is compressed by gzip with its name kept in the header.\n\n" + body + "\n").encode()


# ---------------------------------------------------------------------------
# Binary-like golds

def rand_mix(seed, target):
    """Random segments mixed with copies of earlier data at short and long
    distances, so matches of every length and distance occur."""
    rng = Rng(seed)
    out = bytearray()
    n = 0
    while len(out) < target:
        n += 1
        kind = rng.below(5)
        if kind == 0 or len(out) < 300:
            out += uniform_bytes("mix%d-%d" % (seed, n), 1 + rng.below(3000))
        elif kind == 1:
            out += skewed_bytes("mixs%d-%d" % (seed, n), 1 + rng.below(3000))
        elif kind == 2:
            out += bytes([rng.below(256)]) * (1 + rng.below(600))
        else:
            distance = 1 + rng.below(min(len(out), 40000 if kind == 3 else 300))
            length = 3 + rng.below(400)
            start = len(out) - distance
            for i in range(length):  # byte by byte: copies may overlap their source
                out.append(out[start + i])
    return bytes(out[:target])


def html_page():
    rng = Rng(501)
    out = ['<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
           '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n'
           '<html xmlns="http://www.w3.org/1999/xhtml">\n<head>\n'
           '<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />\n'
           '<title>Example News - Front Page</title>\n<style type="text/css">\n']
    for cls in ("header", "nav", "story", "sidebar", "footer", "headline", "byline", "teaser"):
        out.append(".%s { margin: %dpx %dpx; padding: %dpx; font-size: %d%%; color: #%06x; }\n" % (
            cls, rng.below(20), rng.below(20), rng.below(12), 80 + rng.below(60), rng.below(1 << 24)))
    out.append('</style>\n<script type="text/javascript" src="/js/site.js"></script>\n</head>\n'
               '<body>\n<div class="header"><a href="/"><img src="/img/logo.gif" width="200" '
               'height="60" alt="Example News" border="0" /></a></div>\n<ul class="nav">\n')
    for section in ("World", "Business", "Technology", "Science", "Sports", "Travel", "Opinion"):
        out.append('  <li><a href="/%s/index.html" title="%s">%s</a></li>\n' % (
            section.lower(), section, section))
    out.append('</ul>\n<div id="content">\n')
    story = 0
    while sum(map(len, out)) < 100000:
        story += 1
        section = rng.pick(("world", "business", "technology", "science", "sports"))
        out.append('<div class="story" id="story%d">\n  <h2 class="headline"><a href="/%s/%d/%s.html">%s</a></h2>\n'
                   '  <p class="byline">By %s, %s</p>\n  <p class="teaser">%s</p>\n' % (
                       story, section, 2000 + rng.below(12), "-".join(rng.pick(COMMON) for _ in range(4)),
                       sentence(rng, SCIENCE, 4, 9)[:-1], rng.pick(NAMES), rng.pick(PLACES),
                       " ".join(sentence(rng, SCIENCE) for _ in range(1 + rng.below(3)))))
        if rng.chance(1, 5):
            out.append('  <table border="0" cellpadding="2" cellspacing="0">\n')
            for _ in range(2 + rng.below(5)):
                out.append('    <tr><td class="label">%s</td><td align="right">%d.%02d</td></tr>\n' % (
                    rng.pick(PLACES), rng.below(1000), rng.below(100)))
            out.append('  </table>\n')
        out.append('</div>\n')
    out.append('</div>\n<div class="footer">Copyright &copy; Example News. All rights reserved.</div>\n'
               '</body>\n</html>\n')
    return "".join(out).encode()


def pdf_document():
    rng = Rng(601)
    parts = [b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"]
    offsets = []

    def add(body):
        offsets.append(sum(map(len, parts)))
        parts.append(b"%d 0 obj\n" % len(offsets) + body + b"\nendobj\n")

    pages = 46
    add(b"<< /Type /Catalog /Pages 2 0 R >>")
    kids = b" ".join(b"%d 0 R" % (4 + 2 * i) for i in range(pages))
    add(b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % pages)
    add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>")
    for page in range(pages):
        add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            b"/Contents %d 0 R >>" % (5 + 2 * page))
        ops = [b"BT /F1 11 Tf 13 TL 72 720 Td"]
        for line in wrap(" ".join(sentence(rng, SCIENCE) for _ in range(22)), 80):
            ops.append(b"(" + line.replace("(", "").replace(")", "").encode() + b") Tj T*")
        ops.append(b"ET")
        content = "\n".join(x.decode() for x in ops).encode()
        if page % 3 == 2:
            # Some pages carry an image-like stream of raw samples instead of text.
            content = uniform_bytes("pdf-image-%d" % page, 1500) + skewed_bytes("pdf-mask-%d" % page, 1500)
        elif page % 2:
            content = zlib.compress(content, 6)
        filt = b" /Filter /FlateDecode" if page % 2 and page % 3 != 2 else b""
        add(b"<< /Length %d%s >>\nstream\n" % (len(content), filt) + content + b"\nendstream")
    info = len(offsets) + 1
    add(b"<< /Producer (Example Typesetter 1.0) /Title (Measurements) /CreationDate (D:20010101000000Z) >>")
    xref = sum(map(len, parts))
    table = [b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1)]
    table += [b"%010d 00000 n \n" % off for off in offsets]
    parts += table
    parts.append(b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(offsets) + 1, info, xref))
    return b"".join(parts)


def jpeg_image():
    rng = Rng(701)
    out = bytearray(b"\xff\xd8")
    out += b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00"
    for table in range(2):
        out += b"\xff\xdb\x00\x43" + bytes([table]) + bytes(
            min(255, 2 + (i // 8 + i % 8) * (3 + table * 2) + rng.below(3)) for i in range(64))
    out += b"\xff\xc0\x00\x11\x08\x01\xe0\x02\x80\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    for cls_id in (0x00, 0x10, 0x01, 0x11):
        counts = bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0] if cls_id < 0x10 else
                       [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d])
        symbols = bytes(range(sum(counts)))
        out += b"\xff\xc4" + (3 + len(counts) + len(symbols)).to_bytes(2, "big") + bytes([cls_id]) + counts + symbols
    out += b"\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00"
    # Entropy-coded data: incompressible, with 0xFF stuffed as FF 00 like a real scan.
    out += uniform_bytes("jpeg-scan", 120000).replace(b"\xff", b"\xff\x00")
    out += b"\xff\xd9"
    return bytes(out)


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_field(number, wire, payload):
    return varint(number << 3 | wire) + payload


def pb_bytes(number, data):
    return pb_field(number, 2, varint(len(data)) + data)


def protobuf_records():
    rng = Rng(801)
    out = bytearray()
    while len(out) < 100000:
        place = rng.pick(PLACES).encode()
        record = bytearray()
        record += pb_field(1, 0, varint(rng.below(1 << 20)))
        record += pb_bytes(2, place)
        record += pb_field(3, 5, rng.below(1 << 32).to_bytes(4, "little"))  # latitude, fixed32
        record += pb_field(4, 5, rng.below(1 << 32).to_bytes(4, "little"))  # longitude
        for _ in range(rng.below(4)):
            tag = pb_field(1, 0, varint(rng.below(300))) + pb_bytes(2, rng.pick(COMMON).encode())
            record += pb_bytes(5, tag)
        if rng.chance(1, 3):
            record += pb_bytes(6, ("%s, %s" % (place.decode(), rng.pick(PLACES))).encode())
        record += pb_field(7, 0, varint(rng.below(3)))
        out += pb_bytes(1, bytes(record))
    return bytes(out)


def url_list():
    rng = Rng(1001)
    tlds = ("com", "org", "net", "edu", "de", "co.uk", "fr", "jp", "info", "gov")
    domains = ["%s%s%s.%s" % (rng.pick(("www.", "www.", "", "en.", "news.", "shop.")), rng.pick(COMMON),
                              rng.pick(("", "", "-" + rng.pick(COMMON), rng.pick(NET))), rng.pick(tlds))
               for _ in range(700)]
    lines = []
    for _ in range(10000):
        url = "http://" + rng.pick(domains) + "".join(
            "/" + rng.pick(COMMON + NET) for _ in range(2 + rng.below(7)))
        kind = rng.below(6)
        if kind == 0:
            url += "/%s.html" % rng.pick(COMMON)
        elif kind == 1:
            url += "/index.php?id=%d&%s=%s" % (rng.below(100000), rng.pick(NET), rng.pick(COMMON))
        elif kind == 2:
            url += "/%d/%02d/%s-%s" % (1995 + rng.below(15), 1 + rng.below(12), rng.pick(WONDER), rng.pick(COMMON))
        elif kind == 3:
            url += "?q=%s+%s&hl=en&start=%d" % (rng.pick(COMMON), rng.pick(SCIENCE), 10 * rng.below(20))
        lines.append(url)
    return ("\n".join(lines) + "\n").encode()


def record_table():
    """Fixed 64-byte records: ids, small counters, a zero-padded name, flags."""
    rng = Rng(1101)
    out = bytearray()
    for index in range(2880):
        record = bytearray()
        record += index.to_bytes(2, "little")
        record += rng.below(16).to_bytes(2, "little")
        for _ in range(8):
            record += (rng.below(200) if rng.chance(3, 4) else 0).to_bytes(2, "little", signed=False)
        name = ("%s%d" % (rng.pick(PLACES), rng.below(100))).encode()[:16]
        record += name.ljust(16, b"\0")
        record += bytes([rng.below(2) << rng.below(8) for _ in range(8)])
        record += (rng.below(1 << 31) if rng.chance(1, 4) else 0).to_bytes(4, "little")
        record += bytes(64 - len(record))
        out += record
    return bytes(out)


# ---------------------------------------------------------------------------
# Writing

def write_atomic(outdir, name, data):
    path = os.path.join(outdir, name)
    temp = os.path.join(outdir, "." + name + ".tmp")
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def run_gzip(gzip, args, data=None, cwd=None):
    return subprocess.run([gzip] + args, input=data, stdout=subprocess.PIPE, cwd=cwd, check=True).stdout


# Which gzip level makes each reference stream; -1, -6 and -9 are all used.
GZIP_LEVELS = {
    "randtest1": 1, "randtest2": 6, "randtest3": 9,
    "rfctest1": 9, "rfctest2": 1, "rfctest3": 6,
    "zerotest1": 1, "zerotest2": 9,
}
# GNU gzip's extra-flags byte: 2 for the slowest level, 4 for the fastest, else 0.
GZIP_XFL = {1: 4, 9: 2}


def check_gzip_member(name, member, flags, xfl, content):
    if member[:4] != b"\x1f\x8b\x08" + bytes([flags]) or member[8] != xfl:
        sys.exit("make_test_data: unexpected gzip header in %s: %s" % (name, member[:10].hex()))
    if zlib.decompress(member, 16 + 15) != content:
        sys.exit("make_test_data: %s does not decode to its content" % name)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_data.py <outdir>")
    outdir = sys.argv[1]
    gzip = shutil.which("gzip")
    if gzip is None:
        sys.exit("make_test_data: the gzip program is required")
    os.makedirs(outdir, exist_ok=True)
    stamp = os.path.join(outdir, ".complete")
    if os.path.exists(stamp):
        os.remove(stamp)

    html = html_page()
    golds = {
        "randtest1.gold": uniform_bytes("randtest1", 4000),
        "randtest2.gold": skewed_bytes("randtest2", 200000),
        "randtest3.gold": rand_mix(3, 1200000),
        "rfctest1.gold": rfc_text(1, 9000),
        "rfctest2.gold": rfc_text(2, 150000),
        "rfctest3.gold": rfc_text(3, 4 * MIB + 300000),
        "zerotest1.gold": bytes(70000),
        "zerotest2.gold": bytes(5 * 1000 * 1000),
        "empty.gold": b"",
        "alice29.txt": prose_book(11, WONDER, 152000, 25, 70),
        "asyoulik.txt": play_text(12, 125000),
        "fireworks.jpg": jpeg_image(),
        "geo.protodata": protobuf_records(),
        "html": html,
        "html_x_4": html * 4,
        "kppkn.gtb": record_table(),
        "lcet10.txt": prose_book(13, SCIENCE, 420000, 60, 72),
        "paper-100k.pdf": pdf_document(),
        "plrabn12.txt": verse_text(14, 470000),
        "urls.10K": url_list(),
        "gzipfiletest.txt": gzipfile_text(),
    }
    for name, data in golds.items():
        write_atomic(outdir, name, data)

    for base, level in GZIP_LEVELS.items():
        content = golds[base + ".gold"]
        member = run_gzip(gzip, ["-c", "-n", "-%d" % level], data=content)
        check_gzip_member(base + ".gz", member, 0, GZIP_XFL.get(level, 0), content)
        write_atomic(outdir, base + ".gz", member)

    # Compressed from the file itself so that gzip stores the name (FNAME);
    # the pinned modification time makes the header deterministic.
    os.utime(os.path.join(outdir, "gzipfiletest.txt"), (1000000000, 1000000000))
    member = run_gzip(gzip, ["-c", "-6", "gzipfiletest.txt"], cwd=outdir)
    check_gzip_member("gzipfiletest.txt.gz", member, 0x08, 0, golds["gzipfiletest.txt"])
    write_atomic(outdir, "gzipfiletest.txt.gz", member)

    packer = zlib.compressobj(9, zlib.DEFLATED, 15, 8, zlib.Z_FIXED)
    fixed = packer.compress(golds["urls.10K"]) + packer.flush()
    write_atomic(outdir, "fixed.z", fixed)

    write_atomic(outdir, ".complete", b"")


if __name__ == "__main__":
    main()
