#!/usr/bin/env python3
"""Checks that every library includes only the libraries it links directly.

A library's include path also holds the folders of the layers its own
dependencies link (CMake passes them on), so a file could include a header
of a library it reaches only through another one, and the layering would
hold only by discipline. This check reads the manifest the configure step
writes (cmake/QVLibrary.cmake, qv_check_direct_includes): one line a
library, with its folders and the libraries it links directly, separated by
tabs, the lists by ';'. For every source and header in a library's folders,
each quoted include must be found in the including file's own folder, in the
library's folders or in the folders of a library it links directly. An
include found only in another library's folder is reported, and the exit
status is 1.

    scripts/includecheck.py MANIFEST
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_manifest(path):
    libs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, dirs, deps = (line.split("\t") + ["", ""])[:3]
            libs[name] = (
                [d for d in dirs.split(";") if d],
                [d for d in deps.split(";") if d],
            )
    return libs


def owner_of(libs):
    """Each folder's library (a folder belongs to one library)."""
    owner = {}
    for name, (dirs, _) in libs.items():
        for d in dirs:
            owner[os.path.realpath(d)] = name
    return owner


def sources(dirs):
    for d in dirs:
        if not os.path.isdir(d):
            continue
        for entry in sorted(os.listdir(d)):
            if entry.endswith((".h", ".cpp", ".c")):
                yield os.path.join(d, entry)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def check(libs):
    owner = owner_of(libs)
    all_dirs = sorted(owner)
    faults = []
    for name, (dirs, deps) in sorted(libs.items()):
        allowed = [os.path.realpath(d) for d in dirs]
        for dep in deps:
            allowed += [os.path.realpath(d) for d in libs.get(dep, ([], []))[0]]
        for path in sources(dirs):
            here = os.path.dirname(os.path.realpath(path))
            for number, name_inc in includes(path):
                if any(os.path.isfile(os.path.join(d, name_inc)) for d in [here] + allowed):
                    continue
                found = [d for d in all_dirs if os.path.isfile(os.path.join(d, name_inc))]
                if found:
                    faults.append(
                        "%s:%d: %s includes \"%s\" of %s, which it does not link directly"
                        % (path, number, name, name_inc, owner[found[0]])
                    )
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    faults = check(read_manifest(sys.argv[1]))
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print("includecheck: %d include(s) of a library not linked directly; add it to the "
              "library's DEPS or include through the library that is" % len(faults),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
