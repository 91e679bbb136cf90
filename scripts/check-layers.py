#!/usr/bin/env python3
"""Fails on an include that runs against the layers of src/, and on any cycle between folders.

The modules of src/ stand in layers: common below everything; platform and vm-metadata on it;
vm-tools on top. Inside vm-tools each folder has a layer of its own (LAYERS below, the same order
as src/vm-tools/CMakeLists.txt): a file may include from its own folder and from folders of lower
layers only. A folder includes another when one of its files includes one of the other's; the
folders' graph must have no cycle, which the layers already imply and which is checked on its
own so that a wrong table cannot hide one. Prints each offending include with its file and line.
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SRC = os.path.join(ROOT, "src")
AGENT = os.path.join(SRC, "vm-tools")

# The folders of src/vm-tools from the bottom up; folders of one layer may not include each other.
# "." stands for the files directly in src/vm-tools (main.cpp), on top of everything.
LAYERS = [
    ["utils"],
    ["host_link"],
    ["userdata", "clipboard", "display", "provisioning", "metadata_service"],
    ["status"],
    ["agent"],
    ["cli"],
    ["status_command", "metadata_command"],
    ["."],
]

# What each module of src/ may include from the others (by the first folder of the include).
MODULES = {
    "common": set(),
    "platform": {"common"},
    "vm-metadata": {"common"},
    "vm-tools": {"common", "platform", "vm-metadata"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def sources(top):
    for folder, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(folder, name)


def includes(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def folders_of_module(module):
    """The first-level folders of a module, which its includes name ("router/router.h")."""
    base = os.path.join(SRC, module)
    return {name for name in os.listdir(base) if os.path.isdir(os.path.join(base, name))}


def module_of_include(target, own_module, module_folders):
    """The module an include names, or None for a system or third-party header."""
    first = target.split("/", 1)[0]
    if "/" not in target:
        return own_module  # a file beside the includer, or a platform header found by its name
    for module, folders in module_folders.items():
        if first in folders or first == module:
            return module
    return None


def find_cycle(graph):
    """A cycle of the graph as a list of nodes, or None."""
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    problems = []
    layer_of = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
    module_folders = {module: folders_of_module(module) for module in MODULES}
    # A module's own folders never name another's: vm-tools' "status" is not vm-metadata's.
    for module in MODULES:
        for path in sources(os.path.join(SRC, module)):
            rel = os.path.relpath(path, ROOT)
            for number, target in includes(path):
                first = target.split("/", 1)[0]
                if "/" in target and first in module_folders[module]:
                    continue
                other = module_of_include(target, module, module_folders)
                if other and other != module and other not in MODULES[module]:
                    problems.append(f"{rel}:{number}: {module} includes {target} of {other}")

    agent_folders = {name for name in os.listdir(AGENT) if os.path.isdir(os.path.join(AGENT, name))}
    for folder in sorted(agent_folders - set(layer_of)):
        problems.append(f"src/vm-tools/{folder}: a folder that no layer of {__file__} names")

    graph = {}
    for path in sources(AGENT):
        rel = os.path.relpath(path, AGENT)
        folder = rel.split(os.sep, 1)[0] if os.sep in rel else "."
        for number, target in includes(path):
            first = target.split("/", 1)[0]
            if "/" not in target or first not in agent_folders or first == folder:
                continue
            graph.setdefault(folder, set()).add(first)
            if folder in layer_of and first in layer_of and layer_of[first] >= layer_of[folder]:
                how = "across its layer" if layer_of[first] == layer_of[folder] else "upward"
                problems.append(f"src/vm-tools/{rel}:{number}: {folder} includes {target} {how}")

    cycle = find_cycle(graph)
    if cycle:
        problems.append("folders include each other in a cycle: " + " -> ".join(cycle))

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("the layers are written in docs/architecture.md", file=sys.stderr)
        return 1
    print(f"layers: {len(agent_folders)} folders of src/vm-tools in {len(LAYERS)} layers, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
