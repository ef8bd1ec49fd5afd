#!/usr/bin/env python3
"""Checks that every #include "..." under src/ follows the folder table of
ARCHITECTURE.md.

The table has one row per folder: | `src/<folder>` | what it holds | `a`, `b` |
where the last cell lists the folders its files may include (itself among
them). Prints each violation as path:line and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*`src/([a-z_]+)`\s*\|.*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(architecture):
    allowed = {}
    for line in architecture.read_text(encoding="utf-8").splitlines():
        match = ROW.match(line)
        if match:
            allowed[match.group(1)] = set(re.findall(r"`([a-z_]+)`", match.group(2)))
    return allowed


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    allowed = read_table(root / "ARCHITECTURE.md")
    if not allowed:
        print("check_layers: no folder table found in ARCHITECTURE.md")
        return 1
    violations = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc"):
            continue
        relative = path.relative_to(root)
        folder = relative.parts[1]
        if folder not in allowed:
            violations.append(f"{relative}: folder src/{folder} is not in the table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1).split("/")[0]
            if "/" not in match.group(1) or target not in allowed:
                violations.append(f"{relative}:{number}: includes {match.group(1)}, "
                                  "which is in no folder of the table")
            elif target not in allowed[folder]:
                violations.append(f"{relative}:{number}: src/{folder} may not include "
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
