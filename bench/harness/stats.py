'''Medians, spreads and quantiles of a figure's rounds.'''


def quantile(values, q):
    '''Linear interpolation between the closest ranks.'''
    ordered = sorted(values)
    position = q * (len(ordered) - 1)
    below = int(position)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (position - below)


def median(values):
    return quantile(values, 0.5)
