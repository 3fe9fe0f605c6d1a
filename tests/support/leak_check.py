"""The leak check mode, a pytest plugin (conftest registers it).

`pytest --leak-check` runs each selected test again, several times, after
its normal run, and fails it if every one of those runs left more allocated
blocks than it found, or changed the refcount of one of its parameters or
of a shared object of the modules. A run that leaks leaves blocks behind
every time; a cache filling once does not.
"""

import builtins
import gc
import os
import sys

import pytest

from interpreter import clear_type_cache

from .functions import FUNCTIONS, Echo

LEAK_RUNS = int(os.environ.get("VANTREL_LEAK_RUNS", "3"))
IMMORTAL = 1 << 30  # immortal objects keep a fixed refcount whatever happens to them


def pytest_addoption(parser):
    parser.addoption(
        "--leak-check",
        action="store_true",
        help="repeat each test and fail on any growth of allocated blocks or refcounts",
    )


def shared_objects():
    """The objects every call may touch: the functions, their modules and
    type, the captured builtins and the constants that calls hand out."""
    import vantrel.seqops as seqops
    import vantrel.textops as textops

    functions = [fn.func for fn in FUNCTIONS]
    objects = functions + [textops, seqops, type(textops.reverse_string)]
    objects += [builtins.max, builtins.min, builtins.sum]
    objects += [textops.reverse_string(Echo()), seqops.find_max_min(None)]
    mortal = [obj for obj in objects if sys.getrefcount(obj) < IMMORTAL]
    assert mortal, "every shared object is immortal: nothing to watch"
    return mortal


def parameters(item):
    """The objects a parametrized test was given, and the items of those
    that are lists or tuples."""
    callspec = getattr(item, "callspec", None)
    found = []
    for value in (callspec.params.values() if callspec else ()):
        found.append(value)
        if type(value) in (list, tuple):
            found.extend(value)
    return [obj for obj in found if sys.getrefcount(obj) < IMMORTAL]


def leak_checked(item):
    return (
        item.config.getoption("leak_check")
        # These repeat their calls many times themselves.
        and not item.name.startswith("test_no_leak")
        # Generated examples differ from run to run.
        and not getattr(getattr(item, "obj", None), "is_hypothesis_test", False)
    )


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    result = yield
    if leak_checked(item):
        check_repeated_runs(item)
    return result


def settle():
    # The type attribute cache holds the names last looked up, strings made
    # by the run among them: emptied, so that only what the run kept counts.
    clear_type_cache()
    gc.collect()


def refcounts(objects):
    return [sys.getrefcount(obj) for obj in objects]


def check_repeated_runs(item):
    watched = shared_objects() + parameters(item)
    item.runtest()  # warms what the first run may have started
    settle()
    counts = refcounts(watched)
    growth = []
    for _ in range(LEAK_RUNS):
        settle()
        before = sys.getallocatedblocks()
        item.runtest()
        settle()
        growth.append(sys.getallocatedblocks() - before)
    assert growth, "no repeated run (VANTREL_LEAK_RUNS is 0)"
    changed = [(watched[i], was, now) for i, (was, now) in enumerate(zip(counts, refcounts(watched))) if was != now]
    assert min(growth) <= 0, f"allocated blocks grew in every repeated run: {growth}"
    assert not changed, "refcounts changed over repeated runs: " + ", ".join(
        f"{obj!r:.60}: {was} -> {now}" for obj, was, now in changed
    )
