#!/usr/bin/env python3
# Renames parameters and local variables with a type prefix (pBuf, nLen,
# dwFlags, szAddr ...) to plain names (buf, len, flags, addr), working from
# clang's syntax tree (libclang, Debian package python3-clang-14).
#
#   python3 scripts/dev/plainnames.py --build build/cc [--dry-run] FOLDER...
#   e.g. python3 scripts/dev/plainnames.py --build build/cc \
#            engine/transport engine/classes tools/relay
#
# The build folder's compile_commands.json says how each source compiles
# (the tool configures the folder with CMAKE_EXPORT_COMPILE_COMMANDS when the
# file is missing). Every source under the folders is parsed; every parameter
# declaration (in each declaration and the definition, so headers and sources
# agree) and every local variable whose name is a known prefix followed by an
# upper-case letter is renamed with all its references. Types, functions,
# members, fields, enumerators, macros and globals keep their names.
#
# A rename is skipped, and listed, when the new name is a keyword or already
# names something the function sees or uses (another parameter or local, a
# member or function used unqualified, a type, a macro), when a use of the
# old name comes from a macro's body or is a token the syntax tree does not
# account for, or when the function is also declared outside the folders.
# Comments inside the function and the comment right above it that name a
# renamed variable get the new name. The edits are applied by file offset,
# then clang-format formats the changed files. Running it again changes
# nothing.
import argparse
import collections
import ctypes
import json
import multiprocessing
import os
import re
import shlex
import subprocess
import sys

try:
    import clang.cindex as ci
except ImportError:  # a python3 other than Debian's
    sys.path.append("/usr/lib/python3/dist-packages")
    import clang.cindex as ci

K = ci.CursorKind

# Type prefixes, longest first; a prefix counts only when an upper-case
# letter follows it (so "bytes", "index", "len" stay).
PREFIXES = sorted(
    """psz pwsz lpsz lpcsz sz wsz pp pb pv pw pn pdw pul pu pi pch pby lp dw ul
    ull ll us uc str ch by p n b w u i l h f c e""".split(),
    key=len,
    reverse=True,
)

KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch
    char char8_t char16_t char32_t class compl concept const consteval constexpr
    constinit const_cast continue co_await co_return co_yield decltype default
    delete do double dynamic_cast else enum explicit export extern false float
    for friend goto if inline int long mutable namespace new noexcept not not_eq
    nullptr operator or or_eq private protected public register
    reinterpret_cast requires return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try typedef
    typeid typename union unsigned using virtual void volatile wchar_t while xor
    xor_eq final override errno assert main""".split()
)

# A second choice when the plain name is taken or a keyword.
ALTERNATES = {
    "socket": ["sock"],
    "delete": ["remove"],
    "new": ["created"],
    "default": ["dflt"],
    "this": ["self"],
    "class": ["cls"],
    "char": ["chr"],
    "operator": ["op"],
    "template": ["tmpl"],
    "register": ["reg"],
    "auto": ["automatic"],
    "signed": ["isSigned"],
    "short": ["isShort"],
    "long": ["isLong"],
    "export": ["exported"],
    "explicit": ["isExplicit"],
    "public": ["isPublic"],
    "private": ["isPrivate"],
    "continue": ["more"],
    "return": ["ret"],
    "break": ["brk"],
    "static": ["isStatic"],
    "volatile": ["isVolatile"],
    "switch": ["sw"],
    "union": ["uni"],
    "time": ["when"],
    "format": ["fmt"],
    "close": ["closing"],
    "connect": ["connecting"],
    "send": ["sending"],
    "recv": ["receiving"],
    "bind": ["binding"],
    "free": ["freeing"],
    "read": ["reading"],
    "write": ["writing"],
}

FUNCS = {
    K.FUNCTION_DECL,
    K.CXX_METHOD,
    K.CONSTRUCTOR,
    K.DESTRUCTOR,
    K.FUNCTION_TEMPLATE,
    K.CONVERSION_FUNCTION,
}
CONTAINERS = {
    K.NAMESPACE,
    K.CLASS_DECL,
    K.STRUCT_DECL,
    K.UNION_DECL,
    K.CLASS_TEMPLATE,
    K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION,
    K.LINKAGE_SPEC,
    K.UNEXPOSED_DECL,
}
NAMED_REFS = {
    K.DECL_REF_EXPR,
    K.MEMBER_REF_EXPR,
    K.CALL_EXPR,
    K.TYPE_REF,
    K.TEMPLATE_REF,
    K.NAMESPACE_REF,
    K.OVERLOADED_DECL_REF,
    K.VARIABLE_REF,
    K.MEMBER_REF,
}


def prefix_of(name):
    for p in PREFIXES:
        if len(name) > len(p) and name.startswith(p) and name[len(p)].isupper():
            return p
    return None


def plain_name(name):
    """The plain name for a prefixed name, or None when it has no prefix."""
    p = prefix_of(name)
    if p is None:
        return None
    rest = name[len(p) :]
    if not re.fullmatch(r"[A-Za-z0-9]+", rest):
        return None
    run = len(rest) - len(rest.lstrip("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    if run == len(rest) or (run > 1 and not rest[run].isalpha()):
        return rest.lower() if run == len(rest) else rest[:run].lower() + rest[run:]
    if run > 1:  # IPAddr: "ip" then the next word
        return rest[: run - 1].lower() + rest[run - 1 :]
    return rest[0].lower() + rest[1:]


# ---------------------------------------------------------------- lexing

TOKEN_RE = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      |(?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
      |(?P<num>\.?\d(?:[eEpP][+-]|['\w.])*)
      |(?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
      |(?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
      |(?P<id>[A-Za-z_]\w*)
      |(?P<punct>->|::|\S)""",
    re.S | re.X,
)


class Lexed:
    """A file's identifier tokens (with whether a '.', '->' or '::' comes
    before them) and its comments."""

    def __init__(self, text):
        self.text = text
        self.ids = []  # (offset, name, qualified)
        self.comments = []  # (start, end)
        prev = None
        for m in TOKEN_RE.finditer(text):
            kind = m.lastgroup
            if kind == "delim":
                kind = "raw"
            if kind == "comment":
                self.comments.append((m.start(), m.end()))
                continue
            if kind == "id":
                self.ids.append((m.start(), m.group(), prev in (".", "->", "::")))
            prev = m.group()
        self.id_offsets = [i[0] for i in self.ids]

    def ids_in(self, start, end):
        import bisect

        a = bisect.bisect_left(self.id_offsets, start)
        b = bisect.bisect_left(self.id_offsets, end)
        return self.ids[a:b]

    def comment_above(self, start):
        """The comment lines right above offset start (only blanks between)."""
        out = []
        pos = start
        for cs, ce in reversed(self.comments):
            if ce > pos:
                continue
            if self.text[ce:pos].strip():
                break
            out.append((cs, ce))
            pos = cs
        return out


# ------------------------------------------------ parsing (worker processes)

_file_cache = {}


def file_text(path):
    t = _file_cache.get(path)
    if t is None:
        with open(path, "rb") as f:
            t = f.read().decode("utf-8", "surrogateescape")
        _file_cache[path] = t
    return t


def _setup_lib():
    lib = ci.conf.lib
    fn = lib.clang_getFileLocation
    fn.argtypes = [
        ci.SourceLocation,
        ctypes.POINTER(ci.c_object_p),
        ctypes.POINTER(ctypes.c_uint),
        ctypes.POINTER(ctypes.c_uint),
        ctypes.POINTER(ctypes.c_uint),
    ]
    fn.restype = None


def file_location(loc):
    """(path, offset) where the text at loc is written: a macro argument's
    place in the source, or a macro's expansion point."""
    f = ci.c_object_p()
    line, col, off = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    ci.conf.lib.clang_getFileLocation(
        loc, ctypes.byref(f), ctypes.byref(line), ctypes.byref(col), ctypes.byref(off)
    )
    if not f:
        return None, 0
    return os.path.realpath(ci.File(f).name), off.value


def compile_args(entry):
    if "arguments" in entry:
        args = list(entry["arguments"])
    else:
        args = shlex.split(entry["command"])
    out = []
    skip = False
    src = entry["file"]
    for i, a in enumerate(args[1:]):
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a == "-include" and i + 2 < len(args) and "pch" in args[i + 2]:
            skip = True
            continue
        if a == "-c" or a.startswith("-fsanitize") or a == "-Winvalid-pch":
            continue
        if a in ("-MD", "-MMD") or os.path.realpath(os.path.join(entry["directory"], a)) == src:
            continue
        out.append(a)
    return out + ["-Wno-everything", "-ferror-limit=0"]


class Collector:
    def __init__(self, folders):
        self.folders = folders
        self.entities = {}  # key -> {"occ": {(path, off): name}, "scopes": set, "bad": set}
        self.scope_names = collections.defaultdict(set)  # scope -> names from macros
        self.macros = set()
        self.outside = set()  # USRs of functions declared outside the folders
        self.keymap = {}  # (path, off) of a declaration -> entity key

    def inside(self, path):
        return any(path.startswith(f) for f in self.folders)

    def walk_container(self, cur):
        for ch in cur.get_children():
            loc = ch.location
            if loc.file is None:
                continue
            path = os.path.realpath(loc.file.name)
            if path.startswith("/usr/"):
                continue
            if ch.kind == K.MACRO_DEFINITION:
                self.macros.add(ch.spelling)
                continue
            if ch.kind in (K.MACRO_INSTANTIATION, K.INCLUSION_DIRECTIVE):
                continue
            if ch.kind in CONTAINERS:
                self.walk_container(ch)
                continue
            if ch.kind in FUNCS and not self.inside(path):
                self.outside.add(ch.get_usr())
                if ch.canonical is not None:
                    self.outside.add(ch.canonical.get_usr())
                continue
            if self.inside(path):
                self.scope(ch, path)

    def entity(self, key, kind, scope):
        e = self.entities.get(key)
        if e is None:
            e = self.entities[key] = {"occ": {}, "scopes": set(), "bad": set(), "kind": kind}
        e["kind"] = e["kind"] or kind
        e["scopes"].add(scope)
        return e

    def add_occ(self, e, cur, name):
        path, off = file_location(cur.location)
        if path is None:
            e["bad"].add("macro")
            return
        text = file_text(path)
        if text[off : off + len(name)] != name or (
            off + len(name) < len(text) and (text[off + len(name)].isalnum() or text[off + len(name)] == "_")
        ):
            e["bad"].add("macro")
            return
        e["occ"][(path, off)] = name

    def scope(self, root, path):
        start, end = root.extent.start, root.extent.end
        spath, soff = file_location(start)
        epath, eoff = file_location(end)
        if spath != path or epath != path:
            return
        skey = (path, soff, eoff)
        text = file_text(path)
        stack = [(root, None)]
        while stack:
            cur, parent = stack.pop()
            kind = cur.kind
            name = cur.spelling
            if kind == K.PARM_DECL and name and plain_name(name):
                if parent is not None and parent.kind in FUNCS and parent.get_usr():
                    idx = [c for c in parent.get_children() if c.kind == K.PARM_DECL].index(cur)
                    key = ("fn", parent.get_usr(), idx)
                else:
                    key = ("loc",) + file_location(cur.location)
                e = self.entity(key, "param", skey)
                self.keymap[file_location(cur.location)] = key
                self.add_occ(e, cur, name)
            elif kind == K.VAR_DECL and cur != root and name and plain_name(name):
                key = ("loc",) + file_location(cur.location)
                e = self.entity(key, "local", skey)
                self.keymap[file_location(cur.location)] = key
                self.add_occ(e, cur, name)
            elif kind in NAMED_REFS:
                ref = cur.referenced
                if ref is not None and ref.kind in (K.PARM_DECL, K.VAR_DECL) and kind in (
                    K.DECL_REF_EXPR,
                    K.VARIABLE_REF,
                ):
                    key = self.keymap.get(file_location(ref.location))
                    if key is not None:
                        e = self.entity(key, "", skey)
                        self.add_occ(e, cur, ref.spelling)
                # a name used by a macro's body is visible in the function
                # though not written in it
                rname = ref.spelling if ref is not None else name
                if rname and kind != K.CALL_EXPR:  # a call's callee is a child
                    p, o = file_location(cur.location)
                    if p is None or file_text(p)[o : o + len(rname)] != rname:
                        self.scope_names[skey].add(rname)
                        if name:
                            self.scope_names[skey].add(name)
            children = list(cur.get_children())
            for ch in reversed(children):
                stack.append((ch, cur))


def parse_one(job):
    entry, folders = job
    _setup_lib()
    index = ci.Index.create()
    os.chdir(entry["directory"])
    args = compile_args(entry)
    opts = ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD
    try:
        tu = index.parse(entry["file"], args=args, options=opts)
    except ci.TranslationUnitLoadError as err:
        return {"file": entry["file"], "errors": ["cannot parse: %s" % err]}
    errors = [
        str(d) for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error
    ]
    col = Collector(folders)
    col.walk_container(tu.cursor)
    return {
        "file": entry["file"],
        "errors": errors,
        "entities": col.entities,
        "scope_names": dict(col.scope_names),
        "macros": col.macros,
        "outside": col.outside,
    }


# ------------------------------------------------------------- deciding


def line_of(path, off):
    return file_text(path).count("\n", 0, off) + 1


def main():
    ap = argparse.ArgumentParser(description="Rename prefixed parameters and locals to plain names.")
    ap.add_argument("--build", required=True, help="build folder with compile_commands.json")
    ap.add_argument("--dry-run", action="store_true", help="report, change nothing")
    ap.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--verbose", action="store_true", help="list every rename")
    ap.add_argument("folders", nargs="+")
    opt = ap.parse_args()
    sys.setrecursionlimit(20000)
    top = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True, check=True
    ).stdout.strip()
    folders = [os.path.realpath(os.path.join(os.getcwd(), f)).rstrip("/") + "/" for f in opt.folders]
    build = os.path.realpath(opt.build)
    ccj = os.path.join(build, "compile_commands.json")
    if not os.path.exists(ccj):
        subprocess.run(
            ["cmake", "-S", top, "-B", build, "-G", "Ninja", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    with open(ccj) as f:
        db = json.load(f)
    jobs = []
    seen = set()
    for entry in db:
        src = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if src in seen or not any(src.startswith(f) for f in folders):
            continue
        seen.add(src)
        entry = dict(entry, file=src)
        jobs.append((entry, folders))
    if not jobs:
        sys.exit("plainnames: no source under %s in %s" % (" ".join(opt.folders), ccj))
    print("plainnames: parsing %d sources" % len(jobs), file=sys.stderr)

    entities = {}
    scope_names = collections.defaultdict(set)
    macros = set()
    outside = set()
    errors = []
    with multiprocessing.Pool(max(1, opt.j)) as pool:
        for res in pool.imap_unordered(parse_one, jobs):
            if res["errors"]:
                errors.append((res["file"], res["errors"]))
            if "entities" not in res:
                continue
            for key, e in res["entities"].items():
                m = entities.setdefault(key, {"occ": {}, "scopes": set(), "bad": set(), "kind": ""})
                m["kind"] = m["kind"] or e["kind"]
                m["occ"].update(e["occ"])
                m["scopes"] |= e["scopes"]
                m["bad"] |= e["bad"]
            for s, names in res["scope_names"].items():
                scope_names[s] |= names
            macros |= res["macros"]
            outside |= res["outside"]
    for path, errs in errors:
        print("plainnames: %s does not parse cleanly (%d errors), first: %s" % (path, len(errs), errs[0]), file=sys.stderr)

    for key, e in entities.items():
        if key[0] == "fn" and key[1] in outside:
            e["bad"].add("declared outside the folders")
        if not e["occ"] and not e["bad"]:
            e["bad"].add("macro")

    lexed = {}

    def lex(path):
        if path not in lexed:
            lexed[path] = Lexed(file_text(path))
        return lexed[path]

    # The slots: one per (entity, scope, old name), with the occurrences there.
    slots = collections.defaultdict(dict)  # scope -> {key: (oldname, set(offsets))}
    for key, e in entities.items():
        for (path, off), name in e["occ"].items():
            for s in e["scopes"]:
                if s[0] == path and s[1] <= off < s[2]:
                    slots[s].setdefault(key, (name, set()))[1].add(off)
                    break
            else:
                e["bad"].add("use outside its function")

    scope_ids = {}
    for s in slots:
        ids = lex(s[0]).ids_in(s[1], s[2])
        scope_ids[s] = ids

    # The new name of each entity: the first free choice in every scope.
    newname = {}
    for key, e in entities.items():
        if e["bad"]:
            continue
        olds = set(e["occ"].values())
        if len(olds) != 1:
            e["bad"].add("declarations differ in name")
            continue
        old = olds.pop()
        base = plain_name(old)
        # bByObject would become byObject, which reads as prefixed again
        if prefix_of(base) is not None:
            e["bad"].add("plain name looks prefixed: %s" % base)
            continue
        # bLen beside aLen, with variables a and b, is "b's length"
        pre = prefix_of(old)
        rest = old[len(pre) :]
        for s in e["scopes"]:
            names = {n for (_, n, q) in scope_ids.get(s, []) if not q}
            twins = [n for n in names if n != old and n.endswith(rest) and n[:1].islower() and n[: -len(rest)] in names]
            if pre in names and twins:
                e["bad"].add("not a prefix: %s beside %s" % (old, twins[0]))
        if e["bad"]:
            continue
        for cand in [base] + ALTERNATES.get(base, []):
            if cand in KEYWORDS or cand in macros:
                continue
            taken = False
            for s in e["scopes"]:
                names = {n for (_, n, q) in scope_ids.get(s, []) if not q}
                if cand in names or cand in scope_names.get(s, ()):
                    taken = True
                    break
            if not taken:
                newname[key] = cand
                break
        else:
            e["bad"].add("collision: %s" % base)

    # Within one function two different old names must not meet in one new
    # name; the old name's every unqualified token must be a use found in the
    # syntax tree; what fails in one scope fails everywhere. Repeat until
    # nothing changes.
    changed = True
    while changed:
        changed = False
        for s, ks in slots.items():
            by_new = collections.defaultdict(set)
            by_old = collections.defaultdict(list)
            for key, (old, offs) in ks.items():
                by_old[old].append(key)
                if key in newname and not entities[key]["bad"]:
                    by_new[newname[key]].add(old)
            for new, olds in by_new.items():
                if len(olds) > 1:
                    for key, (old, offs) in ks.items():
                        if newname.get(key) == new and old != min(olds) and not entities[key]["bad"]:
                            entities[key]["bad"].add("collision: %s (two names)" % new)
                            changed = True
            for old, keys in by_old.items():
                tokens = {o for (o, n, q) in scope_ids[s] if n == old and not q}
                covered = set()
                for key in keys:
                    covered |= ks[key][1]
                reason = None
                if any(entities[k]["bad"] for k in keys):
                    reason = "shares its name with a skipped variable"
                elif not tokens <= covered:
                    reason = "a use the syntax tree does not show (line %d)" % line_of(s[0], min(tokens - covered))
                if reason:
                    for key in keys:
                        if not entities[key]["bad"]:
                            entities[key]["bad"].add(reason)
                            changed = True

    # The edits, by file and offset.
    edits = collections.defaultdict(dict)  # path -> {off: (old, new)}
    renamed = collections.Counter()
    comment_edits = 0
    for s, ks in slots.items():
        path = s[0]
        lx = lex(path)
        names = {}
        for key, (old, offs) in ks.items():
            if entities[key]["bad"]:
                continue
            names[old] = newname[key]
            for off in offs:
                edits[path][off] = (old, newname[key])
        if not names:
            continue
        pat = re.compile(r"\b(%s)\b" % "|".join(map(re.escape, names)))
        spans = [c for c in lx.comments if s[1] <= c[0] < s[2]] + lx.comment_above(s[1])
        for cs, ce in spans:
            for m in pat.finditer(lx.text, cs, ce):
                if m.start() not in edits[path]:
                    edits[path][m.start()] = (m.group(1), names[m.group(1)])
                    comment_edits += 1

    report = collections.defaultdict(list)
    for key, e in entities.items():
        if not e["occ"]:
            continue
        (path, off), old = min(e["occ"].items())
        where = "%s:%d" % (os.path.relpath(path, top), line_of(path, off))
        if e["bad"]:
            reason = sorted(e["bad"])[0]
            group = "macro" if reason == "macro" else reason.split(":")[0].split(" (")[0]
            report[group].append("%s %s -> %s: %s" % (where, old, plain_name(old), reason))
        else:
            renamed["parameters" if e["kind"] == "param" else "locals"] += 1
            if opt.verbose:
                report["renamed"].append("%s %s -> %s" % (where, old, newname[key]))

    for group in sorted(report):
        print("== %s (%d)" % (group, len(report[group])))
        for line in sorted(report[group]):
            print("  " + line)
    nedits = sum(len(v) for v in edits.values())
    print(
        "plainnames: renamed %d parameters and %d locals (%d edits, %d in comments, %d files); "
        "skipped %d for collision, %d in macros, %d other"
        % (
            renamed["parameters"],
            renamed["locals"],
            nedits,
            comment_edits,
            len([p for p in edits if edits[p]]),
            len(report.get("collision", [])),
            len(report.get("macro", [])),
            sum(len(v) for g, v in report.items() if g not in ("collision", "macro", "renamed")),
        )
    )
    # Comments elsewhere that still name a renamed variable by its old name.
    olds = {e_old for key, e in entities.items() if not e["bad"] for e_old in e["occ"].values()}
    left = 0
    if olds:
        pat = re.compile(r"\b(%s)\b" % "|".join(map(re.escape, sorted(olds))))
        for path, lx in lexed.items():
            for cs, ce in lx.comments:
                for m in pat.finditer(lx.text, cs, ce):
                    if m.start() not in edits.get(path, {}):
                        left += 1
    print("plainnames: %d words in comments still name an old name (outside the renamed functions)" % left)
    if opt.dry_run:
        return
    # Every edit is checked against the text before any file is written.
    results = {}
    for path, ed in edits.items():
        if not ed:
            continue
        text = file_text(path)
        out = []
        pos = 0
        for off in sorted(ed):
            old, new = ed[off]
            if off < pos or text[off : off + len(old)] != old:
                sys.exit("plainnames: %s:%d is not %s; nothing written" % (path, line_of(path, off), old))
            out.append(text[pos:off])
            out.append(new)
            pos = off + len(old)
        out.append(text[pos:])
        results[path] = "".join(out)
    changed_files = []
    for path, text in results.items():
        if text == file_text(path):
            continue
        with open(path, "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
        changed_files.append(path)
    if changed_files:
        subprocess.run(["clang-format", "-i"] + sorted(changed_files), check=True)


if __name__ == "__main__":
    main()
