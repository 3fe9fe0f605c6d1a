"""The leak checks a test makes itself, in the manner of CPython's refleak
hunting: warm up, repeat a call many times, and require neither the
allocator's blocks nor the watched refcounts to grow."""

import gc
import sys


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
