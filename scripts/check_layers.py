#!/usr/bin/env python3
"""Checks that every #include "..." under src/ and firmware/ follows the
folder tables of ARCHITECTURE.md.

Each table has one row per folder: | `src/<folder>` | what it holds | `a`, `b` |
(or `firmware/<folder>`) where the last cell lists the folders its files may
include (itself among them); folder names are unique across both trees. A
firmware file may also include a file of its own folder by its bare name.
The freestanding core may include no system header but the three C headers
it is built with on the chips. Prints each violation as path:line and exits
1 when there is any.
"""
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*`(?:src|firmware)/([a-z0-9_]+)`\s*\|.*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
TREES = ("src", "firmware")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".ino")
# firmware/core runs on bare chips: these C headers and nothing else.
FREESTANDING = {"core": {"stdint.h", "stddef.h", "string.h"}}


def read_table(architecture):
    allowed = {}
    for line in architecture.read_text(encoding="utf-8").splitlines():
        match = ROW.match(line)
        if match:
            allowed[match.group(1)] = set(re.findall(r"`([a-z0-9_]+)`", match.group(2)))
    return allowed


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    allowed = read_table(root / "ARCHITECTURE.md")
    if not allowed:
        print("check_layers: no folder table found in ARCHITECTURE.md")
        return 1
    violations = []
    paths = [p for tree in TREES for p in sorted((root / tree).rglob("*"))]
    for path in paths:
        if path.suffix not in SUFFIXES:
            continue
        relative = path.relative_to(root)
        tree, folder = relative.parts[0], relative.parts[1]
        if folder not in allowed:
            violations.append(f"{relative}: folder {tree}/{folder} is not in the table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            system = SYSTEM_INCLUDE.match(line)
            if system and folder in FREESTANDING and system.group(1) not in FREESTANDING[folder]:
                violations.append(f"{relative}:{number}: the freestanding {tree}/{folder} may "
                                  f"not include <{system.group(1)}>")
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1).split("/")[0]
            if tree == "firmware" and "/" not in match.group(1) and \
                    (path.parent / match.group(1)).exists():
                continue
            if "/" not in match.group(1) or target not in allowed:
                violations.append(f"{relative}:{number}: includes {match.group(1)}, "
                                  "which is in no folder of the table")
            elif target not in allowed[folder]:
                violations.append(f"{relative}:{number}: {tree}/{folder} may not include "
                                  f"{match.group(1)}")
    for violation in violations:
        print(violation)
    if violations:
        print(f"check_layers: {len(violations)} include(s) break the layering")
        return 1
    print(f"check_layers: {len(allowed)} folders, includes follow the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
