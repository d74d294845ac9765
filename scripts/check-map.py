#!/usr/bin/env python3
"""The module map of docs/architecture.md, drawn from CMake's target graph.

The block between the map's two marker lines is what this prints for the
tree as configured: for the programs (the installed binaries and every
library they link), each module (a folder under src/, or bench/run for
the benchmark the stand-in's package ships) and the modules and outside
libraries its targets link directly; for the tests, test helpers and the
other benchmarks, each target and what it links or runs (the fuzz targets,
a clang build of their own, are not drawn). A new
dependency in a CMakeLists.txt changes the block, so the map no longer
matches and the check fails until the map is redrawn (--write) and read.

  python3 scripts/check-map.py BUILD_DIR           compare; status 1 if not
  python3 scripts/check-map.py BUILD_DIR --write   redraw the block
"""

import os
import sys
import textwrap

from cmake_graph import file_api_targets, parse_graph

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
MAP = os.path.join(ROOT, "docs", "architecture.md")
BEGIN = "<!-- module map: drawn by scripts/check-map.sh from CMake's target graph -->"
END = "<!-- end of module map -->"
OUTSIDE = {
    "PkgConfig::MARIADB": "Connector/C",
    "CURL::libcurl": "libcurl",
    "OpenSSL::SSL": "OpenSSL",
    "OpenSSL::Crypto": "OpenSSL",
    "fmt::fmt": "fmt",
    "Threads::Threads": "threads",
    "GTest::gtest": "GoogleTest",
    "GTest::gtest_main": "GoogleTest",
    "GTest::gmock": "GoogleTest",
}


def module(folder):
    return folder[len("src/"):] if folder.startswith("src/") else folder


def draw(build):
    _, graph = parse_graph(os.path.join(build, "layers.dot"))
    targets = file_api_targets(build)

    program = set()
    # The programs are the binaries that are installed.
    todo = [t for t, (_, _, kind, installed) in targets.items()
            if kind == "EXECUTABLE" and installed]
    while todo:
        t = todo.pop()
        if t in program:
            continue
        program.add(t)
        todo += [d for d in graph.get(t, ()) if d in targets]

    def label(dep):
        """(what the map calls dep's module or library, the target or None)."""
        if dep not in targets:
            return OUTSIDE.get(dep, dep), None
        folder, _, kind, _ = targets[dep]
        m = module(folder)
        if kind == "EXECUTABLE":
            return "runs", dep
        return m, None if dep == m.replace("/", "_") else dep

    def listing(deps):
        """The labels of deps, one per module, its targets in brackets."""
        named = {}
        for d in deps:
            m, t = label(d)
            named.setdefault(m, set())
            if t:
                named[m].add(t)
        out = []
        for m in sorted(named, key=lambda m: (m in OUTSIDE.values() or
                                              m not in modules_all, m)):
            ts = sorted(named[m])
            if m == "runs":
                out.append("runs " + ", ".join(ts))
            else:
                out.append(m + (f" ({', '.join(ts)})" if ts else ""))
        return out

    def line(head, width, items):
        """head ─▶ items, wrapped under the first item."""
        start = f"{head:<{width}} ─▶ "
        return textwrap.wrap(", ".join(items), 78, initial_indent=start,
                             subsequent_indent=" " * len(start),
                             break_on_hyphens=False) or [start.rstrip()]

    modules_all = {module(t[0]) for t in targets.values()}
    lines = ["the programs: each module and what its targets link", ""]
    modules = {}
    for t in program:
        modules.setdefault(module(targets[t][0]), set()).add(t)
    width = max(len(m) for m in modules)
    for m in sorted(modules):
        deps = {d for t in modules[m] for d in graph.get(t, ())
                if not (d in targets and module(targets[d][0]) == m)}
        lines += line(m, width, listing(deps))

    rest = sorted(t for t in targets if t not in program and
                  targets[t][2] != "UTILITY")
    if rest:
        lines += ["", "the tests, their helpers, the benchmarks: each target "
                  "and what it links", "or runs", ""]
        heads = {t: f"{module(targets[t][0])}/{t}" for t in rest}
        width = max(len(h) for h in heads.values())
        for t in sorted(rest, key=lambda t: heads[t]):
            lines += line(heads[t], width, listing(graph.get(t, ())))
    return "\n".join(lines)


def main():
    if len(sys.argv) < 2 or sys.argv[2:] not in ([], ["--write"]):
        sys.exit("usage: check-map.py BUILD_DIR [--write]")
    drawn = BEGIN + "\n```\n" + draw(sys.argv[1]) + "\n```\n" + END
    with open(MAP, encoding="utf-8") as f:
        doc = f.read()
    start, stop = doc.find(BEGIN), doc.find(END)
    if start < 0 or stop < start:
        sys.exit(f"check-map: {MAP} has no block between\n  {BEGIN}\n  {END}")
    current = doc[start:stop + len(END)]
    if sys.argv[2:] == ["--write"]:
        with open(MAP, "w", encoding="utf-8") as f:
            f.write(doc[:start] + drawn + doc[stop + len(END):])
        print("check-map: docs/architecture.md's module map redrawn")
        return
    if current != drawn:
        import difflib
        print("check-map: the module map in docs/architecture.md is not the "
              "CMake target graph (- the map, + the graph); redraw it with "
              "bash scripts/check-map.sh --write, then make the text around "
              "it true:", file=sys.stderr)
        sys.stderr.writelines(difflib.unified_diff(
            current.splitlines(True), drawn.splitlines(True),
            "docs/architecture.md", "CMake target graph", n=0))
        sys.exit(1)
    print("check-map: the module map in docs/architecture.md is the CMake "
          "target graph")


if __name__ == "__main__":
    main()
