"""Fresh interpreters for the cases that need one: the tests directory they
put on their path, the time they get, and the run itself."""

import ast
import os
import subprocess
import sys
import textwrap

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Children get longer under valgrind (tools/memcheck.sh sets this).
CHILD_TIMEOUT = int(os.environ.get("VANTREL_CHILD_TIMEOUT", "120"))


def run_child(code, *, check=True, env=None):
    """Runs `code` in a fresh interpreter and returns the finished process."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
    )
    if check:
        assert result.returncode == 0, result.stderr
    return result


# What a child that imports one of the modules starts with: the tests
# directory on its path, the module's name, its functions in the order it
# binds them with one call of each, and report(), whose last value the parent
# reads back.
MODULE_PRELUDE = """
import ctypes, importlib, importlib.util, sys
sys.path.insert(0, {tests!r})
from support.functions import entries, main_flag, of_module
short = {short!r}
name = "vantrel." + short
SMOKE = [(fn.name, *fn.smoke) for fn in of_module(short)]
functions = tuple(function for function, _, _ in SMOKE)

def report(value):
    print(repr(value))

def smoke(module):
    function, argument, _ = SMOKE[0]
    return getattr(module, function)(argument)

def works(module):
    return all(getattr(module, function)(argument) == expected for function, argument, expected in SMOKE)
"""


def module_child(code, short, *, env=None, **values):
    """Runs `code` in a child that starts with MODULE_PRELUDE for `short`
    and has `values` assigned; returns the literal its last report() printed."""
    assignments = "".join(f"{key} = {value!r}\n" for key, value in values.items())
    source = MODULE_PRELUDE.format(tests=TESTS_DIR, short=short) + assignments + textwrap.dedent(code)
    result = run_child(source, env=env)
    return ast.literal_eval(result.stdout.strip().splitlines()[-1])
