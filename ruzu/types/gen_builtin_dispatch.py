#!/usr/bin/env python3
"""Writes the host dispatch table of the built-in evaluators from evaluators.table.

Each entry names a built-in key, its parameter and result type codes and a thunk that unpacks
untyped argument and result pointers into the evaluator's own signature. Usage:
  gen_builtin_dispatch.py TABLE OUT_FILE
"""
import os
import re
import sys

LINE = re.compile(r"^(\w+)(?:<(\w+)>)?\((.*)\)\s*->\s*(.*)$")
VECTOR_LIKE = ("vec", "mat", "quat", "transform", "spatial_")


def entries(path):
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = LINE.match(line)
            if not m:
                sys.exit(f"{path}: cannot read the line '{line}'")
            key, type_arg, params, results = m.groups()
            if type_arg:
                continue  # requested-scalar built-ins are not reached through operand types
            params = [p.strip() for p in params.split(",") if p.strip()]
            results = [r.strip() for r in results.split(",") if r.strip()]
            yield key, params, results


def cpp_type(code):
    if code == "bool":
        return "bool"
    return "rz::" + code.replace("<", "<rz::")


def thunk(index, key, params, results):
    name = "_".join(["rz_builtin_" + key] + params)
    args = [f"*static_cast<{cpp_type(p)}*>(a[{i}])" for i, p in enumerate(params)]
    if len(results) == 1:
        args.append(f"static_cast<{cpp_type(results[0])}*>(r[0])")
    else:
        args += [f"*static_cast<{cpp_type(t)}*>(r[{i}])" for i, t in enumerate(results)]
    return (f"void e{index}([[maybe_unused]] void* const* a, [[maybe_unused]] void* const* r) "
            f"{{ rz::{name}({', '.join(args)}); }}")


def main():
    table, out = sys.argv[1], sys.argv[2]
    rows = list(entries(table))
    lines = ["// Generated from evaluators.table by gen_builtin_dispatch.py; do not edit.",
             '#include "builtin_dispatch.h"', '#include "ruzu/native/builtin_evaluators.h"', "",
             "namespace rz::types {", "namespace {"]
    lines += [thunk(i, *row) for i, row in enumerate(rows)]
    lines += ["}  // namespace", "", "const BuiltinEntry kBuiltinEntries[] = {"]
    for i, (key, params, results) in enumerate(rows):
        lines.append(f'    {{"{key}", "{",".join(params)}", "{",".join(results)}", &e{i}}},')
    lines += ["};", f"const std::size_t kBuiltinEntryCount = {len(rows)};", "",
              "}  // namespace rz::types", ""]
    text = "\n".join(lines)
    if os.path.exists(out) and open(out).read() == text:
        return
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
