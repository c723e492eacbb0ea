#!/usr/bin/env python3
"""Lists the #include "..." edges among the library's own sources (src/*.h, src/*.cpp) and
reports any cycle between them. Exit status 1 when there is a cycle.

Usage: scripts/include-graph.py [--edges] [SRC_DIR]"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def edges_of(src):
    names = sorted(n for n in os.listdir(src) if n.endswith(('.h', '.cpp')))
    own = set(names)
    graph = {}
    for n in names:
        with open(os.path.join(src, n), encoding='utf-8') as f:
            text = f.read()
        graph[n] = sorted({os.path.basename(i) for i in INCLUDE.findall(text) if os.path.basename(i) in own})
    return graph


def cycles_of(graph):
    """Every elementary cycle found by a depth-first walk, each once (rotated to its least name)."""
    found = set()
    state = {}
    stack = []

    def walk(n):
        state[n] = 'open'
        stack.append(n)
        for m in graph.get(n, []):
            if state.get(m) == 'open':
                c = stack[stack.index(m):]
                i = c.index(min(c))
                found.add(tuple(c[i:] + c[:i]))
            elif m not in state:
                walk(m)
        stack.pop()
        state[n] = 'done'

    for n in graph:
        if n not in state:
            walk(n)
    return sorted(found)


def main(argv):
    show = '--edges' in argv
    args = [a for a in argv if a != '--edges']
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    graph = edges_of(src)
    if show:
        for n, deps in graph.items():
            for d in deps:
                print(f'{n} -> {d}')
    cycles = cycles_of(graph)
    for c in cycles:
        print('cycle: ' + ' -> '.join(c + (c[0],)))
    print(f'{sum(len(d) for d in graph.values())} edges among {len(graph)} files, {len(cycles)} cycles')
    return 1 if cycles else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
