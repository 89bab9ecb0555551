#!/usr/bin/env python3
"""Checks that the source tree matches docs/ARCHITECTURE.md.

The document's first code block lists the rooms of src/ from the top down,
one per line, each line starting with the room's folder. Every folder of
src/ must be listed, every listed room must exist, and no file may include a
header of a room listed above its own.

Usage: check_layers.py SOURCE_ROOT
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

for problem in problems:
    print(problem)
print(f'{len(rooms)} rooms, {len(problems)} problems')
sys.exit(1 if problems else 0)
