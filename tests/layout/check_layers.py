#!/usr/bin/env python3
"""Checks that the source tree matches docs/ARCHITECTURE.md.

The document's first code block lists the rooms of src/ from the top down,
one per line, each line starting with the room's folder. Every folder of
src/ must be listed, every listed room must exist, and no file may include a
header of a room listed above its own.

With the link graph that src/CMakeLists.txt writes at configure time (one
line per target: name, folder, linked targets of src/, sources), it also
checks the build: every room has a library of its own, named korvane_<room>
or korvane_<room>_<part>; each target is built only from files of its own
folder; and none links a target of a room above its own.

Usage: check_layers.py SOURCE_ROOT [ROOM_GRAPH]
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
document = (root / 'docs' / 'ARCHITECTURE.md').read_text(encoding='utf-8')
block = re.search(r'```\n(.*?)```', document, re.S)
if not block:
    sys.exit('docs/ARCHITECTURE.md: no block listing the rooms')
rooms = [line.split()[0] for line in block.group(1).splitlines() if line.strip()]
# The top room comes first: the lower a room, the higher its rank.
rank = {room: len(rooms) - i for i, room in enumerate(rooms)}

src = root / 'src'
problems = []
folders = sorted(p.name for p in src.iterdir() if p.is_dir())
for folder in folders:
    if folder not in rank:
        problems.append(f'src/{folder}/ is not listed in docs/ARCHITECTURE.md')
for room in rooms:
    if room not in folders:
        problems.append(f'docs/ARCHITECTURE.md lists {room}, which src/ does not have')

include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
for path in sorted(src.rglob('*')):
    if path.suffix not in ('.h', '.cpp') or not path.is_file():
        continue
    room = path.relative_to(src).parts[0]
    for target in include.findall(path.read_text(encoding='utf-8')):
        if room in rank and target in rank and rank[target] > rank[room]:
            problems.append(f'{path.relative_to(root)} includes {target}/, a room above {room}/')

if len(sys.argv) > 2:
    graph = pathlib.Path(sys.argv[2]).read_text(encoding='utf-8')
    room_of = {}
    targets = []
    for line in graph.splitlines():
        if not line.strip():
            continue
        name, folder, linked, sources = (line.split('\t') + ['', '', ''])[:4]
        room = pathlib.PurePosixPath(folder).parts[0] if folder else ''
        room_of[name] = room
        targets.append((name, room, folder, linked.split(), sources.split()))
    for room in rooms:
        if not any(r == room and (n == f'korvane_{room}' or n.startswith(f'korvane_{room}_'))
                   for n, r, *_ in targets):
            problems.append(f'{room}/ has no library of its own (korvane_{room})')
    for name, room, folder, linked, sources in targets:
        if room not in rank:
            problems.append(f'{name} is built in src/{folder}, which is no room')
            continue
        if name != 'korvane' and not (name == f'korvane_{room}' or name.startswith(f'korvane_{room}_')):
            problems.append(f'{name} is built in src/{folder}/ but named for another room')
        for source in sources:
            path = pathlib.PurePosixPath(source)
            if path.is_absolute() or '..' in path.parts:
                problems.append(f'{name} compiles {source}, outside src/{folder}/')
        for target in linked:
            other = room_of.get(target)
            if other in rank and rank[other] > rank[room]:
                problems.append(f'{name} ({room}/) links {target}, a library of {other}/ above it')
    print(f'{len(targets)} targets in the link graph')

for problem in problems:
    print(problem)
print(f'{len(rooms)} rooms, {len(problems)} problems')
sys.exit(1 if problems else 0)
