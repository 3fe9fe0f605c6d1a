"""The fuzz targets' checks beyond value and type: which input objects a
result hands back, what a call costs against the plain expression, and what
a call leaves behind.

Each check takes the call of ours and of the plain side and a way to build
a fresh argument for either side (`make(side)`), so that it can repeat a
call on an argument that nothing else has touched. Any finding raises
AssertionError, as a mismatch of values does.
"""

import ctypes
import gc
import math
import sys
import time

from interpreter import clear_type_cache

# -- identity ----------------------------------------------------------------------


def items_of(argument):
    """The input items a result may hand back, in input order: those of an
    exact list, tuple or dict (its keys) or a list subclass."""
    if isinstance(argument, (list, tuple, dict)):
        return list(argument)
    return []


def positions(result, argument, items):
    """Where the result and its items come from: "argument" for the
    argument itself, the index of the first input item that is the object,
    or None for an object of neither. Equal but distinct items get distinct
    indices, so a copy, or the second of two equals, shows."""
    index = {}
    for i, item in enumerate(items):
        index.setdefault(id(item), i)

    def where(obj):
        return "argument" if obj is argument else index.get(id(obj))

    inner = [where(v) for v in result] if type(result) in (list, tuple) else None
    return where(result), inner


class Observed:
    """One side's call, timed, with the positions of what it returned. The
    input items are kept alive from before the call, so that ids stay
    unique while they are compared."""

    def __init__(self, call, argument):
        self.call = call
        self.items = items_of(argument)
        self.seconds = None
        self.positions = None

    def __call__(self, argument):
        start = time.perf_counter()
        try:
            result = self.call(argument)
        finally:
            self.seconds = time.perf_counter() - start
        self.positions = positions(result, argument, self.items)
        return result


def check_identity(ours, plain, where):
    assert ours.positions == plain.positions, ("identity", *where, ours.positions, plain.positions)


# -- cost ----------------------------------------------------------------------------

SLOWER = 20  # ours may take this many times the plain expression's time ...
SLACK = 1e-3  # ... and this many seconds more
REPEATS = 5


def too_slow(ours_seconds, plain_seconds):
    return ours_seconds > SLOWER * plain_seconds + SLACK


def best_times(ours, plain, make, repeats=REPEATS):
    """The best of `repeats` timings of each side, alternating, each on a
    fresh argument, so that load slows both alike and a stall of one run
    does not count."""
    best = {"ours": math.inf, "plain": math.inf}
    for _ in range(repeats):
        for side, call in (("ours", ours), ("plain", plain)):
            argument = make(side)
            start = time.perf_counter()
            try:
                call(argument)
            except BaseException:  # noqa: BLE001 - the outcome was compared before
                pass
            best[side] = min(best[side], time.perf_counter() - start)
    return best["ours"], best["plain"]


def check_cost(ours, plain, make, seconds, where):
    """`seconds`, the first timing of each side, only selects: a finding is
    what the best-of timings confirm."""
    if not too_slow(*seconds):
        return
    best = best_times(ours, plain, make)
    assert not too_slow(*best), ("cost", *where, f"ours {best[0]:.4f} s, plain {best[1]:.4f} s (best of {REPEATS})")


# Where our code runs instrumented, its time is compared with its own on a
# smaller input of the same kind rather than with plain Python's: from an
# input that takes ours PER_ITEMS seconds to one `span` times as long, ours
# may grow GROWTH times more than the items or than plain Python's time,
# whichever grew more, over a SPAN-fold span (the allowance shrinks with
# the span). A quadratic way exceeds that; a fixed cost of plain Python's
# own call, which can outweigh its items at sizes where ours is already
# timed, cannot hide one.
PER_ITEMS = 2e-5
SPAN = 16
GROWTH = 8


def allowed(span):
    return GROWTH ** (math.log(span) / math.log(SPAN))


def excess(small, large, span):
    """How many times more ours grew than the items or plain Python from
    the small input to the large one (each a pair of seconds, ours and
    plain; the large one `span` times as long)."""
    plain = large[1] / max(small[1], 1e-7)
    return (large[0] / max(small[0], 1e-7)) / max(plain, span)


def grows_faster(small, large, span=SPAN):
    return excess(small, large, span) > allowed(span) and large[0] > SLACK and small[0] >= PER_ITEMS


def check_growth(ours, plain, makes, seconds, where, span=SPAN):
    """The cost check where our code runs instrumented: `seconds` are the
    first timings of a small and a large input of one kind (`makes`); a
    finding is what best-of timings of both confirm."""
    if not grows_faster(*seconds, span):
        return
    best = [best_times(ours, plain, make) for make in makes]
    assert not grows_faster(*best, span), (
        "cost", *where, f"ours {best[1][0]:.4f} s, plain {best[1][1]:.4f} s (best of {REPEATS}),"
        f" against {best[0][0]:.6f} s and {best[0][1]:.6f} s at {span:.3g} times less")


# -- leaks ---------------------------------------------------------------------------

IMMORTAL = 1 << 30  # an immortal object's refcount never moves
WATCHED_ITEMS = 4096  # a large input's items are watched at evenly spaced positions


def _sanitizer_bytes():
    """AddressSanitizer's count of the bytes allocated and not yet freed,
    where its runtime is loaded: under PYTHONMALLOC=malloc every object is
    one of them (and sys.getallocatedblocks() is 0)."""
    try:
        function = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except (AttributeError, OSError):
        return None
    function.restype = ctypes.c_size_t
    function.argtypes = []
    return function


def _allocated():
    count = _sanitizer_bytes()
    if count is not None:
        return count, "bytes"
    if sys.getallocatedblocks() > 0:
        return sys.getallocatedblocks, "blocks"
    return None, None


ALLOCATED, UNIT = _allocated()
# Our libraries carry the fuzzer's instrumentation where its runtime is loaded.
INSTRUMENTED = UNIT == "bytes"


def settle():
    # The type attribute cache keeps the names last looked up (strings a
    # call may have made); a full collection also empties the free lists.
    clear_type_cache()
    gc.collect()


def watched(argument, shared):
    items = items_of(argument)
    if len(items) > WATCHED_ITEMS:
        step = len(items) // WATCHED_ITEMS
        items = items[::step]
    return [obj for obj in [argument, *items, *shared] if sys.getrefcount(obj) < IMMORTAL]


def attempt(call, argument):
    # A frame of its own: a traceback gives each frame it passes a frame
    # object, which would live as long as the measuring frame.
    try:
        call(argument)
    except BaseException:  # noqa: BLE001 - the outcome was compared before
        pass


def one_run(call, make, shared):
    """Refcount changes of the argument, some of its items and the shared
    objects over one call whose result and exception are dropped, and the
    growth of allocated memory from before the argument was made until
    after it was dropped (an argument's own state may grow while it
    lives)."""
    settle()
    before = ALLOCATED() if ALLOCATED else 0
    argument = make()
    objects = watched(argument, shared)
    settle()
    counts = [sys.getrefcount(obj) for obj in objects]
    attempt(call, argument)
    settle()
    # (not over zip(): its reused tuple would hold one more reference)
    now = [sys.getrefcount(obj) for obj in objects]
    del argument, objects
    settle()
    after = ALLOCATED() if ALLOCATED else 0
    return [b - a for a, b in zip(counts, now)], after - before


def check_leaks(ours, plain, make, shared, where, repeats=3):
    """A reference that ours keeps shows as a refcount that plain Python,
    given the same graph, leaves alone; an object that ours leaks, as
    memory that grows more than plain Python's in every one of several
    runs (a cache that fills once grows in one). Both sides are measured
    alike, so that what the measuring itself keeps counts on both. The heap
    as it stands is frozen, so that each collection looks only at what the
    runs make."""
    gc.freeze()
    try:
        ours_changes, ours_growth = one_run(ours, lambda: make("ours"), shared)
        plain_changes, plain_growth = one_run(plain, lambda: make("plain"), shared)
        assert ours_changes == plain_changes, ("leak: refcounts", *where, ours_changes, plain_changes)
        if ALLOCATED is None or ours_growth <= plain_growth:
            return
        growths = [(ours_growth, plain_growth)]
        for _ in range(repeats - 1):
            growths.append((one_run(ours, lambda: make("ours"), shared)[1], one_run(plain, lambda: make("plain"), shared)[1]))
        assert any(o <= p for o, p in growths), ("leak: allocated", *where, f"(ours, plain) {growths} {UNIT}")
    finally:
        # (what an import had frozen before joins the oldest generation too)
        gc.unfreeze()
