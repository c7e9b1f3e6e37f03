#!/usr/bin/env python3
"""Checks that the helper's files form layers: no two files include or call each other in a
loop, and no file grows past the size where it starts doing several jobs.

A file is its .h/.cpp pair. An include edge goes from the pair that includes to the pair
included; a call edge from the object that uses a symbol to the object that defines it (from
`nm`; inline and template code, defined weakly in every user, is not a call between files).

usage: check_layers.py SOURCE_DIR [OBJECT_DIR]
"""
import os
import re
import subprocess
import sys

MAX_LINES = 900
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def pair(name):
    return os.path.splitext(os.path.basename(name))[0]


def include_edges(src):
    edges = {}
    for name in sorted(os.listdir(src)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(src, name), encoding="utf-8") as f:
            text = f.read()
        node = pair(name)
        edges.setdefault(node, set())
        for inc in INCLUDE.findall(text):
            if os.path.exists(os.path.join(src, inc)) and pair(inc) != node:
                edges[node].add(pair(inc))
    return edges


def nm_lines(flag, objects):
    """(object, line) for each symbol line of `nm FLAG -A` over all OBJECTS: one run for all of
    them, since each run of nm costs far more to start than to read an object."""
    out = subprocess.run(["nm", flag, "-A"] + objects,
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        obj, sep, rest = line.partition(".o:")
        if sep:
            yield pair(obj), rest


def call_edges(objdir):
    objects = sorted(os.path.join(root, name) for root, _, files in os.walk(objdir)
                     for name in files if name.endswith(".o"))
    defined = {}
    used = {pair(name[: -len(".o")]): set() for name in objects}
    for node, line in nm_lines("--defined-only", objects):
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBR":
            defined[parts[2]] = node
    for node, line in nm_lines("--undefined-only", objects):
        if line.strip():
            used[node].add(line.split()[-1])
    edges = {node: set() for node in used}
    for node, symbols in used.items():
        for s in symbols:
            owner = defined.get(s)
            if owner and owner != node:
                edges[node].add(owner)
    return edges


def loops(edges):
    """Strongly connected components of more than one node (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    src = sys.argv[1]
    failed = False
    for comp in loops(include_edges(src)):
        print("include loop: " + " ".join(comp))
        failed = True
    if len(sys.argv) == 3:
        for comp in loops(call_edges(sys.argv[2])):
            print("call loop: " + " ".join(comp))
            failed = True
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name), encoding="utf-8") as f:
            lines = sum(1 for _ in f)
        if lines > MAX_LINES:
            print(f"{name}: {lines} lines, over {MAX_LINES}")
            failed = True
    if failed:
        sys.exit(1)
    print("layers: no include or call loop, no file over %d lines" % MAX_LINES)


if __name__ == "__main__":
    main()
