#!/usr/bin/env python3
# An independent reader of the page's zip: Python's zipfile. Tests the archive (every member's
# CRC) and writes each member's name and bytes as JSON: {"members": [[name, hex], ...]}.
# Usage: read_zip.py ZIP
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        sys.exit(f"{bad}: its bytes do not match its CRC")
    members = [[info.filename, archive.read(info).hex()] for info in archive.infolist()]
json.dump({"members": members}, sys.stdout)
