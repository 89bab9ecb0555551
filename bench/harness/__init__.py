'''The parts of scripts/bench.sh that run the program and its floors and
measure them; bench/run.py puts them together.'''
