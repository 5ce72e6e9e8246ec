#!/usr/bin/env python3
"""Writes the signatures of the exported built-in evaluators from evaluators.table, for the
registry of built-in functions: key, requested scalar type, parameter and result type names.
Usage:
  gen_builtin_signatures.py TABLE OUT_FILE
"""
import os
import sys

# The table's reader is the evaluator generator's own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "native",
                                "builtins"))
from gen_evaluators import parse, write_if_changed  # noqa: E402


def names(values):
    return "{" + "".join(f'"{v}", ' for v in values) + "nullptr}"


def main():
    table, out = sys.argv[1], sys.argv[2]
    rows = parse(table)
    lines = ["// Generated from evaluators.table by gen_builtin_signatures.py; do not edit.",
             '#include "builtin_signatures.h"', "", "namespace rz::detail {", "", "namespace {"]
    for i, (key, type_arg, params, results) in enumerate(rows):
        lines.append(f"const char* const p{i}[] = {names(params)};")
        lines.append(f"const char* const r{i}[] = {names(results)};")
    lines += ["}  // namespace", "", "const BuiltinSignature kBuiltinSignatures[] = {"]
    for i, (key, type_arg, params, results) in enumerate(rows):
        lines.append(f'    {{"{key}", "{type_arg or ""}", p{i}, r{i}}},')
    lines += ["};", f"const size_t kBuiltinSignatureCount = {len(rows)};", "",
              "}  // namespace rz::detail", ""]
    write_if_changed(out, "\n".join(lines))


if __name__ == "__main__":
    main()
