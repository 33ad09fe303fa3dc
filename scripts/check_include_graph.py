#!/usr/bin/env python3
"""Checks the folder include graph of the source tree.

Every quoted include of src/, lib/ and pictrel/ is resolved to a file the way
the build finds it (the including file's own folder first, then the include
roots). A folder is the first two parts of a path (src/api, lib/mx,
pictrel/core); an include from one folder into another is an arrow. The check
fails when the arrows make a cycle, printing each cycle with the include line
of every arrow, when a file outside lib/mx (tests/mx and bench/mx aside)
includes one of the array runtime's private headers under lib/mx/src, and
when a file outside lib/mx and keel's CPU back end holds SIMD intrinsics.

Engines are peers behind the scheduler's interface, and nothing else in src/
knows one by name. An engine is a folder src/engines/<name>; the library it
adapts is its own too (lib/keel for keel, lib/llama_shim for llama). The check
fails when a file of src/ includes an engine's headers (its folder or its
library) from outside that engine, and when a file of src/ names keel or
llama in its code outside that engine's folder: an identifier one of whose
words (split at underscores and where a lower-case letter or digit meets an
upper-case letter) is "keel" or "llama" in any case (keel_open, KeelBackend,
m.llama, LLAMA_X; not ollama). Comments and string literals are not read, so
the texts users see may name an engine: the --help text (entry/help.cpp) and
the wording of log lines tests hold ("keel-lora=" in the engine choice's line
of models/gguf_meta.cpp). Two exceptions: src/engines/engine_list.cpp, the list
of the program's engines, includes and names each engine; and the fields of
the settings record that engine options set (lib/base/settings.h:
ENGINE_SETTINGS below) may be named where the options are read.

Usage: check_include_graph.py [repository root]   (default: this script's parent)
"""
import os
import re
import sys

GRAPH_ROOTS = ("src", "lib", "pictrel")
# Where a quoted include is looked for after the including file's folder, in
# the order the build's include paths give.
INCLUDE_ROOTS = ("src", "lib", "lib/mx/include", "pictrel", "lib/mx/src")
PRIVATE_MX = "lib/mx/src/"
PRIVATE_MX_ALLOWED = ("lib/mx/", "tests/mx/", "bench/mx/")
# keel is its own engine with its own CPU back end: its kernels choose their
# vector forms themselves. The trees under tests/scripts break these rules on
# purpose (the check's own tests).
KEEL_CPU = ("lib/keel/cpu/", "tests/keel/", "bench/keel/")
INTRINSICS_ALLOWED = PRIVATE_MX_ALLOWED + KEEL_CPU + ("tests/scripts/",)
# Each engine's folder and the library it adapts; the names of the first two
# are checked in code (native is a word of its own in many names).
ENGINE_HOMES = {
    "keel": ("src/engines/keel/", "lib/keel/"),
    "llama": ("src/engines/llama/", "lib/llama_shim/"),
    "native": ("src/engines/native/",),
}
NAMED_ENGINES = ("keel", "llama")
ENGINE_FOLDERS = "src/engines/"
ENGINE_LIST = "src/engines/engine_list.cpp"
ENGINE_SETTINGS = {"keel_mtp", "llama_cache_entries", "llama_kv_quant", "LlamaKvQuant", "llamaKvQuantFromWord"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
INTRINSICS = re.compile(r'#\s*include\s*<immintrin\.h>|_mm(256|512)_|__m(256|512)')


def source_files(repo, top):
    for folder, dirs, files in os.walk(os.path.join(repo, top)):
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), repo)


def includes(repo, path):
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def intrinsic_lines(repo, path):
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if INTRINSICS.search(line):
                yield number, line.strip()


def code_identifiers(text):
    """(line, identifier) of each identifier in C++ text, comments and string and character literals left out."""
    found, i, line, n = [], 0, 1, len(text)

    def skip_quoted(start, quote):
        j = start + 1
        while j < n and text[j] != quote and text[j] != "\n":
            j += 2 if text[j] == "\\" else 1
        return j + 1

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c.isdigit():  # a number, digit separators included
            while i < n and (text[i].isalnum() or text[i] in "_.'"):
                i += 1
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and word.endswith("R") and word in ("R", "u8R", "uR", "UR", "LR"):
                delimiter = text[j + 1:text.find("(", j)]
                end = text.find(")" + delimiter + '"', j)
                end = n if end < 0 else end + len(delimiter) + 2
                line += text.count("\n", j, end)
                i = end
            elif j < n and text[j] in "\"'" and word in ("u8", "u", "U", "L"):
                i = skip_quoted(j, text[j])
            else:
                found.append((line, word))
                i = j
        elif c in "\"'":
            i = skip_quoted(i, c)
        else:
            i += 1
    return found


def identifier_words(identifier):
    return [w.lower() for part in identifier.split("_") for w in re.split(r"(?<=[a-z0-9])(?=[A-Z])", part) if w]


def engine_of(path):
    """The engine whose own file or library `path` is, or None."""
    for name, homes in ENGINE_HOMES.items():
        if path.startswith(homes):
            return name
    return None


def engine_names(repo, path):
    """Each identifier of a file of src/ that names an engine other than the file's own."""
    own = engine_of(path)
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for number, identifier in code_identifiers(text):
        if identifier in ENGINE_SETTINGS:
            continue
        if any(w in NAMED_ENGINES and w != own for w in identifier_words(identifier)):
            yield f"{path}:{number}: {identifier}"


def resolve(repo, path, target):
    """The repository path an include names, or None (a generated or system file)."""
    for root in (os.path.dirname(path),) + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(root, target))
        if os.path.isfile(os.path.join(repo, candidate)):
            return candidate
    return None


def folder_of(path):
    return "/".join(path.split("/")[:2])


def strongly_connected(nodes, arrows):
    """Tarjan's components of the graph, each a list of folders."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(arrows.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def cycle_in(component, arrows):
    """One cycle through the component's first folder (a shortest one, by breadth-first search)."""
    members = set(component)
    start = component[0]
    came_from = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for other in sorted(arrows.get(node, ())):
            if other == start:
                path = [node]
                while came_from[path[-1]] is not None:
                    path.append(came_from[path[-1]])
                return list(reversed(path)) + [start]
            if other in members and other not in came_from:
                came_from[other] = node
                queue.append(other)
    return [start]


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    arrows = {}   # folder -> set of folders
    evidence = {}  # (from, to) -> first "file:line: #include" that makes the arrow
    private = []
    intrinsics = []
    engine_includes = []
    named_engines = []
    nodes = set()
    for top in GRAPH_ROOTS + ("tests", "bench"):
        for path in source_files(repo, top):
            in_graph = top in GRAPH_ROOTS
            if in_graph:
                nodes.add(folder_of(path))
            if not path.startswith(INTRINSICS_ALLOWED):
                intrinsics.extend(f"{path}:{number}: {line}" for number, line in intrinsic_lines(repo, path))
            in_src = path.startswith("src/")
            if in_src and path != ENGINE_LIST:
                named_engines.extend(engine_names(repo, path))
            for number, target in includes(repo, path):
                resolved = resolve(repo, path, target)
                if resolved is None:
                    continue
                if resolved.startswith(PRIVATE_MX) and not path.startswith(PRIVATE_MX_ALLOWED):
                    private.append(f"{path}:{number}: #include \"{target}\" ({resolved})")
                owner = engine_of(resolved)
                if in_src and owner and owner != engine_of(path) and not (path == ENGINE_LIST and resolved.startswith(ENGINE_FOLDERS)):
                    engine_includes.append(f"{path}:{number}: #include \"{target}\" (the {owner} engine's)")
                if not in_graph:
                    continue
                source, dest = folder_of(path), folder_of(resolved)
                if source != dest:
                    arrows.setdefault(source, set()).add(dest)
                    evidence.setdefault((source, dest), f"{path}:{number}: #include \"{target}\"")

    failed = False
    for component in strongly_connected(nodes, arrows):
        if len(component) < 2:
            continue
        failed = True
        cycle = cycle_in(component, arrows)
        print(f"include cycle: {' -> '.join(cycle)}")
        for source, dest in zip(cycle, cycle[1:]):
            print(f"  {evidence[(source, dest)]}")
        if len(component) > len(cycle) - 1:
            print(f"  (folders on cycles with these: {', '.join(component)})")
    faults = (
        ("includes of the array runtime's private headers (lib/mx/src) outside lib/mx:", private),
        ("SIMD intrinsics outside lib/mx and lib/keel/cpu (they belong in lib/mx/src/simd):", intrinsics),
        (f"includes of an engine's headers from outside it (only {ENGINE_LIST} includes every engine):",
         engine_includes),
        ("engines named in code outside src/engines/<name> (an engine describes itself through scheduler/engine.h):",
         named_engines),
    )
    for heading, lines in faults:
        if lines:
            failed = True
            print(heading)
            for line in lines:
                print(f"  {line}")
    if failed:
        return 1
    print(f"include graph: {len(nodes)} folders, {sum(len(v) for v in arrows.values())} arrows, no cycle; "
          "lib/mx/src only inside lib/mx, SIMD intrinsics only inside lib/mx and lib/keel/cpu, "
          "engines included and named only inside their own folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
