#!/usr/bin/env python3
"""Every test handed a program that starts the product's watchdogs holds the
fixed-ports lock.

Those watchdogs ask 127.0.0.1:18081 for its models from the moment the program
is up, so a test that runs one must not overlap the tests that serve or count
requests on the fixed ports 127.0.0.1:18081 and :18082; CTest keeps them apart
only when all of them hold RESOURCE_LOCK tolmak_fixed_ports. A test's command
cannot say whether it runs such a program or only reads its file, so naming
one is enough.

Usage: fixed_ports_lock_test.py CTEST BUILD_DIR PROGRAM_NAME...
(PROGRAM_NAME: the file name of a program that starts the watchdogs)
"""

from __future__ import annotations

import json
import re
import subprocess
import sys

LOCK = "tolmak_fixed_ports"


def names_program(argument: str, name: str) -> bool:
    """An absolute path to the program, alone, after an '=' or inside a shell line."""
    return re.search(r"(?:^|[=\s'\"])/(?:[^\s'\"=]*/)?" + re.escape(name) + r"(?=$|[\s'\"])", argument) is not None


def main() -> int:
    if len(sys.argv) < 4:
        print("usage: fixed_ports_lock_test.py CTEST BUILD_DIR PROGRAM_NAME...", file=sys.stderr)
        return 2
    ctest, build, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    shown = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]

    named = {program: [] for program in programs}
    unlocked = []
    for test in tests:
        found = [p for p in programs if any(names_program(a, p) for a in test.get("command", []))]
        if not found:
            continue
        for program in found:
            named[program].append(test["name"])
        locks = next((p["value"] for p in test.get("properties", []) if p["name"] == "RESOURCE_LOCK"), [])
        if LOCK not in locks:
            unlocked.append(f"{test['name']} (names {', '.join(found)})")

    # A rule that matches nothing would pass whatever the locks are.
    unmatched = [program for program, names in named.items() if not names]
    if unmatched:
        print(f"no test names {', '.join(unmatched)}: the check would pass whatever the locks are")
        return 1
    if unlocked:
        print(f"These tests are handed a program whose watchdogs reach 127.0.0.1:18081 but do not hold "
              f"RESOURCE_LOCK {LOCK}, so they can overlap the tests on the fixed ports 18081 and 18082:")
        for line in unlocked:
            print(f"  {line}")
        return 1
    for program, names in named.items():
        print(f"{program}: {len(names)} tests, all holding {LOCK} ({', '.join(names)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
