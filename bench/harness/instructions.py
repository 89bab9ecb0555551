'''Instructions counted by callgrind (FIGURES=instructions).

CPU time on a virtual machine depends on what the machine's other guests
and idle states do; the number of instructions a process executes for the
same input does not. The count includes every thread of the process, and
nothing of the kernel: it shows what the code costs, not what waking up
costs.'''

import glob
import os
import subprocess

from .waiting import BenchError


def total(path):
    '''The instructions counted in one callgrind output file.'''
    with open(path, encoding='utf-8', errors='replace') as dump:
        for line in dump:
            if line.startswith(('summary:', 'totals:')):
                return int(line.split()[1])
    raise BenchError(f'no total in {path}')


class Counter:
    '''Runs one process under callgrind with counting off, and counts what
    it executes while a part of the bench runs.'''

    def __init__(self, directory, name):
        self.out = os.path.join(directory, f'callgrind-{name}.out')
        self.wrapper = ['valgrind', '-q', '--tool=callgrind', '--instr-atstart=no',
                        f'--callgrind-out-file={self.out}']

    def _control(self, pid, *arguments):
        # callgrind takes a request when the process next runs code; the
        # bench keeps it busy, so the answer comes within the bound.
        result = subprocess.run(['callgrind_control', *arguments, str(pid)], capture_output=True, text=True,
                                timeout=300)
        if result.returncode != 0:
            raise BenchError(f'callgrind_control {" ".join(arguments)}: {result.stdout}{result.stderr}'.strip())

    def count(self, pid, run):
        '''The instructions that process `pid` executes while run() runs.'''
        before = set(glob.glob(self.out + '*'))
        self._control(pid, '--instr=on')
        self._control(pid, '--zero')
        run()
        self._control(pid, '--dump')
        self._control(pid, '--instr=off')
        dumps = sorted(set(glob.glob(self.out + '*')) - before)
        if len(dumps) != 1:
            raise BenchError(f'callgrind wrote {len(dumps)} dumps, not one')
        return total(dumps[0])


class FunctionCounter:
    '''Runs one process under callgrind, counting only inside the given
    functions (callgrind's --toggle-collect patterns); the count is read
    once the process has ended.'''

    def __init__(self, directory, name, functions):
        self.out = os.path.join(directory, f'callgrind-{name}.out')
        self.wrapper = ['valgrind', '-q', '--tool=callgrind', '--collect-atstart=no',
                        *(f'--toggle-collect={function}' for function in functions),
                        f'--callgrind-out-file={self.out}']

    def total(self):
        return total(self.out)
