'''The table of scripts/bench.sh: each figure of the program beside its
floor, the ratio, the goal and whether the program meets it.'''

from .stats import median, quantile

# How each figure is judged: by the ratio of the medians, or by the
# program's own median or 90th percentile.
GOALS = {
    'burst': ('ratio', 1.2, '≤ 1.2×'),
    'steady': ('ratio', 1.3, '≤ 1.3×'),
    'idle_shown': ('median', 0.05, '≤ 0.05 %'),
    'idle_hidden': ('median', 0.05, '≤ 0.05 %'),
    'rss': ('ratio', 1.3, '≤ 1.3×'),
    'start': ('ratio', 1.15, '≤ 1.15×'),
    'weak': ('p90', 5.0, 'p90 ≤ 5 ms'),
    'silence': ('p90', 10.0, 'p90 ≤ 10 ms'),
    'flood': ('ratio', 1.0, '≤ 1.0×'),
    # What the code costs, beside the CPU time it takes: no goal of its own.
    'start_instructions': ('none', None, '—'),
    'burst_instructions': ('none', None, '—'),
    'steady_instructions': ('none', None, '—'),
}
ORDER = list(GOALS)
DECIMALS = {'burst': 1, 'steady': 1, 'idle_shown': 3, 'idle_hidden': 3, 'rss': 1, 'start': 1, 'weak': 2,
            'silence': 1, 'flood': 1, 'start_instructions': 1, 'burst_instructions': 1, 'steady_instructions': 1}


def _cell(values, decimals, with_p90):
    if not values:
        return '—'
    text = f'{median(values):.{decimals}f}'
    if with_p90:
        text += f', p90 {quantile(values, 0.9):.{decimals}f}'
    return text + f' ({min(values):.{decimals}f}–{max(values):.{decimals}f})'


def _judge(row):
    kind, limit, _ = GOALS[row.key]
    ratio = None
    if row.korvane and row.floor and median(row.floor) > 0:
        ratio = median(row.korvane) / median(row.floor)
    if not row.korvane or kind == 'none':
        return ratio, '—'
    if kind == 'ratio':
        figure = ratio
    elif kind == 'median':
        figure = median(row.korvane)
    else:
        figure = quantile(row.korvane, 0.9)
    if figure is None:
        return ratio, '—'
    return ratio, 'yes' if figure <= limit else 'NO'


def table(rows):
    by_key = {row.key: row for row in rows}
    lines = [('figure', 'Korvane: median (min–max)', 'floor: median (min–max)', 'ratio', 'goal', 'met?')]
    notes = []
    for key in ORDER:
        row = by_key.get(key)
        if row is None:
            continue
        decimals = DECIMALS[key]
        with_p90 = GOALS[key][0] == 'p90'
        ratio, met = _judge(row)
        lines.append((f'{row.label} [{row.unit}]', _cell(row.korvane, decimals, with_p90),
                      _cell(row.floor, decimals, with_p90), '—' if ratio is None else f'{ratio:.2f}×',
                      GOALS[key][2], met))
        notes.extend(f'{row.label}: {note}' for note in row.notes)
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    out = []
    for n, line in enumerate(lines):
        out.append(' | '.join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
        if n == 0:
            out.append('-+-'.join('-' * width for width in widths))
    return '\n'.join(out), notes
