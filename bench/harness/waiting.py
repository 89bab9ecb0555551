'''Waiting for an event with a ceiling, so that a broken set-up ends the
benchmark with a reason instead of hanging it.'''

import time


class BenchError(Exception):
    '''Something the benchmark needs did not happen.'''


def wait_for(condition, timeout, what, interval=0.02):
    '''Returns the first true value of condition(), polled every `interval`
    seconds; raises BenchError naming `what` after `timeout` seconds.'''
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError(f'{what}: not within {timeout:g} s')
        time.sleep(interval)
