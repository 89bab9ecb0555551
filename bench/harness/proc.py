'''What the kernel tells about a process: its CPU time and its peak memory,
and ending the processes that the benchmark started.'''

import os
import signal
import subprocess
from dataclasses import dataclass

# The unit of utime and stime in /proc/<pid>/stat.
TICK_NS = 10**9 // os.sysconf('SC_CLK_TCK')


@dataclass(frozen=True)
class CpuReading:
    '''The user+system time of a process at one moment.

    /proc/<pid>/stat gives it in clock ticks (10 ms), too coarse for a
    process that idles or handles ten advertisements a second. The same
    total, to the nanosecond, is the sum over the threads of their run time
    in /proc/<pid>/task/<tid>/schedstat (the kernel's sum_exec_runtime, which
    stat's utime and stime are scaled to add up to); it misses only threads
    that ended in between, so then the tick figure counts.'''
    ns: int
    threads: frozenset
    stat_ns: int


def cpu(pid):
    threads = {}
    for tid in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{tid}/schedstat', encoding='ascii') as schedstat:
                threads[tid] = int(schedstat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread has just ended
    with open(f'/proc/{pid}/stat', encoding='ascii') as stat:
        # The fields after the command name, which may hold spaces.
        fields = stat.read().rsplit(')', 1)[1].split()
    utime, stime = int(fields[11]), int(fields[12])
    return CpuReading(sum(threads.values()), frozenset(threads), (utime + stime) * TICK_NS)


def cpu_seconds(before, after):
    '''The CPU time used between two readings of one process.'''
    if after.threads >= before.threads:
        return (after.ns - before.ns) / 1e9
    return (after.stat_ns - before.stat_ns) / 1e9


def peak_rss_kib(pid):
    '''VmHWM: the most resident memory the process has had.'''
    with open(f'/proc/{pid}/status', encoding='ascii') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    raise RuntimeError(f'no VmHWM for {pid}')


def end(process, timeout=5):
    '''SIGTERM, then SIGKILL; reaps the process.'''
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)
