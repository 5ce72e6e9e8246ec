#!/usr/bin/env python3
"""Writes the exported built-in evaluators from evaluators.table.

Each evaluator is a one-line forwarder to the native built-in rz::<key>. Usage:
  gen_evaluators.py TABLE OUT_DIR CHUNKS
writes OUT_DIR/builtin_evaluators_<i>.cc for i < CHUNKS and
OUT_DIR/include/ruzu/native/builtin_evaluators.h (the declarations).
"""
import os
import re
import sys

LINE = re.compile(r"^(\w+)(?:<(\w+)>)?\((.*)\)\s*->\s*(.*)$")
VECTOR_LIKE = ("vec", "mat", "quat", "transform", "spatial_")


def parse(path):
    entries = []
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = LINE.match(line)
            if not m:
                sys.exit(f"{path}:{number}: cannot read the line '{line}'")
            key, type_arg, params, results = m.groups()
            params = [p.strip() for p in params.split(",") if p.strip()]
            results = [r.strip() for r in results.split(",") if r.strip()]
            entries.append((key, type_arg, params, results))
    return entries


def name_of(key, type_arg, params):
    return "_".join(["rz_builtin_" + key] + params + ([type_arg] if type_arg else []))


def signature(key, type_arg, params, results):
    args = []
    for i, p in enumerate(params):
        args.append(f"{p}& a{i}" if p.startswith(VECTOR_LIKE) else f"{p} a{i}")
    if len(results) == 1:
        args.append(f"{results[0]}* ret")
    elif len(results) > 1:
        args += [f"{r}& ret_{i}" for i, r in enumerate(results)]
    return f"void {name_of(key, type_arg, params)}({', '.join(args)})"


def body(key, type_arg, params, results):
    callee = f"rz::{key}<{type_arg}>" if type_arg else f"rz::{key}"
    args = [f"a{i}" for i in range(len(params))]
    if len(results) > 1:
        args += [f"ret_{i}" for i in range(len(results))]
    call = f"{callee}({', '.join(args)})"
    return f"*ret = {call};" if len(results) == 1 else f"{call};"


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main():
    table, out_dir, chunks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    entries = parse(table)
    names = [name_of(k, t, p) for k, t, p, _ in entries]
    if len(set(names)) != len(names):
        sys.exit(f"{table}: an evaluator name is listed twice")

    header = ["// Generated from evaluators.table by gen_evaluators.py; do not edit.",
              "#pragma once", "", '#include "ruzu/native/builtins.h"', "", "namespace rz {",
              'extern "C" {']
    header += [signature(*e) + ";" for e in entries]
    header += ["}", "}  // namespace rz", ""]
    include_dir = os.path.join(out_dir, "include", "ruzu", "native")
    os.makedirs(include_dir, exist_ok=True)
    write_if_changed(os.path.join(include_dir, "builtin_evaluators.h"), "\n".join(header))

    per_chunk = (len(entries) + chunks - 1) // chunks
    for c in range(chunks):
        lines = ["// Generated from evaluators.table by gen_evaluators.py; do not edit.",
                 '#include "ruzu/native/builtin_evaluators.h"', "", "namespace rz {", 'extern "C" {']
        for e in entries[c * per_chunk:(c + 1) * per_chunk]:
            lines.append(f"{signature(*e)} {{ {body(*e)} }}")
        lines += ["}", "}  // namespace rz", ""]
        write_if_changed(os.path.join(out_dir, f"builtin_evaluators_{c}.cc"), "\n".join(lines))


if __name__ == "__main__":
    main()
