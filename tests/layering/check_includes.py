#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a higher layer, or when
the subsystems of one layer include each other in a cycle."""
import pathlib
import re
import sys

RANK = {"common": 0, "platform": 1, "net": 2,
        "config": 3, "protocol": 3, "provisioning": 3, "supervision": 3,
        "gateway": 4, "shell": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main(src: pathlib.Path) -> int:
    problems = []
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".inc") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            problems.append(f"{path}: folder {folder} has no layer")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target not in RANK:
                problems.append(f"{path}: includes from unknown folder {target}")
            elif RANK[target] > RANK[folder]:
                problems.append(f"{path}: {folder} includes a header of {target}, a higher layer")
            elif target != folder:
                edges.setdefault(folder, set()).add(target)
    # Subsystems of one layer may use each other, but never in a circle.
    def reaches(start, goal, seen):
        for nxt in edges.get(start, ()):
            if nxt == goal or (nxt not in seen and reaches(nxt, goal, seen | {nxt})):
                return True
        return False
    for folder in sorted(edges):
        if reaches(folder, folder, {folder}):
            problems.append(f"{folder} is part of an include cycle")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
