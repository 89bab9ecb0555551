'''CPU time over a stretch of work, ending when the work has been done.'''

import time

from . import proc
from .waiting import BenchError

# A process counts as done when the bus holds nothing for it and it has used
# less than this share of a core over QUIET_SECONDS (the program's window
# wakes every 100 ms, so the stretch spans a few of those wake-ups).
QUIET_SECONDS = 0.3
QUIET_SHARE = 0.005


def settled(bluez, pids, timeout=120):
    '''Waits until each process in `pids` has finished what was sent to it;
    returns its CPU reading at the start of its quiet stretch.'''
    history = {pid: [] for pid in pids}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        for pid in pids:
            history[pid].append((now, proc.cpu(pid)))
        if all(bluez.queued_for(pid) == 0 for pid in pids):
            readings = {}
            for pid in pids:
                earlier = [sample for sample in history[pid] if sample[0] <= now - QUIET_SECONDS]
                if not earlier:
                    break
                start = earlier[-1][1]
                if proc.cpu_seconds(start, history[pid][-1][1]) > QUIET_SHARE * QUIET_SECONDS:
                    break
                readings[pid] = start
            else:
                return readings
        time.sleep(0.03)
    raise BenchError(f'the measured processes stayed busy for {timeout} s')
