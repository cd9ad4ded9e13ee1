#!/usr/bin/env python3
# An independent reader of the page's zip: Python's zipfile. Tests the archive (every member's
# CRC) and writes each member's name and bytes as JSON: {"members": [[name, hex], ...]}; with
# --extract DIR, it also unpacks the zip into DIR, as an unzipper would.
# Usage: read_zip.py ZIP [--extract DIR]
import argparse
import json
import sys
import zipfile

arguments = argparse.ArgumentParser()
arguments.add_argument("zip")
arguments.add_argument("--extract")
options = arguments.parse_args()

with zipfile.ZipFile(options.zip) as archive:
    bad = archive.testzip()
    if bad is not None:
        sys.exit(f"{bad}: its bytes do not match its CRC")
    members = [[info.filename, archive.read(info).hex()] for info in archive.infolist()]
    if options.extract:
        archive.extractall(options.extract)
json.dump({"members": members}, sys.stdout)
