"""Shared helpers: traceback entries, child interpreters and the leak check."""

import gc
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

SOURCE_NAMES = ("vantrel/textops", "vantrel/seqops")


def entries(exc):
    """The (filename, lineno, name) triples of our own traceback entries,
    innermost last, as traceback.extract_tb gives them."""
    return [
        (frame.filename, frame.lineno, frame.name)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename in SOURCE_NAMES
    ]


def raises_with(exc_type, call, *args, **kwargs):
    """Calls and returns the exception, which must be exactly `exc_type`."""
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type, info.value
    return info.value


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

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


def assert_no_leak(call, *, warmup=300, rounds=3000, slack=200, watch=()):
    """Requires that repeating `call` grows neither the allocator's block
    count nor the refcounts of the objects in `watch`.

    A leak of one object per call shows as thousands of blocks over
    `rounds` calls; caches and free lists filling during warm-up are not
    counted."""
    for _ in range(warmup):
        call()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watch]
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    gc.collect()
    after = sys.getallocatedblocks()
    assert after - before < slack, f"{after - before} blocks more after {rounds} calls"
    assert [sys.getrefcount(obj) for obj in watch] == counts


def swallow(exc_type, call, *args, **kwargs):
    """A zero-argument callable that calls and requires `exc_type`, for the
    leak check of failure paths."""

    def run():
        try:
            call(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{call} did not raise {exc_type}")

    return run


# -- the leak check mode -----------------------------------------------------------------
#
# `pytest --leak-check` runs each selected test again, several times, after
# its normal run, and fails it if every one of those runs left
# more allocated blocks than it found, or changed the refcount of one of its
# parameters or of a shared object of the modules. A run that leaks leaves
# blocks behind every time; a cache filling once does not.

LEAK_RUNS = int(os.environ.get("VANTREL_LEAK_RUNS", "3"))


def pytest_addoption(parser):
    parser.addoption(
        "--leak-check",
        action="store_true",
        help="repeat each test and fail on any growth of allocated blocks or refcounts",
    )


class Echo:
    """Subscripting gives back the key: reversing one shows the shared slice."""

    def __getitem__(self, key):
        return key


def shared_objects():
    """The objects every call may touch: the functions, their modules and
    type, the captured builtins and the constants that calls hand out."""
    import builtins

    import vantrel.seqops as seqops
    import vantrel.textops as textops

    functions = [
        textops.reverse_string, textops.capitalize_words, textops.remove_spaces,
        seqops.process_list, seqops.find_max_min, seqops.calculate_average,
    ]
    objects = functions + [textops, seqops, type(textops.reverse_string)]
    objects += [builtins.max, builtins.min, builtins.sum]
    objects += [textops.reverse_string(Echo()), seqops.find_max_min(None)]
    # Immortal objects keep a fixed refcount whatever happens to them.
    return [obj for obj in objects if sys.getrefcount(obj) < 1 << 30]


def parameters(item):
    """The objects a parametrized test was given, and the items of those
    that are lists or tuples."""
    callspec = getattr(item, "callspec", None)
    found = []
    for value in (callspec.params.values() if callspec else ()):
        found.append(value)
        if type(value) in (list, tuple):
            found.extend(value)
    return [obj for obj in found if sys.getrefcount(obj) < 1 << 30]


def leak_checked(item):
    return (
        item.config.getoption("leak_check")
        # These repeat their calls thousands of times themselves.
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
    sys._clear_type_cache()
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
    changed = [(watched[i], was, now) for i, (was, now) in enumerate(zip(counts, refcounts(watched))) if was != now]
    assert min(growth) <= 0, f"allocated blocks grew in every repeated run: {growth}"
    assert not changed, "refcounts changed over repeated runs: " + ", ".join(
        f"{obj!r:.60}: {was} -> {now}" for obj, was, now in changed
    )
