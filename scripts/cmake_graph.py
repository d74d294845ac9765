"""What CMake says of the targets: cmake --graphviz's direct links and the
file API's folders and link lines. Read by scripts/check-layers.py and
scripts/check-map.py from a folder that scripts/cmake-graph.sh configured.
"""

import glob
import json
import os
import re


def parse_graph(dot):
    """Node labels and direct edges of cmake --graphviz's main file."""
    labels, edges = {}, []
    with open(dot, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"', line)
            if m:
                labels[m.group(1)] = m.group(2)
                continue
            m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
            if m:
                edges.append((m.group(1), m.group(2)))
    graph = {}
    for a, b in edges:
        graph.setdefault(labels[a], set()).add(labels[b])
    return set(labels.values()), graph


def file_api_targets(build):
    """name -> (source folder from the top, link fragments, type, whether
    it is installed)."""
    targets = {}
    replies = os.path.join(build, ".cmake", "api", "v1", "reply")
    for index in sorted(glob.glob(os.path.join(replies, "index-*.json")))[-1:]:
        with open(index, encoding="utf-8") as f:
            entry = next(o for o in json.load(f)["objects"]
                         if o["kind"] == "codemodel")
        index = os.path.join(replies, entry["jsonFile"])
        with open(index, encoding="utf-8") as f:
            model = json.load(f)
        for conf in model["configurations"]:
            for t in conf["targets"]:
                with open(os.path.join(replies, t["jsonFile"]),
                          encoding="utf-8") as f:
                    target = json.load(f)
                folder = target["paths"]["source"]
                fragments = [c["fragment"] for c in
                             target.get("link", {}).get("commandFragments", [])]
                fragments += [c["fragment"] for c in
                              target.get("archive", {}).get("commandFragments", [])]
                targets[target["name"]] = (folder, fragments, target["type"],
                                           "install" in target)
    return targets
