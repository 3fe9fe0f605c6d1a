"""What several test modules share, defined once.

functions:  the table of the six functions, traceback entries, one working
            call of each
plain:      the plain-Python side of every comparison
faults:     the allocation-failure probe and the forked sweep
children:   fresh interpreters: the tests directory, their time, the run
calls:      exact raises, runtime strings, equal strings made every way,
            pictures of results and what a call hands out, a module's
            closing summary on the terminal
leaks:      the leak checks a test makes itself (assert_no_leak and kin)
leak_check: the `--leak-check` mode (a pytest plugin, registered by conftest)
shapes:     the call shapes that bind and those that fail, with their messages
hostile:    hostile arguments: their grammar, strategies and the comparison
fuzz_calls: the fuzz targets' inputs read as calls, run and compared
            (tools/fuzz_*.py run them under the fuzzer, the suite replays them)
fuzz_oracles: the fuzz targets' identity, cost and leak checks
wheel_steps: the sdist, the wheels and their smoke tests in fresh
            environments (tools/wheels.py and test_distribution use them)

Children import these too (with the tests directory on their path), so
nothing here imports the libraries or pytest at import time, apart from the
plugin.
"""
