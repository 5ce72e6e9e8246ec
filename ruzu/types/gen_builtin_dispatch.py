#!/usr/bin/env python3
"""Writes the host dispatch table of the built-in evaluators from evaluators.table.

Each entry names a built-in key, its parameter and result type codes and a thunk that unpacks
untyped argument and result pointers into the evaluator's own signature. Usage:
  gen_builtin_dispatch.py TABLE OUT_FILE
"""
import os
import sys

# The table's reader and the evaluators' names are the evaluator generator's own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "native",
                                "builtins"))
from gen_evaluators import name_of, parse, write_if_changed  # noqa: E402


def entries(path):
    # Requested-scalar built-ins are not reached through operand types.
    return [(key, params, results) for key, type_arg, params, results in parse(path)
            if not type_arg]


def cpp_type(code):
    if code == "bool":
        return "bool"
    return "rz::" + code.replace("<", "<rz::")


def thunk(index, key, params, results):
    name = name_of(key, None, params)
    args = [f"*static_cast<{cpp_type(p)}*>(a[{i}])" for i, p in enumerate(params)]
    if len(results) == 1:
        args.append(f"static_cast<{cpp_type(results[0])}*>(r[0])")
    else:
        args += [f"*static_cast<{cpp_type(t)}*>(r[{i}])" for i, t in enumerate(results)]
    return (f"void e{index}([[maybe_unused]] void* const* a, [[maybe_unused]] void* const* r) "
            f"{{ rz::{name}({', '.join(args)}); }}")


def main():
    table, out = sys.argv[1], sys.argv[2]
    rows = entries(table)
    lines = ["// Generated from evaluators.table by gen_builtin_dispatch.py; do not edit.",
             '#include "ruzu/types/builtin_dispatch.h"', '#include "ruzu/native/builtin_evaluators.h"', "",
             "namespace rz::types {", "namespace {"]
    lines += [thunk(i, *row) for i, row in enumerate(rows)]
    lines += ["}  // namespace", "", "const BuiltinEntry kBuiltinEntries[] = {"]
    for i, (key, params, results) in enumerate(rows):
        lines.append(f'    {{"{key}", "{",".join(params)}", "{",".join(results)}", &e{i}}},')
    lines += ["};", f"const std::size_t kBuiltinEntryCount = {len(rows)};", "",
              "}  // namespace rz::types", ""]
    write_if_changed(out, "\n".join(lines))


if __name__ == "__main__":
    main()
