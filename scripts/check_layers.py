#!/usr/bin/env python3
"""Fails on #include lines that go the wrong way between the layers of the tree.

Scans src/, tests/, bench/ and tools/ and prints one line per wrong include,
`file:line: what is wrong`, then exits 1; exits 0 when there is none. Checks:
  - window and GL headers (SDL, epoxy, GLES, EGL, GL) outside the folders that draw;
  - a folder of src/ including a layer above its floor (the table below), and one world's
    folder including another world's folder;
  - a test including a layer above the code it tests, or a helper of another test folder;
  - benchmarks and tests sharing helpers other than through tests/support/;
  - includes that climb with "../".

Quoted includes are resolved against src/, then the repository root, then the including
file's folder; one that none of those finds is matched by file name (the build adds
a few include directories). Angle includes other than window and GL headers are ignored.

Usage: check_layers.py [--root DIR]
"""
import argparse
import os
import re
import sys

# ---------------------------------------------------------------------------------------------
# The layers, top to bottom: app -> (ui, tv) -> runtime -> (host, ota, worlds, engine) -> gfx ->
# platform. Each folder of src/ may include its own files and the folders listed here, nothing
# else. Sub-folders of worlds/ (the kit and one folder per world) are part of `worlds`.
ALLOWED = {
    "app":             ["ui", "tv", "runtime", "host", "ota", "worlds",
                        "engine/visual", "engine/analysis", "gfx", "platform"],
    "ui":              ["runtime", "host", "ota", "worlds",
                        "engine/visual", "engine/analysis", "gfx", "platform"],
    "tv":              ["runtime", "host", "ota", "worlds",
                        "engine/visual", "engine/analysis", "gfx", "platform"],
    "runtime":         ["host", "ota", "worlds", "engine/visual", "engine/analysis", "gfx",
                        "platform"],
    "ota":             ["worlds", "engine/visual", "engine/analysis", "gfx", "platform"],
    "worlds":          ["engine/visual", "engine/analysis", "gfx", "platform"],
    "engine/visual":   ["engine/analysis", "gfx", "platform"],
    "host":            ["platform"],
    "engine/analysis": ["platform"],
    "gfx":             ["platform"],
    "platform":        [],
}

# Benchmarks and developer tools link the runtime, never the player's widgets (ui); they may
# reach the one world registry in app's composition root. Benchmarks also measure the TV
# receiver's loop, stage and push path (tv); tools reach nothing of the TV.
OUTSIDE_SRC = {
    "bench": ["app", "tv", "runtime", "host", "ota", "worlds", "engine/visual", "engine/analysis",
              "gfx", "platform"],
    "tools": ["app", "runtime", "host", "ota", "worlds", "engine/visual", "engine/analysis",
              "gfx", "platform"],
}

# Window and GL headers are for the folders that draw, their tests, the GPU test helpers and
# the benchmarks. Everything else (ui, runtime, worlds, host, analysis, ...) stays free of them.
GL_HEADER = re.compile(r"^(SDL2/|SDL\.h$|SDL_[^/]*\.h$|epoxy/|GLES[^/]*/|EGL/|GL/|KHR/)")
GL_FOLDERS = ["src/platform/", "src/gfx/", "src/engine/visual/",
              "tests/platform/", "tests/gfx/", "tests/engine/visual/", "tests/support/gpu/",
              "bench/"]

# Folders of tests/ that do not mirror a folder of src/.
TESTS_ANY_LAYER = "app"        # tests of the executables may include anything
TESTS_SUPPORT = "support"      # helpers shared by all tests and benchmarks
TESTS_FUZZ = "fuzz"            # libFuzzer harnesses: the layer they fuzz and below it

# Temporary exceptions, each one exact file -> exact include targets, until the code moves.
# Remove an entry once its fix lands; a file none of whose entries is used any more is reported
# on stderr. Where a move is under way, both the include of today and the one after the move
# are listed.
ALLOW_FOR_NOW = {
}
# ---------------------------------------------------------------------------------------------

SCANNED = ("src", "tests", "bench", "tools")
SOURCE_EXT = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def layer_of_src_path(rel):
    """The layer of a path under src/ ("engine/visual/x.h" -> "engine/visual"), or None."""
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "engine":
        return "engine/" + parts[1] if len(parts) > 2 else None
    return parts[0]


def world_folder(rel):
    """For a path under src/ (or a test mirroring it), the world folder it lies in, or None.
    The kit is shared by all worlds and is not a world."""
    parts = rel.split("/")
    if len(parts) >= 3 and parts[0] == "worlds" and parts[1] != "kit":
        return parts[1]
    return None


def strip_comments(lines):
    """Yields (line number, text) with block and line comments removed."""
    in_block = False
    for n, line in enumerate(lines, 1):
        out = ""
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                else:
                    in_block = False
                    i = end + 2
                continue
            start_block = line.find("/*", i)
            start_line = line.find("//", i)
            if start_line >= 0 and (start_block < 0 or start_line < start_block):
                out += line[i:start_line]
                break
            if start_block >= 0:
                out += line[i:start_block]
                in_block = True
                i = start_block + 2
                continue
            out += line[i:]
            break
        yield n, out


class Checker:
    def __init__(self, root):
        self.root = root
        self.files = []
        for top in SCANNED:
            base = os.path.join(root, top)
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames.sort()
                for f in sorted(filenames):
                    if f.endswith(SOURCE_EXT):
                        self.files.append(os.path.relpath(os.path.join(dirpath, f), root))
        self.files = [f.replace(os.sep, "/") for f in self.files]
        self.by_name = {}
        for f in self.files:
            self.by_name.setdefault(os.path.basename(f), []).append(f)
        self.includes_cache = {}
        self.violations = []
        self.allow_used = set()

    # -- reading --------------------------------------------------------------------------------
    def includes(self, rel):
        """[(line, kind, text, resolved path or None)] for one file."""
        if rel in self.includes_cache:
            return self.includes_cache[rel]
        out = []
        try:
            with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as fh:
                lines = fh.read().splitlines()
        except OSError:
            lines = []
        for n, text in strip_comments(lines):
            m = INCLUDE.match(text)
            if m:
                kind, name = m.group(1), m.group(2).strip()
                out.append((n, kind, name, self.resolve(rel, kind, name)))
        self.includes_cache[rel] = out
        return out

    def exists(self, rel):
        return os.path.isfile(os.path.join(self.root, rel))

    def resolve(self, including, kind, name):
        if kind != '"' or name.startswith("/"):
            return None
        here = os.path.dirname(including)
        for cand in ("src/" + name, name, here + "/" + name):
            cand = os.path.normpath(cand).replace(os.sep, "/")
            if not cand.startswith("..") and self.exists(cand):
                return cand
        # Found only through an include directory the build adds: match by file name.
        matches = [f for f in self.by_name.get(os.path.basename(name), [])
                   if f.endswith("/" + name) or f == name]
        return matches[0] if len(matches) == 1 else None

    # -- reporting ------------------------------------------------------------------------------
    def report(self, rel, line, name, what):
        if name in ALLOW_FOR_NOW.get(rel, []):
            self.allow_used.add((rel, name))
            return
        self.violations.append((rel, line, what))

    # -- the checks -----------------------------------------------------------------------------
    def check_all(self):
        for rel in self.files:
            top = rel.split("/", 1)[0]
            for line, kind, name, target in self.includes(rel):
                self.check_common(rel, line, kind, name)
                if target is None:
                    continue
                if top == "src":
                    self.check_src(rel, line, name, target)
                elif top == "tests":
                    self.check_test(rel, line, name, target)
                else:
                    self.check_outside(rel, top, line, name, target)
            if rel.startswith("tests/fuzz/"):
                self.check_fuzz(rel)
        self.violations.sort()
        return self.violations

    def check_common(self, rel, line, kind, name):
        if "../" in name or name.startswith(".."):
            self.report(rel, line, name,
                        f'"{name}" climbs with "../"; include it by its path from src/ '
                        "or from the repository root")
        if GL_HEADER.match(name) and not any(rel.startswith(p) for p in GL_FOLDERS):
            self.report(rel, line, name,
                        f"<{name}> is a window/GL header; only src/platform/, src/gfx/, "
                        "src/engine/visual/ (their tests, tests/support/gpu/ and bench/) "
                        "may include it")

    def src_layer_or_report(self, rel, line, name, path_in_src, what_folder):
        layer = layer_of_src_path(path_in_src)
        if layer not in ALLOWED:
            self.report(rel, line, name,
                        f"{what_folder} src/{path_in_src.rsplit('/', 1)[0]}/ is not in the "
                        "layer table of scripts/check_layers.py")
            return None
        return layer

    def check_src(self, rel, line, name, target):
        own_path = rel[len("src/"):]
        own = self.src_layer_or_report(rel, line, name, own_path, "the including folder")
        if own is None:
            return
        if not target.startswith("src/"):
            self.report(rel, line, name,
                        f'"{name}" ({target}) is outside src/; code in src/ includes only src/')
            return
        tgt_path = target[len("src/"):]
        tgt = self.src_layer_or_report(rel, line, name, tgt_path, "the included folder")
        if tgt is None:
            return
        if tgt != own and tgt not in ALLOWED[own]:
            self.report(rel, line, name,
                        f'"{name}": {own} may not include {tgt} '
                        f"({own} may include: {', '.join(ALLOWED[own]) or 'nothing else'})")
            return
        self.check_worlds(rel, line, name, own_path, tgt_path)

    def check_worlds(self, rel, line, name, own_path, tgt_path):
        mine, theirs = world_folder(own_path), world_folder(tgt_path)
        if theirs is None or theirs == mine:
            return
        if mine is not None:
            self.report(rel, line, name,
                        f'"{name}": world {mine} may not include the folder of world {theirs}; '
                        "worlds share code through worlds/kit/ and the framework in worlds/")
        elif own_path.startswith("worlds/kit/"):
            self.report(rel, line, name,
                        f'"{name}": the world kit may not include the folder of world {theirs}')

    def test_layer(self, rel):
        """The src/ layer a test file mirrors, or one of the special test folders."""
        parts = rel.split("/")
        if len(parts) < 3:
            return None
        if parts[1] in (TESTS_ANY_LAYER, TESTS_SUPPORT, TESTS_FUZZ):
            return parts[1]
        return layer_of_src_path("/".join(parts[1:]))

    def test_folder(self, rel):
        """The folder of tests/ a file belongs to: "engine/visual", "platform", "fuzz", ..."""
        layer = self.test_layer(rel)
        return layer if layer is not None else rel.split("/")[1]

    def check_test(self, rel, line, name, target):
        parts = rel.split("/")
        if len(parts) < 3:
            self.report(rel, line, name,
                        f"{rel} sits at the top of tests/; shared test helpers live in "
                        "tests/support/")
            return
        own = self.test_layer(rel)
        if own not in ALLOWED and own not in (TESTS_ANY_LAYER, TESTS_SUPPORT, TESTS_FUZZ):
            self.report(rel, line, name,
                        f"tests/{parts[1]}/ mirrors no folder of the layer table in "
                        "scripts/check_layers.py")
            return
        if target.startswith("bench/"):
            self.report(rel, line, name,
                        f'"{name}" ({target}): tests may not include benchmark files; '
                        "move the shared helper into tests/support/")
            return
        if target.startswith("tests/"):
            self.check_test_helper(rel, line, name, target, own)
            return
        if target.startswith("src/"):
            tgt = layer_of_src_path(target[len("src/"):])
            if own in ALLOWED:
                self.check_test_reach(rel, line, name, own, tgt, target)
                self.check_worlds(rel, line, name, "/".join(parts[1:]), target[len("src/"):])
            elif own == TESTS_SUPPORT and tgt == "app":
                self.report(rel, line, name,
                            f'"{name}": helpers in tests/support/ are shared by tests of every '
                            "layer and may not include app")

    def check_test_reach(self, rel, line, name, own, tgt, target, via=""):
        if tgt is None or tgt == own or tgt in ALLOWED.get(own, []):
            return
        if tgt not in ALLOWED:
            return
        how = f" through {via}" if via else ""
        self.report(rel, line, name,
                    f'"{name}": a test of {own} may not include {tgt}{how}, a layer above '
                    f"{own} ({target})")

    def check_test_helper(self, rel, line, name, target, own):
        tgt_parts = target.split("/")
        if len(tgt_parts) < 3:
            self.report(rel, line, name,
                        f'"{name}" ({target}) sits at the top of tests/; shared test helpers '
                        "live in tests/support/")
            return
        if tgt_parts[1] == TESTS_SUPPORT:
            if own in ALLOWED:
                for layer, path, via in self.support_reach(target, set()):
                    self.check_test_reach(rel, line, name, own, layer, path, via)
            return
        mine, theirs = self.test_folder(rel), self.test_folder(target)
        if mine != theirs:
            self.report(rel, line, name,
                        f'"{name}" ({target}): a test under tests/{mine}/ may not use helpers '
                        f"of tests/{theirs}/; shared helpers live in tests/support/")

    def support_reach(self, helper, seen):
        """[(layer, src path, helper)] for the src/ layers a tests/support/ file reaches,
        through other support files too; `seen` bounds the walk."""
        if helper in seen:
            return []
        seen.add(helper)
        out = []
        for _, _, _, target in self.includes(helper):
            if target is None:
                continue
            if target.startswith("src/"):
                out.append((layer_of_src_path(target[len("src/"):]), target, helper))
            elif target.startswith("tests/support/"):
                out.extend(self.support_reach(target, seen))
        return out

    def check_fuzz(self, rel):
        """A harness fuzzes one layer: every layer it includes is that one or below it."""
        found = []
        for line, _, name, target in self.includes(rel):
            if target and target.startswith("src/"):
                layer = layer_of_src_path(target[len("src/"):])
                if layer in ALLOWED:
                    found.append((line, name, layer))
        layers = {layer for _, _, layer in found}
        tops = [t for t in layers if all(o == t or o in ALLOWED[t] for o in layers)]
        if layers and not tops:
            line, name, _ = found[-1]
            self.report(rel, line, name,
                        f'"{name}": a fuzz harness includes the layer it fuzzes and layers below '
                        f"it; {', '.join(sorted(layers))} are not one layer and its floor")

    def check_outside(self, rel, top, line, name, target):
        if target.startswith("tests/"):
            if not target.startswith("tests/support/"):
                self.report(rel, line, name,
                            f'"{name}" ({target}): {top}/ may use test helpers only from '
                            "tests/support/")
            return
        if target.startswith("src/"):
            tgt = layer_of_src_path(target[len("src/"):])
            if tgt in ALLOWED and tgt not in OUTSIDE_SRC[top]:
                self.report(rel, line, name,
                            f'"{name}": {top}/ may not include {tgt} '
                            f"({top} may include: {', '.join(OUTSIDE_SRC[top])})")


def main():
    ap = argparse.ArgumentParser(description="Fails on includes that go the wrong way.")
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   ".."),
                    help="the repository root (default: this script's repository)")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    checker = Checker(root)
    violations = checker.check_all()
    for rel, line, what in violations:
        print(f"{rel}:{line}: {what}")
    used_files = {rel for rel, _ in checker.allow_used}
    for rel in sorted(ALLOW_FOR_NOW):
        if rel not in used_files and os.path.isfile(os.path.join(root, rel)):
            print(f"check_layers: note: the allow-list entry for {rel} is no longer needed; "
                  "remove it", file=sys.stderr)
    if violations:
        print(f"check_layers: {len(violations)} wrong-way include(s) in "
              f"{len(checker.files)} files", file=sys.stderr)
        return 1
    print(f"check_layers: {len(checker.files)} files, no wrong-way includes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
