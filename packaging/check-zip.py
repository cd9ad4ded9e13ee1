#!/usr/bin/env python3
"""Checks the Windows zip as a Windows user gets it, read with Python's zipfile:

    check-zip.py [--page] ZIP

It must hold exactly the program, the quick start, the batch, the manual page, the README, the
licence, the changelog and the documents a user reads (with --page, the page too), under one
folder, and nothing else (nothing that only a developer reads: building, testing, design,
performance); every text file with CR LF line ends and no lone LF; and a manual page that says
what differs on Windows. Prints what is wrong and exits 1, or says the zip is right."""

import sys
import zipfile

USER_FILES = {
    "charweld.exe",
    "README.txt",
    "mend.bat",
    "charweld.html",
    "README.md",
    "LICENSE.txt",
    "changelog.txt",
    "docs/windows.md",
    "docs/names.md",
    "docs/errors.md",
    "docs/in-place.md",
    "docs/hostile-inputs.md",
    "docs/page.md",
}
TEXT_ENDINGS = (".txt", ".bat", ".md")


def main(arguments):
    page = "--page" in arguments
    names = [a for a in arguments if a != "--page"]
    if len(names) != 1:
        print(__doc__)
        return 2
    problems = []
    with zipfile.ZipFile(names[0]) as archive:
        members = [m for m in archive.namelist() if not m.endswith("/")]
        folders = {m.split("/", 1)[0] for m in members}
        if len(folders) != 1:
            problems.append(f"not one folder at the top: {sorted(folders)}")
        inside = {m.split("/", 1)[1] for m in members if "/" in m}
        expected = USER_FILES | ({"charweld-page.html"} if page else set())
        for missing in sorted(expected - inside):
            problems.append(f"missing: {missing}")
        for extra in sorted(inside - expected):
            problems.append(f"not for a Windows user: {extra}")
        for member in members:
            name = member.split("/", 1)[-1]
            if name.endswith(TEXT_ENDINGS):
                text = archive.read(member)
                lone = text.replace(b"\r\n", b"").count(b"\n")
                if lone or not text.endswith(b"\r\n"):
                    problems.append(f"{name}: {lone} lines end in LF alone, not CR LF")
        manual = [m for m in members if m.endswith("/charweld.html")]
        if manual:
            html = " ".join(archive.read(manual[0]).decode("utf-8", "replace").split())
            for said in ("WINDOWS", "split into its words", "not refused with 64"):
                if said not in html:
                    problems.append(f"charweld.html does not say what differs on Windows ({said!r})")
        quick_start = [m for m in members if m.endswith("/README.txt")]
        if quick_start and not archive.read(quick_start[0]).startswith(b"charweld for Windows"):
            problems.append("README.txt is not the Windows quick start")
    for problem in problems:
        print(f"{names[0]}: {problem}")
    if problems:
        return 1
    print(f"{names[0]}: {len(members)} files, as a Windows user needs them")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
