'''The figures of scripts/bench.sh: each measures the program and its floor
in the same run, rounds interleaved (or, where the load is light enough not
to disturb, side by side over the same seconds), and returns Rows.'''

import os
import sys
import time
from dataclasses import dataclass, field

from . import proc
from .instructions import Counter, FunctionCounter
from .measure import settled
from .programs import BareWindow, Korvane, Listener
from .waiting import BenchError, wait_for

# The program's smoothing of RSSI (an exponential moving average), which the
# weak-signal schedule follows to know which advertisement decides a lock.
EMA_ALPHA = 0.3
NEAR = -40
WEAK = -95
# The RSSI of the advertisement after which the listener floor locks.
FLOOR_LOCK_RSSI = -99
# The program's silence watchdog allows this much.
SILENCE_LIMIT = 6.0
# What each program runs before its window is mapped: the functions that
# main() calls up to show(), for callgrind's --toggle-collect. None of them
# calls another of its list, which would turn counting off inside it.
START_FUNCTIONS = {
    'korvane': ['QApplication::QApplication*', 'korvane::SingleInstance::claim*', 'korvane::Controller::Controller*',
                'korvane::ProximityGUI::ProximityGUI*', 'korvane::ProximityGUI::apply_settings*',
                'korvane::Tray::Tray*', 'QWidget::show()'],
    'window': ['QApplication::QApplication*', 'QLabel::QLabel*', 'QWidget::show()'],
}
# Seconds of 10 Hz stream before each measured stretch, not counted.
STEADY_WARM_UP = 1.0


@dataclass
class Row:
    key: str
    label: str
    unit: str
    korvane: list
    floor: list
    notes: list = field(default_factory=list)


def log(message):
    print(f'[bench] {message}', file=sys.stderr, flush=True)


def _cpu_for_burst(setup, pid, count):
    # A short burst first, so that neither process pays its first-use costs
    # (a fresh listener's above all) in the measured one.
    setup.bluez.burst(setup.target, max(1, count // 50))
    settled(setup.bluez, [pid])
    before = proc.cpu(pid)
    setup.bluez.burst(setup.target, count)
    after = settled(setup.bluez, [pid])[pid]
    return proc.cpu_seconds(before, after) / count * 1e6


def startup(setup, rounds):
    '''exec → window mapped, and the peak resident memory once the window
    shows (and, for the program, protection runs).'''
    k_ms, f_ms, k_rss, f_rss = [], [], [], []
    for i in range(rounds):
        log(f'start-up round {i + 1}/{rounds}')
        korvane = Korvane(f'start-{i}', setup)
        try:
            k_ms.append(korvane.start() * 1000)
            korvane.protect(True)
            settled(setup.bluez, [korvane.pid])
            k_rss.append(proc.peak_rss_kib(korvane.pid) / 1024)
        finally:
            korvane.stop()
        window = BareWindow(setup)
        try:
            f_ms.append(window.start() * 1000)
            settled(setup.bluez, [window.pid])
            f_rss.append(proc.peak_rss_kib(window.pid) / 1024)
        finally:
            window.stop()
    return [Row('start', 'exec → window mapped', 'ms', k_ms, f_ms),
            Row('rss', 'peak RSS (VmHWM), window shown', 'MiB', k_rss, f_rss)]


def _each_alone(setup, korvane, rounds, what, measure, check_listener=None):
    '''`rounds` rounds of measure(pid, round_number): the program
    protecting, then a fresh listener, each alone on what BlueZ sends, so
    that neither one's cost depends on the other running beside it.
    check_listener(listener, round_number) runs before the listener ends.
    Returns the program's figures and the listener's.'''
    k_figures, f_figures = [], []
    for i in range(rounds):
        log(f'{what} {i + 1}/{rounds}')
        korvane.protect(True)
        k_figures.append(measure(korvane.pid, i + 1))
        korvane.protect(False)
        listener = Listener(setup)
        try:
            f_figures.append(measure(listener.pid, i + 1))
            if check_listener:
                check_listener(listener, i + 1)
        finally:
            listener.stop()
    return k_figures, f_figures


def burst(setup, korvane, rounds, count):
    '''CPU per advertisement in a burst: the program protecting (window
    shown, target = the advertising device) against the listener.'''
    notes = []

    def check(listener, round_number):
        received = listener.advertisements() - max(1, count // 50)
        if received != count:
            notes.append(f'the listener received {received} of {count} in round {round_number}')

    k_us, f_us = _each_alone(setup, korvane, rounds, 'burst round',
                             lambda pid, _: _cpu_for_burst(setup, pid, count), check)
    return [Row('burst', f'CPU per advertisement, burst of {count}', 'µs', k_us, f_us, notes)]


def _stream_cpu(setup, pid, seconds):
    '''CPU per advertisement of one process over a 10 Hz stretch of the
    target alone, after a short unmeasured stretch that pays the first
    reading's costs.'''
    setup.bluez.stream([setup.target], 10, STEADY_WARM_UP)
    wait_for(lambda: not setup.bluez.stream_state()[0], STEADY_WARM_UP + 30, 'the warm-up stream ending')
    before = settled(setup.bluez, [pid])[pid]
    setup.bluez.stream([setup.target], 10, seconds)
    wait_for(lambda: not setup.bluez.stream_state()[0], seconds + 30, 'the 10 Hz stream ending')
    after = settled(setup.bluez, [pid])[pid]
    ads = setup.bluez.stream_state()[1]
    if ads <= 0:
        raise BenchError('no advertisement went out in a stretch')
    return proc.cpu_seconds(before, after) / ads * 1e6


def steady(setup, korvane, rounds, seconds):
    '''CPU per advertisement with the target alone at 10 Hz: the program
    and the listener each alone on the stream, in interleaved stretches of
    seconds / rounds. All the CPU of a stretch counts, the wake-ups between
    advertisements included. Alone, because on a machine of few cores two
    processes woken by the same signal share the CPUs, and what one costs
    then depends on the other.'''
    stretch = seconds / rounds
    k_us, f_us = _each_alone(setup, korvane, rounds, '10 Hz stretch',
                             lambda pid, _: _stream_cpu(setup, pid, stretch))
    return [Row('steady', f'CPU per advertisement, target alone at 10 Hz, {seconds:g} s', 'µs', k_us, f_us)]


def idle(setup, korvane, rounds, seconds):
    '''Idle CPU while protecting with no advertisements, window shown and
    window hidden to the tray, against the bare window, all over the same
    seconds, read in `rounds` equal stretches.'''
    # Protecting from now with nothing heard: each copy locks once when its
    # watchdog finds the device silent, and idles after that.
    korvane.protect(False)
    shown_locks = len(korvane.locks())
    korvane.protect(True)
    hidden = Korvane('idle-hidden', setup)
    window = BareWindow(setup)
    try:
        hidden.start()
        hidden.protect(True)
        hidden.hide()
        window.start()
        log('idle: waiting for the silence locks')
        wait_for(lambda: len(korvane.locks()) > shown_locks and hidden.locks(), 30, 'the silence locks before idling')
        pids = [korvane.pid, hidden.pid, window.pid]
        settled(setup.bluez, pids)
        began = previous_time = time.monotonic()
        previous = {pid: proc.cpu(pid) for pid in pids}
        stretch = seconds / rounds
        shares = {pid: [] for pid in pids}
        for i in range(rounds):
            log(f'idle stretch {i + 1}/{rounds}')
            time.sleep(max(0.0, began + (i + 1) * stretch - time.monotonic()))
            now = time.monotonic()
            readings = {pid: proc.cpu(pid) for pid in pids}
            for pid in pids:
                used = proc.cpu_seconds(previous[pid], readings[pid])
                shares[pid].append(used / (now - previous_time) * 100)
            previous, previous_time = readings, now
    finally:
        # Killed, not asked to quit: a copy that quits stops its discovery,
        # and the mock, unlike BlueZ, keeps one discovery for all clients,
        # so the main copy would see its scan interrupted.
        if hidden.process:
            hidden.process.kill()
            hidden.process.wait()
        window.stop()
    shown_share, hidden_share, window_share = (shares[pid] for pid in pids)
    return [Row('idle_shown', f'idle CPU, protecting, window shown, {seconds:g} s', '% core',
                shown_share, window_share),
            Row('idle_hidden', f'idle CPU, protecting, window hidden, {seconds:g} s', '% core',
                hidden_share, window_share)]


def _average(ema, rssi):
    return rssi if ema is None else EMA_ALPHA * rssi + (1 - EMA_ALPHA) * ema


def _weak_round(setup, ema):
    '''One round's schedule: the target near, then weak until its average
    crosses the threshold, weak every 100 ms for less than the delay, and
    the deciding advertisement 50 ms after the delay, clear of the
    boundary; then the listener's part, on another device. Returns the
    schedule, the indices of the crossing advertisement and of the two
    deciding ones, and the program's average afterwards.'''
    schedule = []
    at = 0.0

    def target(rssi, when):
        nonlocal ema
        ema = _average(ema, rssi)
        schedule.append((when, setup.target, rssi))

    for _ in range(10):
        target(NEAR, at)
        at += 0.1
    while True:
        before = ema
        target(WEAK, at)
        if ema < setup.threshold:
            break
        at += 0.1
    if before < setup.threshold + 0.5 or ema > setup.threshold - 0.5:
        raise BenchError('the weak-signal schedule crosses the threshold too narrowly')
    crossing = at
    crossing_index = len(schedule) - 1
    for k in range(1, 10):
        target(WEAK, crossing + 0.1 * k)
    decide_at = crossing + setup.timeout + 0.05
    target(WEAK, decide_at)
    decide = len(schedule) - 1
    schedule.append((decide_at + 0.5, setup.other, NEAR))
    schedule.append((decide_at + 0.6, setup.other, NEAR))
    schedule.append((decide_at + 0.7, setup.other, FLOOR_LOCK_RSSI))
    return schedule, crossing_index, decide, len(schedule) - 1, ema


def weak_signal(setup, korvane, rounds):
    '''From the advertisement that decides a weak-signal lock (the first
    after the average has been below the threshold for the delay) to the
    lock command started, against the listener starting the command on an
    advertisement. A program that locks at the end of the delay by itself,
    before that advertisement, is timed from the end of the delay.'''
    # A fresh average, so that the schedule knows the program's.
    korvane.protect(False)
    korvane.protect(True)
    listener = Listener(setup, ['--lock-command', setup.stand_in, '--lock-at-rssi', str(FLOOR_LOCK_RSSI)],
                        os.path.join(setup.directory, 'listener-weak.log'))
    k_ms, f_ms, notes = [], [], []
    ema = None
    early = 0
    try:
        for i in range(rounds):
            log(f'weak-signal round {i + 1}/{rounds}')
            schedule, crossing, decide, floor_decide, ema = _weak_round(setup, ema)
            k_before, f_before = len(korvane.locks()), len(listener.locks())
            sent = setup.bluez.play(schedule)
            wait_for(lambda: len(korvane.locks()) > k_before and len(listener.locks()) > f_before, 10,
                     'the weak-signal locks')
            k_locks = korvane.locks()[k_before:]
            if len(k_locks) > 1:
                notes.append(f'round {i + 1}: {len(k_locks)} locks')
            due = sent[decide]
            if k_locks[0] < due:
                # Locked at the end of the delay, without waiting for an
                # advertisement: due from then.
                due = sent[crossing] + setup.timeout
                early += 1
            k_ms.append((k_locks[0] - due) * 1000)
            f_ms.append((listener.locks()[f_before] - sent[floor_decide]) * 1000)
    finally:
        listener.stop()
    if early:
        notes.append(f'{early} of {rounds} locks came before the deciding advertisement; those count from '
                     'the crossing advertisement plus the delay')
    return [Row('weak', 'weak signal: deciding advertisement → lock command', 'ms', k_ms, f_ms, notes)]


def silence(setup, korvane, rounds):
    '''From the last advertisement to the lock command, less the 6 s the
    watchdog allows, against the listener's one-shot timer. Both devices
    fall silent together; the rounds start at phases spread evenly over a
    second, so that they sample every phase of the program's watchdog.'''
    korvane.protect(True)
    listener = Listener(setup, ['--lock-command', setup.stand_in, '--silence-path', setup.other,
                                '--silence-ms', str(int(SILENCE_LIMIT * 1000))],
                        os.path.join(setup.directory, 'listener-silence.log'))
    k_ms, f_ms = [], []
    try:
        for i in range(rounds):
            log(f'silence round {i + 1}/{rounds}')
            phase = (i + 0.5) / rounds
            schedule = []
            for k in range(10):
                schedule.append((phase + 0.1 * k, setup.target, NEAR))
                schedule.append((phase + 0.1 * k + 0.05, setup.other, NEAR))
            k_before, f_before = len(korvane.locks()), len(listener.locks())
            sent = setup.bluez.play(schedule)
            wait_for(lambda: len(korvane.locks()) > k_before and len(listener.locks()) > f_before,
                     SILENCE_LIMIT + 10, 'the silence locks')
            k_ms.append((korvane.locks()[k_before] - sent[-2] - SILENCE_LIMIT) * 1000)
            f_ms.append((listener.locks()[f_before] - sent[-1] - SILENCE_LIMIT) * 1000)
    finally:
        listener.stop()
    return [Row('silence', f'silence: last advertisement → lock command, less {SILENCE_LIMIT:g} s', 'ms',
                k_ms, f_ms)]


def _stream_share(setup, pid, paths, seconds, notes, round_number):
    before = proc.cpu(pid)
    setup.bluez.stream(paths, 10, seconds)
    wait_for(lambda: not setup.bluez.stream_state()[0], seconds + 60, 'the flood ending')
    _, sent, elapsed = setup.bluez.stream_state()
    after = settled(setup.bluez, [pid])[pid]
    wanted = len(paths) * 10 * seconds
    if sent / max(elapsed, 1e-9) < 0.95 * len(paths) * 10 or sent < wanted:
        notes.append(f'round {round_number}: the mock sent {sent} in {elapsed:.1f} s, '
                     f'not {len(paths) * 10}/s')
    return proc.cpu_seconds(before, after) / elapsed * 100


def flood(setup, korvane, rounds, seconds):
    '''CPU while 500 devices advertise 10 times a second each, the target
    one of them: the program protecting against the listener.'''
    paths = setup.flood_paths
    notes = []
    k_share, f_share = _each_alone(
        setup, korvane, rounds, 'flood round',
        lambda pid, round_number: _stream_share(setup, pid, paths, seconds, notes, round_number))
    return [Row('flood', f'CPU, {len(paths)} devices × 10 ads/s, {seconds:g} s', '% core', k_share, f_share, notes)]


def _counted_start(setup, name, make):
    '''The instructions that program `name` (of START_FUNCTIONS), made by
    make(wrapper), executes before its window is mapped.'''
    counter = FunctionCounter(setup.directory, f'{name}-start', START_FUNCTIONS[name])
    program = make(counter.wrapper)
    try:
        program.start()
    finally:
        program.stop()
    return counter.total()


def instructions(setup, count, seconds):
    '''Instructions counted by callgrind: before the window is mapped (the
    program against the bare window), and per advertisement in every thread,
    in a burst of `count` and in `seconds` of the target alone at 10 Hz (the
    program protecting against the listener). One round each: the count
    does not change from run to run the way time does.'''

    def per_advertisement(counter, pid):
        def burst():
            setup.bluez.burst(setup.target, count)
            settled(setup.bluez, [pid], timeout=600)

        def stream():
            setup.bluez.stream([setup.target], 10, seconds)
            wait_for(lambda: not setup.bluez.stream_state()[0], seconds + 60, 'the 10 Hz stream ending')
            settled(setup.bluez, [pid], timeout=600)

        # First-use costs are paid before counting, as in the CPU figures.
        setup.bluez.burst(setup.target, max(1, count // 50))
        settled(setup.bluez, [pid], timeout=600)
        in_burst = counter.count(pid, burst) / count
        in_stream = counter.count(pid, stream) / setup.bluez.stream_state()[1]
        return in_burst, in_stream

    # The work before the window is mapped, function by function: every
    # step of start-up that comes before show() returns, in each program.
    log('instructions: start-up under callgrind')
    k_start = _counted_start(setup, 'korvane', lambda wrapper: Korvane('counted-start', setup, wrapper=wrapper))
    f_start = _counted_start(setup, 'window', lambda wrapper: BareWindow(setup, wrapper=wrapper))

    log('instructions: the program under callgrind')
    counter = Counter(setup.directory, 'korvane')
    korvane = Korvane('counted', setup, wrapper=counter.wrapper)
    try:
        korvane.start()
        korvane.protect(True)
        k_burst, k_stream = per_advertisement(counter, korvane.pid)
    finally:
        korvane.stop()
    log('instructions: the listener under callgrind')
    counter = Counter(setup.directory, 'listener')
    listener = Listener(setup, wrapper=counter.wrapper)
    try:
        f_burst, f_stream = per_advertisement(counter, listener.pid)
    finally:
        listener.stop()
    return [Row('start_instructions', 'instructions before the window is mapped', 'M', [k_start / 1e6],
                [f_start / 1e6]),
            Row('burst_instructions', f'instructions per advertisement, burst of {count}', 'k', [k_burst / 1000],
                [f_burst / 1000]),
            Row('steady_instructions', f'instructions per advertisement, target alone at 10 Hz, {seconds:g} s', 'k',
                [k_stream / 1000], [f_stream / 1000])]
