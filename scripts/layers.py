#!/usr/bin/env python3
"""Keeps each component to its declared neighbours, for scripts/check-layers.

A component is what a CMakeLists.txt declares with orvane_component(NAME ...):
its folder is that file's folder, its own files are its SOURCES and the
headers of its folder that they include, and what it may include is what its
DEPS reach, as its include path in the build offers. Then:
- a component's own files include, of this tree, only headers of its own
  folder and of the components its DEPS reach;
- the components form no cycle, neither by their DEPS nor by their includes.
Prints each break and exits with status 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP = {"build", ".git", "node_modules"}
KEYWORDS = {"SOURCES", "DEPS", "TESTS", "TEST_DEPS"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def walk(suffixes):
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP)
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.relpath(os.path.join(top, name), ROOT)


def components():
    """{name: (folder, [sources], [deps])} of every orvane_component call."""
    found = {}
    for path in walk(("CMakeLists.txt",)):
        text = re.sub(r"#[^\n]*", "", open(os.path.join(ROOT, path), encoding="utf-8").read())
        folder = os.path.dirname(path)
        for call in re.finditer(r"\borvane_component\s*\(([^)]*)\)", text):
            words = call.group(1).split()
            if not words:
                continue
            lists, section = {"SOURCES": [], "DEPS": []}, None
            for word in words[1:]:
                if word in KEYWORDS:
                    section = word
                elif section in lists:
                    lists[section].append(word)
            sources = [os.path.join(folder, s) for s in lists["SOURCES"]]
            found[words[0]] = (folder, sources, lists["DEPS"])
    return found


def includes(path):
    """[(line, target)] of the in-tree headers that path includes."""
    found = []
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match and os.path.isfile(os.path.join(ROOT, match.group(1))):
                found.append((number, match.group(1)))
    return found


def cycles(graph):
    """Each cycle of graph ({node: [node]}) found by a depth-first walk, as the path that closes it."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for next_node in sorted(graph.get(node, ())):
            if state.get(next_node) == "open":
                found.append(" -> ".join(stack[stack.index(next_node):] + [next_node]))
            elif next_node not in state:
                visit(next_node)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    comps = components()
    folder_of = {name: c[0] for name, c in comps.items()}
    folders = sorted(set(folder_of.values()), key=len, reverse=True)

    def owner(path):
        """The folder of the component that holds path, or None."""
        return next((f for f in folders if path.startswith(f + "/")), None)

    deps = {name: [d for d in c[2] if d in comps] for name, c in comps.items()}
    reach = {}
    for name in comps:
        seen, todo = set(), list(deps[name])
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(deps[dep])
        reach[name] = {folder_of[d] for d in seen}

    status = 0
    uses = {}  # folder -> folders its components' files include
    for name, (folder, sources, _) in sorted(comps.items()):
        own, todo = set(), [s for s in sources if os.path.isfile(os.path.join(ROOT, s))]
        while todo:
            path = todo.pop()
            if path in own:
                continue
            own.add(path)
            for number, target in includes(path):
                theirs = owner(target)
                if theirs == folder:
                    todo.append(target)
                    continue
                uses.setdefault(folder, set()).add(theirs or target)
                if theirs in reach[name]:
                    continue
                what = "component " + " ".join(sorted(n for n in comps if folder_of[n] == theirs)) if theirs else "no component"
                print(f"{path}:{number}: includes {target}, of {what}, which the DEPS of {name} do not reach")
                status = 1

    for cycle in cycles({name: deps[name] for name in comps}):
        print(f"the components' DEPS form a cycle: {cycle}")
        status = 1
    for cycle in cycles(uses):
        print(f"the components' includes form a cycle: {cycle}")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
