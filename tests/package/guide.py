#!/usr/bin/env python3
"""Reads the operator's guide for the package check, so that what the check
runs and compares is the guide's own text.

  guide.py blocks GUIDE SECTION LANG   the fenced LANG blocks of the section
                                       titled SECTION, each ended by a line
                                       "#--- end of block"
  guide.py shows GUIDE FILE...         each FILE's whole text is one of the
                                       guide's fenced blocks
  guide.py links DOCROOT               every relative link of every .md file
                                       under DOCROOT names a file under it
  guide.py cronjob YAML VERSION        the CronJob has what the guide
                                       promises, and its image tag is VERSION
"""
import os
import re
import sys


def fenced(text):
    """(section title, language, body) of every fenced block."""
    section, lang, body, out = None, None, None, []
    for line in text.splitlines(keepends=True):
        if body is None:
            m = re.match(r"^(#+) (.*)$", line)
            if m:
                section = m.group(2).strip()
            m = re.match(r"^```(\w*)\s*$", line)
            if m:
                lang, body = m.group(1), []
        elif line.rstrip("\n") == "```":
            out.append((section, lang, "".join(body)))
            body = None
        else:
            body.append(line)
    return out


def fail(message):
    print("guide.py: " + message, file=sys.stderr)
    sys.exit(1)


def blocks(guide, section, lang):
    found = [b for s, l, b in fenced(open(guide, encoding="utf-8").read())
             if s == section and l == lang]
    if not found:
        fail(f"no {lang} block in section {section!r} of {guide}")
    for b in found:
        sys.stdout.write(b + "#--- end of block\n")


def shows(guide, files):
    texts = {b for _, _, b in fenced(open(guide, encoding="utf-8").read())}
    missing = [f for f in files if open(f, encoding="utf-8").read() not in texts]
    if missing:
        fail(f"{guide} does not show these files as they are: {missing}")


def links(docroot):
    bad = []
    for folder, _, names in os.walk(docroot):
        for name in names:
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            text = open(path, encoding="utf-8").read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                    continue
                file = os.path.abspath(os.path.join(folder, target.split("#")[0]))
                if not file.startswith(os.path.abspath(docroot) + os.sep) or \
                        not os.path.exists(file):
                    bad.append(f"{os.path.relpath(path, docroot)}: {target}")
    if bad:
        fail("links to files that are not shipped: " + ", ".join(bad))


def find(node, key):
    """The first value of key anywhere below node, depth first; None if none."""
    if isinstance(node, dict):
        if key in node:
            return node[key]
        children = node.values()
    elif isinstance(node, list):
        children = node
    else:
        return None
    for child in children:
        found = find(child, key)
        if found is not None:
            return found
    return None


def cronjob(path, version):
    import yaml
    docs = list(yaml.safe_load_all(open(path, encoding="utf-8")))
    if [d.get("kind") for d in docs] != ["CronJob"]:
        fail(f"{path}: want exactly one CronJob (the Secret is made apart)")
    # Each field is looked up wherever it sits in the object, so that the
    # check names what it wants rather than the path through the manifest.
    (container,) = find(docs[0], "containers")
    want = {
        "concurrencyPolicy": find(docs[0], "concurrencyPolicy") == "Forbid",
        "timeZone": bool(find(docs[0], "timeZone")),
        "startingDeadlineSeconds":
            (find(docs[0], "startingDeadlineSeconds") or 0) > 0,
        "activeDeadlineSeconds":
            (find(docs[0], "activeDeadlineSeconds") or 0) > 0,
        "runAsNonRoot": find(docs[0], "runAsNonRoot") is True,
        "image tag " + version:
            container["image"].endswith("/quillsum:" + version),
        "owner_id given": any(a.startswith("--owner_id=")
                              for a in container["args"]),
        "a Pushgateway to push to": any(a.startswith("--push_url=http")
                                        for a in container["args"]),
        "the supervisor's deadline before the Job's": any(
            a.startswith("--deadline=") and
            0 < int(a.split("=", 1)[1]) <
            (find(docs[0], "activeDeadlineSeconds") or 0)
            for a in container["args"]),
        "credentials from the Secret":
            container["envFrom"][0]["secretRef"]["name"] ==
            "quillsum-credentials",
    }
    wrong = [k for k, ok in want.items() if not ok]
    if wrong:
        fail(f"{path}: {wrong}")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "blocks" and len(args) == 3:
        blocks(*args)
    elif command == "shows" and len(args) >= 2:
        shows(args[0], args[1:])
    elif command == "links" and len(args) == 1:
        links(args[0])
    elif command == "cronjob" and len(args) == 2:
        cronjob(*args)
    else:
        fail("usage: see the top of " + sys.argv[0])
