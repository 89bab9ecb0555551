'''Spinners that keep every CPU busy at the lowest priority (AWAKE=1).

On a virtual machine, a CPU that idles between two advertisements is slow to
come back, and what that costs lands on whichever process it wakes: the CPU
per advertisement of the same 10 Hz stream then swings by a factor of 3 to 6
from run to run, for the floor as much as for the program. A SCHED_IDLE
spinner runs only when nothing else wants the CPU, so it takes nothing from
the measured processes; it only keeps the CPUs from idling.'''

import os
import subprocess
import sys


class Awake:
    def __init__(self):
        self.count = os.cpu_count() or 1
        self.processes = [
            subprocess.Popen(['chrt', '--idle', '0', sys.executable, '-c', 'while True: pass'],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            for _ in range(self.count)]

    def stop(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()
