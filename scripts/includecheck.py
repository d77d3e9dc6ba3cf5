#!/usr/bin/env python3
"""Checks that every target of the tree includes only what it links directly.

A target's include path also holds folders it reaches only through the
libraries it links (CMake passes on what their headers need), and a file
may name a header by a relative path or in angle brackets, so the layering
would hold only by discipline. This check reads the manifest the generate
step writes (cmake/QVLibrary.cmake, qv_check_direct_includes): a first
line with the source and build folders, then one line a target, its fields
separated by tabs, the lists by ';':

    name, checked (1 or 0), home folders, libraries linked directly,
    own sources, include path

Every include (quoted or in angle brackets) of a checked target's sources,
and of the headers of its home folders, is resolved to the file it names as
the compiler finds it: a quoted name in the including file's folder first,
then along the target's include path. The file's folder must be a home of
the target or of a library it links directly; a file elsewhere in the
source tree is reported, and the exit status is 1. A header shared by the
targets of one folder passes when one of them may include the file. Files
outside the source tree (the system's) and generated ones are not judged.

    scripts/includecheck.py MANIFEST
    scripts/includecheck.py MANIFEST --probe TARGET INCLUDE

The second form judges one include line, written as in a source of the
target's first home folder (e.g. '"../core/qvOML.h"' or '<CQVNode.h>'): it
prints the verdict and exits 0 when the target may include the file, 1 when
the include is refused or names no file on the target's path (the compiler
would stop there).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SUFFIXES = (".h", ".hpp", ".cpp", ".c")


class Target:
    def __init__(self, fields):
        name, checked, homes, deps, srcs, path = (fields + [""] * 6)[:6]
        self.name = name
        self.checked = checked == "1"
        self.homes = [os.path.realpath(d) for d in homes.split(";") if d]
        self.deps = [d for d in deps.split(";") if d]
        self.sources = [os.path.realpath(s) for s in srcs.split(";") if s.endswith(SUFFIXES)]
        self.path = [os.path.realpath(d) for d in path.split(";") if d]
        self.allowed = set()


def read_manifest(path):
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    source, build = (os.path.realpath(d) for d in lines[0].split("\t")[:2])
    targets = {}
    for line in lines[1:]:
        t = Target(line.split("\t"))
        targets[t.name] = t
    for t in targets.values():
        t.allowed = set(t.homes)
        for dep in t.deps:
            if dep in targets:
                t.allowed.update(targets[dep].homes)
    return source, build, targets


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == '"', m.group(2)


def resolve(target, here, quoted, name):
    """The file the compiler takes for the include, or None."""
    for d in ([here] if quoted else []) + target.path:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    return None


class Judge:
    def __init__(self, source, build, targets):
        self.source, self.build, self.targets = source, build, targets

    def in_tree(self, path):
        inside = lambda root: path == root or path.startswith(root + os.sep)
        return inside(self.source) and not inside(self.build)

    def verdict(self, target, here, quoted, name):
        """(file, allowed): file None when the include names no file."""
        found = resolve(target, here, quoted, name)
        if found is None:
            return None, False
        return found, not self.in_tree(found) or os.path.dirname(found) in target.allowed

    def owner(self, path):
        folder = os.path.dirname(path)
        names = [t.name for t in self.targets.values() if folder in t.homes]
        return " or ".join(sorted(names)) or "no library"

    def fault(self, path, number, who, name, found):
        return "%s:%d: %s includes %s (%s, of %s), which it does not link directly" % (
            path, number, who, name, os.path.relpath(found, self.source), self.owner(found))

    def check_file(self, path, judges):
        """Faults of one file, judged under each target of `judges`: an include
        passes when one target that finds the file may include it."""
        here = os.path.dirname(path)
        faults = []
        for number, quoted, name in includes(path):
            refused = None
            for t in judges:
                found, allowed = self.verdict(t, here, quoted, name)
                if found is None:
                    continue
                if allowed:
                    refused = None
                    break
                refused = refused or (t, found)
            if refused:
                spelled = '"%s"' % name if quoted else "<%s>" % name
                faults.append(self.fault(path, number, refused[0].name, spelled, refused[1]))
        return faults

    def check(self):
        checked = [t for t in self.targets.values() if t.checked]
        faults = []
        for t in sorted(checked, key=lambda t: t.name):
            for path in sorted(set(t.sources)):
                if not path.endswith(".h") and os.path.isfile(path):
                    faults += self.check_file(path, [t])
        headers = {}
        for t in checked:
            for d in t.homes:
                if os.path.isdir(d):
                    for entry in os.listdir(d):
                        if entry.endswith((".h", ".hpp")):
                            headers.setdefault(os.path.join(d, entry), []).append(t)
        for path in sorted(headers):
            faults += self.check_file(path, sorted(headers[path], key=lambda t: t.name))
        return faults

    def probe(self, name, line):
        t = self.targets.get(name)
        m = INCLUDE.match("#include " + line)
        if t is None or not t.homes or m is None:
            print("includecheck: no checked target %s or no include in %s" % (name, line),
                  file=sys.stderr)
            return 2
        found, allowed = self.verdict(t, t.homes[0], m.group(1) == '"', m.group(2))
        if found is None:
            print("%s: %s names no file on its include path" % (name, line))
            return 1
        where = os.path.relpath(found, self.source) if self.in_tree(found) else found
        print("%s: %s is %s: %s" % (name, line, where, "allowed" if allowed else "refused"))
        return 0 if allowed else 1


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 4) or (len(args) == 4 and args[1] != "--probe"):
        print(__doc__.strip().split("\n\n")[-2].strip(), file=sys.stderr)
        return 2
    judge = Judge(*read_manifest(args[0]))
    if len(args) == 4:
        return judge.probe(args[2], args[3])
    faults = judge.check()
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print("includecheck: %d include(s) of a file the target does not link directly; add "
              "its library to the target's links or include through the library that "
              "is" % len(faults), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
