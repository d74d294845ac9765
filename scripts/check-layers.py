#!/usr/bin/env python3
"""Each C library in its layer, as the compiler and the linker see it.

Run by scripts/check-layers.sh, which configures the build folders that
this reads:
  - every translation unit of compile_commands.json is preprocessed with its
    own command and -H, which prints each header as it is opened, nested:
    every chain of includes from a file of the tree to a library's header
    (whatever the spelling, the extension or the folder) is found as the
    compiler resolved it; then each project header those units opened is
    preprocessed alone with the command of a unit that opened it, so that
    an include hidden by a guard (the library's header already open) is
    seen too;
  - the CMake target graph (cmake --graphviz: each target's direct links)
    and the file API's link lines of every binary, so that a library linked
    by a target outside its layer, or reaching a link line by any other way
    (a raw -l option, a path, linker flags), is found.
Every project file on a chain from a translation unit to a library's header
must be in that library's layer; the report names each file:line of the
chain. Besides, every C/C++ file git knows is read for the libraries' own
names (MYSQL, curl_*, EVP_*, ...), which a forward declaration could bring
in without any header.

  python3 scripts/check-layers.py BUILD_DIR...
"""

import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys

from cmake_graph import file_api_targets, parse_graph

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))

# Each library: where it may be used, how its headers, names and link
# items look. A folder is a prefix of a path from the top of the tree.
LIBRARIES = {
    "Connector/C": {
        "allowed": ["src/database/mysql/"],
        "header": re.compile(r"/include/(.+/)?(mariadb|mysql)/"),
        "link": re.compile(
            r"(^|[/:\s,]|-l)(PkgConfig::MARIADB|(lib)?(mariadb|mysqlclient)"
            r"(client)?(\.so[.\d]*|\.a)?)$", re.I),
        "names": re.compile(
            r"\b(MYSQL(_(STMT|RES|ROW|BIND|FIELD|TIME|TYPE_\w+|OPT_\w+|NO_DATA"
            r"|DATA_TRUNCATED|SET_CHARSET_\w+|PROTOCOL_\w+|WAIT_\w+"
            r"|REPORT_DATA_TRUNCATION|READ_DEFAULT_\w+|INIT_COMMAND))?\b"
            r"|mysql_\w+\s*\(|my_(bool|ulonglong)\b|STMT_ATTR_\w+"
            r"|UNSIGNED_FLAG\b|CR_(MIN|MAX)_ERROR\b|CLIENT_MULTI_\w+"
            r"|st_mysql\w*)"),
    },
    "libcurl": {
        "allowed": ["src/download/http/"],
        "header": re.compile(r"/include/(.+/)?curl/"),
        "link": re.compile(
            r"(^|[/:\s,]|-l)(CURL::libcurl|(lib)?curl(-\w+)?(\.so[.\d]*|\.a)?)$",
            re.I),
        "names": re.compile(r"\b(CURL\w*|curl_(?!handles\b)\w+|Curl_\w+)"),
    },
    # OpenSSL besides its layer in three places that must not share the
    # program's code: the stand-in (a separate server with its own TLS and
    # signature check), the test helpers (digests computed apart from the
    # code under test, the TLS probe) and the benchmarks (the library's own
    # rate as the reference).
    "OpenSSL": {
        "allowed": ["src/download/digest/", "src/stand_in/", "src/testing/",
                    "bench/"],
        "header": re.compile(r"/include/(.+/)?openssl/"),
        "link": re.compile(
            r"(^|[/:\s,]|-l)(OpenSSL::\w+|(lib)?(ssl|crypto)(3)?(\.so[.\d]*|\.a)?)$",
            re.I),
        "names": re.compile(
            r"\b((EVP|SSL|OPENSSL|BIO|X509|PEM|RAND|ERR|HMAC|SHA\d*|MD5)_\w+"
            r"|SSL\s*\*|TLS_(client|server)_method\b|ossl_\w+)"),
    },
}

SOURCE_EXT = re.compile(r"\.(c|cc|cpp|cxx|c\+\+|h|hh|hpp|hxx|h\+\+|inc|ipp|tcc)$",
                        re.I)


# Every unit's -H lists the same few hundred headers again, each looked at
# several times; resolving each spelling once saves most of the check's
# time, which went to lstat calls made while holding the interpreter lock.
@functools.lru_cache(maxsize=None)
def realpath(path):
    return os.path.realpath(path)


def rel(path):
    """A path from the top of the tree, or None for a file outside it."""
    real = realpath(path)
    if real.startswith(ROOT + os.sep):
        return real[len(ROOT) + 1:]
    return None


def allowed(library, path):
    return any(path.startswith(p) for p in LIBRARIES[library]["allowed"])


def library_of_header(path):
    if rel(path) is not None:
        return None
    for name, lib in LIBRARIES.items():
        if lib["header"].search(realpath(path)) or \
                lib["header"].search(os.path.normpath(path)):
            return name
    return None


def include_line(includer, included):
    """The line of includer that includes included, found by its spelling."""
    try:
        with open(os.path.join(ROOT, includer), encoding="utf-8",
                  errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return 0
    target = os.path.normpath(included)
    real = os.path.realpath(included)
    for number, text in enumerate(lines, 1):
        m = re.match(r'\s*#\s*include(_next)?\s*[<"]([^>"]+)[>"]', text)
        if m:
            spelling = os.path.normpath(m.group(2))
            if target.endswith("/" + spelling) or real.endswith("/" + spelling) \
                    or target == spelling:
                return number
    return 0


def preprocess(entry):
    """(translation unit, [chain...] for each library header reached, the
    error text, the project's headers it opened). An entry with "header"
    preprocesses that header alone with the unit's command."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if "header" in entry:
        args = [a for a in args]
        for i, a in enumerate(args):
            if realpath(os.path.join(entry["directory"], a)) == unit:
                args[i:i + 1] = ["-x", "c++", entry["header"]]
                break
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a.startswith("-o") and len(a) > 2:
            continue
        if a in ("-c",) or a.startswith("-M") and a not in ("-MG",):
            if a in ("-MF", "-MT", "-MQ"):
                skip = True
            continue
        out.append(a)
    out += ["-E", "-H", "-o", os.devnull]
    run = subprocess.run(out, cwd=entry["directory"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, errors="replace")
    source = entry.get("header") or os.path.join(entry["directory"],
                                                 entry["file"])
    if run.returncode != 0:
        return source, None, run.stderr, []
    chains, headers = [], []
    stack = [source]
    for line in run.stderr.splitlines():
        m = re.match(r"^(\.+)\s(.+)$", line)
        if not m:
            continue
        depth = len(m.group(1))
        path = os.path.join(entry["directory"], m.group(2))
        del stack[depth:]
        stack.append(path)
        if rel(path) is not None and SOURCE_EXT.search(path):
            headers.append(realpath(path))
        library = library_of_header(path)
        if library and library_of_header(stack[-2]) is None:
            chains.append((library, list(stack)))
    return source, chains, "", headers


def preprocess_all(entries, jobs):
    """Every unit, then every project header it opened on its own, with the
    command of the first unit that opened it: a header whose include a guard
    hid in every unit (the library's header was already open) is read too."""
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(preprocess, entries))
        units = {os.path.realpath(os.path.join(e["directory"], e["file"]))
                 for e in entries}
        alone = {}
        for entry, (_, _, _, headers) in zip(entries, results):
            for h in headers:
                if h not in units and h not in alone:
                    alone[h] = dict(entry, header=h)
        results += list(pool.map(preprocess, alone.values()))
    return results, len(alone)


def check_includes(entries, jobs):
    problems = {}
    seen = set()
    results, headers = preprocess_all(entries, jobs)
    for source, chains, err, _ in results:
        if chains is None:
            # Without the list of headers -H printed before the error.
            said = [l for l in err.splitlines()
                    if not re.match(r"^\.+\s|^Multiple include guards", l)]
            problems.setdefault("could not be preprocessed", []).append(
                f"{rel(source) or source}:\n    " + "\n    ".join(said))
            continue
        for library, chain in chains:
            files = [rel(p) for p in chain[:-1]]
            outside = [f for f in files if f is not None and
                       not allowed(library, f)]
            if not outside:
                continue
            hops = []
            for includer, included in zip(chain, chain[1:]):
                r = rel(includer)
                if r is None:
                    break
                hops.append(f"{r}:{include_line(r, included)}")
            key = (library, tuple(hops))
            if key in seen:
                continue
            seen.add(key)
            chainFiles = " -> ".join(h.rsplit(":", 1)[0] for h in hops)
            if (library, chainFiles) in KNOWN:
                KNOWN[(library, chainFiles)] += 1
                continue
            where = ", ".join(LIBRARIES[library]["allowed"])
            problems.setdefault(
                f"{library} header reached outside {where}", []).append(
                " -> ".join(hops) + " -> " + chain[-1])
    return problems, headers


def read_known():
    """The breaks listed in scripts/check-layers.known, each to be fixed."""
    known = {}
    path = os.path.join(ROOT, "scripts", "check-layers.known")
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                library, chain = line.split(":", 1)
                if library not in LIBRARIES:
                    sys.exit(f"check-layers: {path}: unknown library {library}")
                known[(library, chain.strip())] = 0
    return known


KNOWN = read_known()


def tracked_sources():
    files = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    return sorted(f for f in files if SOURCE_EXT.search(f) and
                  os.path.isfile(os.path.join(ROOT, f)))


def check_names(files):
    problems = {}
    for f in files:
        with open(os.path.join(ROOT, f), encoding="utf-8",
                  errors="replace") as fh:
            text = fh.read()
        # Comments and string literals name things without using them.
        blank = lambda m: re.sub(r"[^\n]", " ", m.group(0))
        code = re.sub(r'//[^\n]*|/\*.*?\*/|"(\\.|[^"\\\n])*"', blank, text,
                      flags=re.S)
        for library, lib in LIBRARIES.items():
            if allowed(library, f):
                continue
            for number, line in enumerate(code.splitlines(), 1):
                if re.match(r"\s*#\s*include", line):
                    continue
                if lib["names"].search(line):
                    where = ", ".join(lib["allowed"])
                    problems.setdefault(
                        f"{library} names outside {where}", []).append(
                        f"{f}:{number}: {text.splitlines()[number - 1].strip()}")
    return problems


def cmake_line(folder, *needles):
    """folder's CMakeLists.txt and the first line with one of the needles."""
    path = os.path.join(folder, "CMakeLists.txt")
    try:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines = f.readlines()
    except OSError:
        return path
    for needle in needles:
        for number, line in enumerate(lines, 1):
            if needle in line:
                return f"{path}:{number}"
    return path


def library_of_link(item):
    for name, lib in LIBRARIES.items():
        for piece in shlex.split(item) if item.strip() else []:
            if lib["link"].search(piece):
                return name
    return None


def check_links(build):
    problems = {}
    nodes, graph = parse_graph(os.path.join(build, "layers.dot"))
    targets = file_api_targets(build)
    direct = {}  # target -> libraries it links itself
    for name, deps in graph.items():
        if name not in targets:
            continue
        folder = targets[name][0] + "/"
        for dep in deps:
            library = library_of_link(dep)
            if not library or dep in targets:
                continue
            direct.setdefault(name, set()).add(library)
            if not allowed(library, folder):
                problems.setdefault(
                    f"{library} linked outside "
                    f"{', '.join(LIBRARIES[library]['allowed'])}", []).append(
                    f"{cmake_line(targets[name][0], dep.split('::')[-1])}: "
                    f"target {name} links {dep}")

    def closure(name, seen):
        for dep in graph.get(name, ()):
            if dep in targets and dep not in seen:
                seen.add(dep)
                closure(dep, seen)
        return seen

    for name, (folder, fragments, _, _) in targets.items():
        reached = set()
        for t in closure(name, {name}):
            reached |= direct.get(t, set())
        for fragment in fragments:
            library = library_of_link(fragment)
            if library and library not in reached:
                problems.setdefault(
                    f"{library} on a link line by no target of its layer",
                    []).append(f"{cmake_line(folder, fragment.strip(), name)}: target {name} "
                               f"links {fragment.strip()}")
    return problems


def main():
    builds = sys.argv[1:]
    if not builds:
        sys.exit("usage: check-layers.py BUILD_DIR...")
    entries, seen = [], set()
    for build in builds:
        with open(os.path.join(build, "compile_commands.json"),
                  encoding="utf-8") as f:
            for e in json.load(f):
                key = os.path.realpath(os.path.join(e["directory"], e["file"]))
                if key not in seen:
                    seen.add(key)
                    entries.append(e)
    jobs = int(os.environ.get("QUILLSUM_LAYERS_JOBS", os.cpu_count() or 2))
    problems, headers = check_includes(entries, jobs)
    files = tracked_sources()
    for kind, found in check_names(files).items():
        problems.setdefault(kind, []).extend(found)
    for build in builds:
        for kind, found in check_links(build).items():
            problems.setdefault(kind, []).extend(
                f for f in found if f not in problems.get(kind, []))
    for (library, chain), uses in KNOWN.items():
        if uses == 0:
            problems.setdefault(
                "a break listed in scripts/check-layers.known no longer "
                "happens (remove its line)", []).append(f"{library}: {chain}")
    if problems:
        for kind, found in problems.items():
            print(f"check-layers: {kind}:", file=sys.stderr)
            for f in found:
                print(f"  {f}", file=sys.stderr)
        sys.exit(1)
    print(f"check-layers: every C library is in its layer "
          f"({len(entries)} translation units and {headers} headers, "
          f"{len(files)} files, "
          f"link lines of {len(builds)} configurations)")


if __name__ == "__main__":
    main()
