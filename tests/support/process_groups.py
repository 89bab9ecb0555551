"""Ends the processes that a desktop test started, each in its own group."""

import os
import signal
import subprocess
import time

# How long the groups get to end on SIGTERM before SIGKILL.
END_CEILING = 10.0


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass


def end_process_groups(processes):
    """SIGTERM to every group still running, last started first; SIGKILL to
    those that have not ended within the ceiling; each one reaped."""
    for process in reversed(processes):
        if process.poll() is None:
            _signal_group(process, signal.SIGTERM)
    deadline = time.monotonic() + END_CEILING
    for process in reversed(processes):
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            process.wait()
