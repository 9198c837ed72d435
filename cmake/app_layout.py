#!/usr/bin/env python3
"""Writes a linker script for the release build's app library or program: the linker's own script
with the functions a start-up runs placed side by side at the head of the code.

The kernel maps a file's code in blocks of pages around each page a process touches, so a start
that runs a few functions in every part of the 7 MiB library holds nearly all of it resident. The
objects are compiled with one section per function, and the functions named in the start-up list
(cmake/startup_functions.txt, one symbol a line; `bench/startup/startup_functions` writes it) go
first, in one run. A name the list holds that the binary does not have matches nothing; a function
the list misses stays where the linker puts it: the list only moves code, so a stale list costs
memory, never behaviour.
"""

import argparse
import pathlib
import re
import subprocess

# What the linker's wildcards read as one plain name (a mangled C++ symbol, its clones' suffixes).
PLAIN = re.compile(r"[A-Za-z_][A-Za-z0-9_.$]*")
# The linker's own line for the hot functions; the start-up's code follows it.
ANCHOR = "*(.text.hot .text.hot.*)"
# A complete-object constructor or destructor (C1, D1) that does what the base-object one does is
# an alias of it, and the code's section carries the base-object name (C2, D2).
ALIASES = (("C1E", "C2E"), ("D1E", "D2E"))


def default_script(linker, options):
    output = subprocess.run([linker, "--verbose", *options], check=True, capture_output=True, text=True).stdout
    # The script sits between two lines of '=' after the linker's notes.
    parts = re.split(r"^=+$", output, flags=re.MULTILINE)
    if len(parts) < 3:
        raise SystemExit(f"{linker} --verbose printed no default script")
    return parts[1].strip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linker", required=True)
    parser.add_argument("--startup", required=True, help="the start-up's functions, one symbol a line")
    parser.add_argument("--out", required=True)
    parser.add_argument("options", nargs="*", help="the link's options that choose the script (-shared or -pie, -z ...)")
    args = parser.parse_args()
    script = default_script(args.linker, args.options)
    if script.count(ANCHOR) != 1:
        raise SystemExit(f"the linker's script has no single line {ANCHOR}")
    names = []
    for line in pathlib.Path(args.startup).read_text().splitlines():
        name = line.strip()
        if name and not name.startswith("#") and PLAIN.fullmatch(name):
            names.append(name)
            names.extend(name.replace(alias, base, 1) for alias, base in ALIASES if alias in name)
    names = list(dict.fromkeys(names))
    startup = "".join(f"      .text.{name}\n" for name in names)
    script = script.replace(ANCHOR, f"{ANCHOR}\n    /* The start-up's functions, side by side. */\n    *(\n{startup}    )")
    out = pathlib.Path(args.out)
    if not out.exists() or out.read_text() != script:
        out.write_text(script)


if __name__ == "__main__":
    main()
