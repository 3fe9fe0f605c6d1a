"""What the three fuzz drivers share: the tests' support package on the
path, the choice of its modules that the fuzzer instruments, and the
libFuzzer entry. The calls themselves and their comparison are
tests/support/fuzz_calls.py's, which the suite's replay runs too."""

import os
import pkgutil
import sys

import atheris

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
SUPPORT = os.path.join(TESTS, "support")
sys.path.insert(0, TESTS)


def instrumenting(only=None, leave_out=()):
    """Instruments the support modules imported inside the block: those in
    `only` (all of them if None) but those in `leave_out`. atheris chooses
    by top-level package, so the rest of the package is left out by name."""
    names = {info.name for info in pkgutil.iter_modules([SUPPORT])}
    chosen = names if only is None else set(only)
    excluded = sorted(f"support.{name}" for name in names - (chosen - set(leave_out)))
    return atheris.instrument_imports(include=["support"], exclude=excluded)


def fuzz(module):
    """Runs the fuzzer on `module`'s functions (textops, seqops or large)
    with sys.argv's flags."""
    from support import fuzz_calls

    atheris.Setup(sys.argv, lambda data: fuzz_calls.run(data, module))
    atheris.Fuzz()
