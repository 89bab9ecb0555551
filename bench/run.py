'''Runs the benchmarks of scripts/bench.sh against a Release build and
prints the table. Every figure measures the real program (korvane) and its
floor in the same run; see bench/harness/figures.py for what each does.

Usage: /usr/bin/python3 bench/run.py BUILD_DIR
Settings from the environment (defaults in brackets; QUICK=1 shortens all):
  ROUNDS [5]           rounds (or stretches) of each figure
  BURST_ADS [10000]    advertisements per burst
  STEADY_SECONDS [30]  the 10 Hz stream
  IDLE_SECONDS [60]    the idle stretch
  WEAK_ROUNDS [20]     weak-signal locks
  SILENCE_ROUNDS [10]  silence locks
  FLOOD_SECONDS [8]    each flood round
  FLOOD_DEVICES [500]  devices in the flood
  COUNTED_ADS [2000]   advertisements per burst under callgrind
  COUNTED_SECONDS [10] the 10 Hz stream under callgrind
  FIGURES              some of startup,burst,steady,idle,weak,silence,flood,
                       instructions [all]
  KEEP=1               keep the run's directory (logs, lock records)
  AWAKE=1              keep every CPU busy with SCHED_IDLE spinners, so that
                       idle CPUs waking up do not swing the figures (see
                       bench/harness/awake.py)
'''

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import figures  # noqa: E402
from harness.awake import Awake  # noqa: E402
from harness.bluez import Bluez  # noqa: E402
from harness.buses import Bus  # noqa: E402
from harness.desktop import Desktop  # noqa: E402
from harness.programs import Korvane  # noqa: E402
from harness.report import table  # noqa: E402
from harness.waiting import BenchError  # noqa: E402

QUICK = os.environ.get('QUICK') == '1'
FIGURES = ('startup', 'burst', 'steady', 'idle', 'weak', 'silence', 'flood', 'instructions')
DEFAULTS = {
    'ROUNDS': (5, 2), 'BURST_ADS': (10000, 10000), 'STEADY_SECONDS': (30, 6), 'IDLE_SECONDS': (60, 6),
    'WEAK_ROUNDS': (20, 4), 'SILENCE_ROUNDS': (10, 2), 'FLOOD_SECONDS': (8, 3), 'FLOOD_DEVICES': (500, 500),
    'COUNTED_ADS': (2000, 500), 'COUNTED_SECONDS': (10, 5),
}


def setting(name):
    value = os.environ.get(name)
    if value is None:
        return DEFAULTS[name][1 if QUICK else 0]
    number = float(value)
    if number <= 0:
        raise SystemExit(f'{name} must be positive')
    return int(number) if number == int(number) else number


class Setup:
    '''What every figure uses: the private buses and desktop, the BlueZ mock
    and its devices, the programs' paths.'''

    target_name = 'Target'
    threshold = -70
    timeout = 1.0

    def __init__(self, build, directory):
        here = os.path.dirname(os.path.abspath(__file__))
        self.directory = directory
        self.korvane = os.path.join(build, 'korvane')
        self.listener = os.path.join(build, 'bench', 'bench_listener')
        self.window = os.path.join(build, 'bench', 'bench_window')
        self.stand_in = os.path.join(build, 'bench', 'bench_lock_stand_in')
        for program in (self.korvane, self.listener, self.window, self.stand_in):
            if not os.access(program, os.X_OK):
                raise SystemExit(f'missing {program}: build with -DKORVANE_BUILD_BENCH=ON')
        # The lock commands the program runs on a desktop without logind or
        # a screensaver on its buses, standing in to record when they start.
        self.stand_ins = os.path.join(directory, 'bin')
        os.makedirs(self.stand_ins)
        for command in ('xdg-screensaver', 'loginctl'):
            os.symlink(self.stand_in, os.path.join(self.stand_ins, command))
        self.parts = []
        self.system_bus = self._keep(Bus('system', os.path.join(directory, 'system-bus')))
        self.bluez = self._keep(Bluez(self.system_bus.address, os.path.join(here, 'drivers', 'bluez_bench.py'),
                                      directory))
        self.target = self.bluez.add_device(1, self.target_name)
        self.other = self.bluez.add_device(2, 'Other')
        self.flood_paths = [self.target, self.other] + [
            self.bluez.add_device(n, f'Device {n:03d}') for n in range(3, setting('FLOOD_DEVICES') + 1)]
        self.desktop = self._keep(Desktop(directory))

    def _keep(self, part):
        self.parts.append(part)
        return part

    def stop(self):
        for part in reversed(self.parts):
            part.stop()


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = setting('ROUNDS')
    load = os.getloadavg()
    began = time.monotonic()
    directory = tempfile.mkdtemp(prefix='korvane-bench-')
    rows, failures = [], []
    setup = korvane = awake = None
    try:
        if os.environ.get('AWAKE') == '1':
            awake = Awake()
        setup = Setup(build, directory)

        chosen = os.environ.get('FIGURES', ','.join(FIGURES)).split(',')
        unknown = set(chosen) - set(FIGURES)
        if unknown:
            raise SystemExit(f'FIGURES: unknown {", ".join(sorted(unknown))}; known: {", ".join(FIGURES)}')

        def measure(name, function, *arguments):
            if name not in chosen:
                return
            try:
                rows.extend(function(setup, *arguments))
            except (BenchError, OSError) as error:
                failures.append(f'{name}: {error}')
                figures.log(f'{name} failed: {error}')

        measure('startup', figures.startup, rounds)
        korvane = Korvane('main', setup)
        korvane.start()
        measure('burst', figures.burst, korvane, rounds, setting('BURST_ADS'))
        measure('steady', figures.steady, korvane, rounds, setting('STEADY_SECONDS'))
        measure('idle', figures.idle, korvane, rounds, setting('IDLE_SECONDS'))
        measure('weak', figures.weak_signal, korvane, setting('WEAK_ROUNDS'))
        measure('silence', figures.silence, korvane, setting('SILENCE_ROUNDS'))
        measure('flood', figures.flood, korvane, rounds, setting('FLOOD_SECONDS'))
        if korvane.process:
            korvane.stop()
        measure('instructions', figures.instructions, setting('COUNTED_ADS'), setting('COUNTED_SECONDS'))
    finally:
        if korvane and korvane.process:
            korvane.stop()
        if setup:
            setup.stop()
        if awake:
            awake.stop()
        keep = os.environ.get('KEEP') == '1' or failures
        if not keep:
            shutil.rmtree(directory, ignore_errors=True)

    text, notes = table(rows)
    print()
    print(f'Korvane benchmarks: ROUNDS={rounds}, {os.cpu_count()} cores, load average at start '
          f'{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, took {time.monotonic() - began:.0f} s')
    print(f'rounds: weak signal {setting("WEAK_ROUNDS")}, silence {setting("SILENCE_ROUNDS")}; '
          f'10 Hz and idle read in {rounds} equal stretches')
    if awake:
        print(f'CPUs kept awake by {awake.count} SCHED_IDLE spinners (AWAKE=1)')
    print('CPU: user+system of the measured process, to the ns from /proc/PID/task/*/schedstat '
          '(/proc/PID/stat\'s 10 ms ticks if a thread ended)')
    print()
    print(text)
    for note in notes:
        print(f'note: {note}')
    for failure in failures:
        print(f'FAILED: {failure}')
    if keep:
        print(f'run directory kept: {directory}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
