#!/usr/bin/env python3
"""The layer check finds what it is there for: each case plants one fault
in the real link graph (or the real sources) and expects the check to fail
naming it; the unchanged tree must pass.

Usage: check_layers_catches.py SOURCE_ROOT ROOM_GRAPH
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1]).resolve()
graph = pathlib.Path(sys.argv[2]).read_text(encoding='utf-8')
check = pathlib.Path(__file__).with_name('check_layers.py')


def line_of(target):
    return next(l for l in graph.splitlines() if l.split('\t')[0] == target)


def replace_line(target, change):
    old = line_of(target)
    fields = old.split('\t')
    change(fields)
    return graph.replace(old, '\t'.join(fields))


# (name, changed graph, words the check must print)
cases = [
    ('the widgets link the controller',
     replace_line('korvane_ui', lambda f: f.__setitem__(2, 'korvane_app ' + f[2])),
     'korvane_ui (ui/) links korvane_app, a library of app/ above it'),
    ('the core compiles another room',
     replace_line('korvane_core', lambda f: f.__setitem__(3, '../app/controller.cpp ' + f[3])),
     'korvane_core compiles ../app/controller.cpp, outside src/core/'),
    ('a room without a library',
     '\n'.join(l for l in graph.splitlines() if l.split('\t')[0] != 'korvane_settings') + '\n',
     'settings/ has no library of its own (korvane_settings)'),
    ('a library named for another room',
     replace_line('korvane_handover', lambda f: f.__setitem__(0, 'korvane_ui_queue')),
     'korvane_ui_queue is built in src/handover/ but named for another room'),
]

failures = []


def run(source_root, graph_text):
    with tempfile.NamedTemporaryFile('w', suffix='.tsv', delete=False) as file:
        file.write(graph_text)
    try:
        return subprocess.run([sys.executable, str(check), str(source_root), file.name],
                              capture_output=True, text=True)
    finally:
        pathlib.Path(file.name).unlink()


clean = run(root, graph)
if clean.returncode != 0:
    failures.append(f'the unchanged tree fails:\n{clean.stdout}')
for name, changed, expected in cases:
    result = run(root, changed)
    if result.returncode == 0 or expected not in result.stdout:
        failures.append(f'{name}: exit {result.returncode}, printed:\n{result.stdout}')

# An include from a lower room up, in a copy of the sources.
with tempfile.TemporaryDirectory() as copy:
    shutil.copytree(root / 'src', pathlib.Path(copy) / 'src')
    shutil.copytree(root / 'docs', pathlib.Path(copy) / 'docs')
    planted = pathlib.Path(copy) / 'src' / 'handover' / 'gui_queue.cpp'
    planted.write_text('#include "ui/proximity_gui.h"\n' + planted.read_text(encoding='utf-8'), encoding='utf-8')
    result = run(copy, graph)
    expected = 'src/handover/gui_queue.cpp includes ui/, a room above handover/'
    if result.returncode == 0 or expected not in result.stdout:
        failures.append(f'an upward include: exit {result.returncode}, printed:\n{result.stdout}')

for failure in failures:
    print(failure)
print(f'{len(cases) + 2} cases, {len(failures)} failed')
sys.exit(1 if failures else 0)
