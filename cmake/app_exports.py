#!/usr/bin/env python3
"""Writes the version script of the app's library: it exports exactly the symbols its programs name.

Every global symbol the given object files name, as a reference or as a weak or unique definition
of their own (inline variables and functions, template instances, type information), stays global;
the rest of the library becomes local. A weak definition is kept global so that an object the
program and the library both define (a cell, a function-local static) stays one object.
"""

import argparse
import pathlib
import subprocess


def names(nm, objects):
    found = set()
    for chunk in range(0, len(objects), 200):
        listing = subprocess.run([nm, "--extern-only", "--format=posix", *objects[chunk:chunk + 200]],
                                 check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            # "NAME TYPE [VALUE SIZE]"; file headers end with a colon.
            if len(fields) >= 2 and not fields[0].endswith(":"):
                found.add(fields[0])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    symbols = sorted(names(args.nm, args.objects))
    script = "{\n  global:\n" + "".join(f"    {name};\n" for name in symbols) + "  local:\n    *;\n};\n"
    out = pathlib.Path(args.out)
    # Rewritten only when it changes, so a program's edit that names nothing new relinks nothing.
    if not out.exists() or out.read_text() != script:
        out.write_text(script)


if __name__ == "__main__":
    main()
