#!/usr/bin/env python3
"""Checks that the library exports exactly the evaluators of evaluators.table.

Usage: check_exported_names.py TABLE LIBRARY
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_evaluators import name_of, parse  # noqa: E402


def main():
    table, library = sys.argv[1], sys.argv[2]
    expected = {name_of(k, t, p) for k, t, p, _ in parse(table)}
    symbols = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout.split("\n")
    exported = set()
    for line in symbols:
        fields = line.split()
        if len(fields) == 3 and fields[1] == "T" and fields[2].startswith("rz_builtin_"):
            exported.add(fields[2])
    missing = sorted(expected - exported)
    extra = sorted(exported - expected)
    for name in missing:
        print(f"missing from {library}: {name}")
    for name in extra:
        print(f"exported but not in the table: {name}")
    if missing or extra:
        sys.exit(1)
    print(f"{len(exported)} evaluators exported, as the table lists")


if __name__ == "__main__":
    main()
