#!/usr/bin/env python3
"""Writes sample.fnt: a small 8x8 bitmap font with a damaged prologue, made for charweld's demo.

Layout of the file (1244 bytes):
  0..79     a text header that breaks off mid-word
  80..117   38 bytes of header fields (name, cell size, glyph count)
  118..219  102 bytes of filler that does not belong there
  220..     128 glyphs of 8 bytes, each row one byte, drawn from simple patterns
charweld keeps bytes 0..79, inserts "ational\\r\\n\\x1a", keeps 80..117, drops 118..219 and copies
the glyphs, so the mended header reads "... International" and ends with a line end and 0x1A.
"""
import pathlib
import struct

head = b"Sample 8x8 bitmap font, drawn by hand for the charweld demo. Free to use. Intern"
middle = b"SAMPLE8X" + struct.pack("<HHHH", 8, 8, 128, 32) + bytes(range(22))
filler = (b"\xde\xad" * 51)
glyphs = bytearray()
for code in range(128):
    for row in range(8):
        glyphs.append(((code * 37) ^ (row * 0x11) ^ (0xFF if (code + row) % 2 else 0)) & 0xFF)

data = head + middle + filler + bytes(glyphs)
assert (len(head), len(middle), len(filler)) == (80, 38, 102)
pathlib.Path(__file__).with_name("sample.fnt").write_bytes(data)
