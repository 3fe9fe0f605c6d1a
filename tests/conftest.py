"""Shared helpers: traceback entries, child interpreters, leak checks and
the terminal summary of a module. The leak check mode (`--leak-check`) is
the plugin support/leak_check.py; the tables and oracles that several
modules share are in support/."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

from support.functions import Echo, entries  # noqa: F401 - for the tests

pytest_plugins = ["support.leak_check"]


def raises_with(exc_type, call, *args, **kwargs):
    """Calls and returns the exception, which must be exactly `exc_type`."""
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type, info.value
    return info.value


def runtime_name(name):
    """A string equal to `name` that is not the interned object (and has no
    cached hash yet)."""
    built = "".join(list(name))
    assert built == name and built is not name
    return built


def picture(value):
    """A comparable picture of a result: containers with their exact types,
    floats by repr (so -0.0, nan and 1 vs 1.0 vs True all differ)."""
    if type(value) in (list, tuple):
        return type(value), [picture(item) for item in value]
    if type(value) is float:
        return float, repr(value)
    return type(value), value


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


def show_on_terminal(request, *lines):
    """Writes `lines` to the terminal past the output capture: the summary
    a module gives at its end."""
    text = "\n".join(line for line in lines if line)
    if not text:
        return
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if capture is None:
        print(f"\n{text}")
        return
    with capture.global_and_fixture_disabled():
        print(f"\n{text}")


def blocks_kept_by(run):
    """The allocator's blocks that run() leaves behind once the collector
    has freed its garbage.

    Everything that exists beforehand is set aside from the collector
    (gc.freeze), so that the collection afterwards looks only at what run()
    made: in a process that holds the whole suite a full collection takes a
    tenth of a second, this one next to nothing. Garbage made beforehand is
    frozen too; a little of it may be freed meanwhile, which can only lower
    the count (a caller that needs it exact collects first)."""
    gc.freeze()
    try:
        before = sys.getallocatedblocks()
        run()
        gc.collect()
        return sys.getallocatedblocks() - before
    finally:
        gc.unfreeze()


def assert_no_leak(call, *, warmup=300, rounds=3000, slack=200, watch=()):
    """Requires that repeating `call` grows neither the allocator's block
    count nor the refcounts of the objects in `watch`.

    A leak of one object per call shows as `rounds` blocks over `rounds`
    calls, well past `slack`; caches and free lists filling during warm-up
    are not counted."""
    for _ in range(warmup):
        call()
    counts = [sys.getrefcount(obj) for obj in watch]

    def repeat():
        for _ in range(rounds):
            call()

    grown = blocks_kept_by(repeat)
    assert grown < slack, f"{grown} blocks more after {rounds} calls"
    assert [sys.getrefcount(obj) for obj in watch] == counts


# For a table of hundreds of call shapes: a leak of one block per call still
# shows as 500 blocks, past the slack of 200 (test_leak_check.py plants one).
SHORT_LEAK_RUN = {"warmup": 100, "rounds": 500}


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
