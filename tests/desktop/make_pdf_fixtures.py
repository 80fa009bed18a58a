#!/usr/bin/env python3
"""Writes the small PDF files the chat attachment tests read.

Each file is built object by object with a correct cross-reference table, so
that the PDF library parses it without repairs:
  two-pages.pdf    two pages of Latin text (a standard font, not embedded)
  chinese-cmap.pdf Chinese text in a predefined CMap (UniGB-UCS2-H) that the
                   library can only decode with its packed character maps
  101-pages.pdf    one page more than an attachment may have
  no-text.pdf      a page that only draws a rectangle
  damaged.pdf      a PDF header followed by bytes that are no PDF

Usage: make_pdf_fixtures.py OUTPUT_DIR   (standard library only)
"""

from __future__ import annotations

import sys
from pathlib import Path


def build(objects: list[bytes]) -> bytes:
    """A PDF whose object n (from 1) is objects[n-1]; object 1 is the catalog."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(content: bytes) -> bytes:
    return b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"


def document(page_contents: list[bytes], font: list[bytes]) -> bytes:
    """Catalog, page tree, the font objects (the first one is /F1), then a page
    and its content stream for each entry."""
    count = len(page_contents)
    font_number = 3
    first_page = font_number + len(font)
    kids = b" ".join(b"%d 0 R" % (first_page + 2 * i) for i in range(count))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % count,
        *font,
    ]
    for i, content in enumerate(page_contents):
        page = first_page + 2 * i
        objects.append(
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
            b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>" % (font_number, page + 1)
        )
        objects.append(stream(content))
    return build(objects)


HELVETICA = [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]

# A composite font over a predefined CMap: the codes are UCS-2 big-endian and
# the font is not embedded, so only the character maps give the text.
CHINESE = [
    b"<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
    b"/DescendantFonts [4 0 R] >>",
    b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light "
    b"/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor 5 0 R >>",
    b"<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] "
    b"/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>",
]


def text_page(text: bytes) -> bytes:
    return b"BT /F1 14 Tf 20 150 Td (" + text + b") Tj ET"


def ucs2_page(text: str) -> bytes:
    return b"BT /F1 14 Tf 20 150 Td <" + text.encode("utf-16-be").hex().upper().encode() + b"> Tj ET"


def fixtures() -> dict[str, bytes]:
    return {
        "two-pages.pdf": document([text_page(b"Hello from page one"), text_page(b"Second page text")], HELVETICA),
        "chinese-cmap.pdf": document([ucs2_page("中文文档测试")], CHINESE),
        "101-pages.pdf": document([text_page(b"Page %d" % n) for n in range(1, 102)], HELVETICA),
        "no-text.pdf": document([b"0 0 1 rg 20 20 100 60 re f"], HELVETICA),
        "damaged.pdf": b"%PDF-1.4\n" + bytes(range(256)) * 4,
    }


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    target = Path(argv[0])
    target.mkdir(parents=True, exist_ok=True)
    for name, data in fixtures().items():
        (target / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
