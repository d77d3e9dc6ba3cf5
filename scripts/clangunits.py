#!/usr/bin/env python3
"""The units scripts/clangcheck.sh compiles, written one a line: the folder
to run in, a tab, and the compile command made syntax-only (no object, no
dependency file). A source with the same include paths, definitions and
warnings is listed once, and not at all when a build that was just built
compiled it so (its `ninja -t commands` output, run in its folder).

    clangunits.py COMPILE_COMMANDS.json UNITS.txt [BUILT_COMMANDS.txt BUILT_DIR]

Prints "<units> <skipped>" on standard output.
"""
import json
import os
import shlex
import sys

# Options that change what a unit means to the compiler's checks; code
# generation (optimisation, debug information, sanitizers) does not.
PAIRED = {"-I", "-isystem", "-D", "-U", "-include", "-x"}
DROPPED_PAIRED = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}


def words_of(command):
    words = shlex.split(command)
    # A compiler launcher (ccache) runs the compiler given after it.
    while words and os.path.basename(words[0]) == "ccache":
        words = words[1:]
    return words


def source_of(words):
    for i, w in enumerate(words[:-1]):
        if w == "-c":
            return words[i + 1]
    return words[-1]


def key_of(directory, words):
    source = os.path.realpath(os.path.join(directory, source_of(words)))
    meaning = []
    i = 1
    while i < len(words):
        w = words[i]
        if w in PAIRED and i + 1 < len(words):
            meaning += [w, words[i + 1]]
            i += 2
            continue
        if w.startswith(("-I", "-D", "-U", "-std=", "-W", "-isystem")):
            meaning.append(w)
        i += 1
    return source, tuple(meaning)


def syntax_only(words):
    out = [words[0], "-fsyntax-only"]
    i = 1
    while i < len(words):
        w = words[i]
        if w in DROPPED_PAIRED:
            i += 2
            continue
        if w not in DROPPED:
            out.append(w)
        i += 1
    return out


def main():
    entries = json.load(open(sys.argv[1]))
    built = set()
    if len(sys.argv) > 4:
        for line in open(sys.argv[3]):
            if " -c " in line:
                built.add(key_of(sys.argv[4], words_of(line.strip())))
    units, seen, skipped = [], set(), 0
    for e in entries:
        command = e.get("command") or shlex.join(e["arguments"])
        # The precompiled header is built by the script itself.
        if "-emit-pch" in command:
            continue
        words = words_of(command)
        key = key_of(e["directory"], words)
        if key in seen:
            continue
        seen.add(key)
        if key in built:
            skipped += 1
            continue
        units.append(e["directory"] + "\t" + shlex.join(syntax_only(words)))
    with open(sys.argv[2], "w") as f:
        f.write("".join(u + "\n" for u in units))
    print(len(units), skipped)


main()
