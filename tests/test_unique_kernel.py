"""process_list on exact lists and tuples with many distinct numbers, which
it sorts rather than hashes once the distinct keys outgrow its table, and
on lists of ints from a narrow range, which it places without either:
compared with sorted(set(d)) on the running interpreter on each item's type
and value (floats by repr), the identity of each returned item (the first
of equals is the one the set keeps) and the list's capacity; and under
allocation failures, which must end as the plain expression's result or a
MemoryError, never another error or a crash.
"""

import ast
import ctypes
import ctypes.util
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tracemalloc
from functools import partial

import pytest

from support.bounds import constant
from support.calls import picture
from interpreter import SANITIZED
from support.children import CHILD_TIMEOUT, TESTS_DIR, run_child
from support.faults import with_allocation_failing
from support.leaks import assert_no_leak
from vantrel.seqops import process_list

# The table gives way to sorting at this many distinct keys, when at least a
# quarter of the items before were new.
SWITCH = constant("kCachedKeys")
# Ints of a narrow range skip the table on lists of this many items; longer
# lists take the narrow way only once the table outgrew.
NARROW_FROM, NARROW_UP_TO = constant("kNarrowFirst"), constant("kNarrowFirstUpTo")
# Spreads ints of a range too far apart for the narrow way.
WIDE = 1 << 24
# From this many distinct keys the table's are sorted by digits, not compared.
DIGITS_FROM = constant("kKeysSortedByDigits")


def assert_as_plain(data):
    got, want = process_list(data), sorted(set(data))
    assert picture(got) == picture(want)
    assert [id(x) for x in got] == [id(x) for x in want], "not the items the set keeps"
    assert sys.getsizeof(got) == sys.getsizeof(want), "capacity differs"


def twin(x):
    """An equal number that is another object (small ints are shared)."""
    return float(repr(x)) if type(x) is float else int(str(x))


def with_copies(values, seed):
    """`values`, then a shuffled copy of each made anew: the originals must
    be the items returned."""
    copies = [twin(v) for v in values]
    random.Random(seed).shuffle(copies)
    return values + copies


def spread(n, seed, low, high, make=int):
    rng = random.Random(seed)
    return [make(rng.randrange(low, high)) for _ in range(n)]


def drawn(n, seed, scale=1.0):
    """`n` floats drawn from [0, scale)."""
    rng = random.Random(seed)
    return [scale * rng.random() for _ in range(n)]


def shuffled(values, seed):
    random.Random(seed).shuffle(values)
    return values


# Distinct counts on both sides of the switch, and key bits that differ only
# low, only high, across the sign, or over the whole word.
KEYS = {
    "ints, one below the switch": [v * WIDE for v in range(1000, 1000 + SWITCH - 1)],
    "ints, at the switch": [v * WIDE for v in range(1000, 1000 + SWITCH)],
    "ints, one past the switch": [v * WIDE for v in range(-500, SWITCH - 499)],
    "ints, low bits only": [1 << 40 | v for v in spread(3 * SWITCH, 1, 0, 1 << 20)],
    "ints, high bits only": [v << 44 for v in spread(3 * SWITCH, 2, -(1 << 19), 1 << 19)],
    "ints, the whole word": spread(3 * SWITCH, 3, -(1 << 63), 1 << 63) + [-(1 << 63), (1 << 63) - 1],
    "ints, long runs under equal high bits": [
        (i % 4) << 58 | v for i, v in enumerate(spread(3 * SWITCH, 8, 0, 1 << 20))
    ],
    "ints, long runs under equal high bits, narrower": [
        (i % 4) << 40 | v for i, v in enumerate(spread(3 * SWITCH, 9, 0, 1 << 20))
    ],
    # Runs longer than insertion takes, left with a wide span once their
    # high bits are sorted: finished by narrow digits in many passes.
    "ints, runs of twenty under equal high bits, wide below": [
        g << 50 | v for g in range(600) for v in spread(20, g, 0, 1 << 36)
    ],
    # Ints of a narrow range (at most four possible keys an item, the
    # copies counted) are placed without a sort; one key wider, they are sorted.
    "ints, a narrow range across zero": spread(3 * SWITCH, 10, -6 * SWITCH, 6 * SWITCH),
    # Short lists (the copies counted): the table below NARROW_FROM items,
    # the narrow way from there, before any switch.
    "ints, a narrow range in a list too short to skip the table": spread(NARROW_FROM // 2 - 1, 14, 300, 400),
    "ints, a narrow range just long enough to skip the table": spread(NARROW_FROM // 2, 15, 300, 400),
    "ints, a narrow range below the switch": spread(3000, 16, -5000, 5000),
    "ints, few keys repeated in a narrow range": [300 + i % 7 for i in range(5000)],
    "ints, a narrow range in a list too long to skip the table (the value window)": spread(
        NARROW_UP_TO // 2 + 1, 17, 0, 10**5),
    "ints, a narrow range too wide for the value window, after the table": spread(
        NARROW_UP_TO // 2 + 1, 20, 0, 3 * (NARROW_UP_TO + 2)),
    "ints, the widest narrow range": [0, 8 * 3 * SWITCH - 1] + spread(3 * SWITCH - 2, 11, 1, 8 * 3 * SWITCH - 1),
    "ints, one past the widest narrow range": [0, 8 * 3 * SWITCH] + spread(3 * SWITCH - 2, 12, 1, 8 * 3 * SWITCH),
    "ints, a narrow range just inside the top of a word": [
        (1 << 63) - 1 - 16 * 3 * SWITCH - v for v in spread(3 * SWITCH, 13, 0, 4 * SWITCH)
    ],
    # A window that would cross an end of a word (sorted instead), where
    # differences between the two ends wrap to small ones.
    "ints, a narrow range at the top of a word": [(1 << 63) - 1 - v for v in spread(3 * SWITCH, 13, 0, 4 * SWITCH)],
    "ints at both ends of a word, the lowest first": [*range(-(1 << 63), -(1 << 63) + 2 * SWITCH),
                                                      *range((1 << 63) - 2 * SWITCH, 1 << 63)],
    "ints at both ends of a word, the highest first": [*range((1 << 63) - 1, (1 << 63) - 1 - 2 * SWITCH, -1),
                                                       *range(-(1 << 63), -(1 << 63) + 2 * SWITCH)],
    # The table's own sort: by comparison, then by digits of the keys' top
    # bits, the keys still equal in those finished by comparison.
    "ints, one below the table's digits": [((v * 7919) % (DIGITS_FROM - 1) - 100) * WIDE for v in range(DIGITS_FROM - 1)],
    "ints, at the table's digits": [((v * 7919) % DIGITS_FROM - 100) * WIDE for v in range(DIGITS_FROM)],
    "floats of every sign and scale, in the table": [
        (-1) ** i * x * 10.0 ** (i % 40 - 20) for i, x in enumerate(spread(4000, 18, 1, 10**9, float))
    ] + [float("inf"), float("-inf"), 5e-324, -5e-324],
    "floats, a long run under equal high bits, in the table": [2.0**40 + (i * 7919) % 2000 for i in range(2000)]
    + [float(i) for i in range(-1000, 1000)],
    "floats, short runs under equal high bits, in the table": [
        g * 2.0**30 + i * 2.0**-10 for g in range(-60, 60) for i in range(20)
    ],
    "floats, only the low mantissa bits, in the table": [1.0 + i * 2.0**-52 for i in range(3000)],
    "floats ascending, sorted by comparison": [i / 4 for i in range(-500, 500)],
    "floats ascending but the last, sorted by comparison": [i / 4 for i in range(-500, 500)] + [-100.1],
    "ints descending, sorted by comparison": [-v * WIDE for v in range(-500, 500)],
    "ints descending but the last, sorted by comparison": [-v * WIDE for v in range(-500, 500)] + [10**12],
    "floats ascending through both zeros": [-1.0, -0.0, 0.0, 0.5, 1.0],
    "floats descending through both zeros": [1.0, 0.0, -0.0, -0.5, -1.0],
    "floats ascending, in the table": [i / 4 for i in range(-1500, 1500)],
    "floats ascending but the last, in the table": [i / 4 for i in range(-1500, 1500)] + [-1000.1],
    "ints descending, in the table": [-v * WIDE for v in range(-1500, 1500)],
    "ints descending but the last, in the table": [-v * WIDE for v in range(-1500, 1500)] + [10**12],
    "floats, one past the switch": [i / 4 + 0.1 for i in range(SWITCH + 1)],
    "floats, every sign and scale": [
        (-1) ** i * x * 10.0 ** (i % 40 - 20) for i, x in enumerate(spread(3 * SWITCH, 4, 1, 10**9, float))
    ]
    + [float("inf"), float("-inf"), 5e-324, -5e-324, sys.float_info.max, -sys.float_info.min],
    "floats, only the low mantissa bits": [1.0 + i * 2.0**-52 for i in range(2 * SWITCH)],
    # Floats spread over their range are sorted by their step in it, as
    # many steps as the length's bits, and those of one step finished after:
    # a few by insertion, more than insertion takes by digits; the highest
    # value's step rounds to the range's end.
    "floats drawn at random, some steps holding a few": drawn(3 * SWITCH, 21),
    "floats across zero with both zeros, drawn at random": shuffled(
        [(-1) ** i * x for i, x in enumerate(spread(3 * SWITCH, 22, 1, 10**6, float))] + [0.0, -0.0], 22),
    "floats, runs of forty in one step": shuffled([g + i * 2.0**-30 for g in range(600) for i in range(40)], 23),
    "floats up to the largest double": shuffled(drawn(3 * SWITCH, 24, sys.float_info.max) + [sys.float_info.max], 24),
    # Sorted by their top bits instead: floats bunched in a few steps by one
    # far outlier, and ranges no steps fit: one past the largest double, and
    # one so narrow that its steps overflow.
    "floats bunched by one outlier": shuffled([i / 4 + 0.1 for i in range(3 * SWITCH)] + [1e300], 25),
    "floats further apart than the largest double": shuffled(
        [(-1) ** i * 1e300 * x for i, x in enumerate(spread(3 * SWITCH, 26, 1, 10**8, float))], 26),
    "subnormal floats of both signs": shuffled(
        [(-1) ** i * 5e-324 * k for i, k in enumerate(spread(3 * SWITCH, 27, 1, 2**51))], 27),
    "ints and floats mixed": [i if i % 3 else i + 0.5 for i in range(2 * SWITCH)],
    "ints at the edge of a double": [2**53 - i for i in range(SWITCH)] + [-(2**53)] + [0.5 * i for i in range(SWITCH)],
}


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("values", list(KEYS.values()), ids=list(KEYS))
def test_many_distinct_keys(values, container):
    assert_as_plain(container(with_copies(values, len(values))))


# Floats sorted by their steps carry each pass's digit beside the position
# in one word, except on lists of 2**21 to 2**22 items, where the two do not
# fit and each pass computes the steps again; longer lists take three passes.
# With a copy of each value the lists hold 2**21 + 2 and 2**22 + 2 items.
@pytest.mark.parametrize("count", [2**20 + 1, 2**21 + 1],
                         ids=["two passes, no digit carried", "three passes"])
def test_many_floats_sorted_by_their_steps(count):
    assert_as_plain(with_copies(drawn(count, 28), 28))


# Lists past the switch already in order, or strictly in reverse, take no
# pass of the sort; equal keys in reverse must not be reversed with them.
SORTED_MANY = {
    "floats ascending, each twice in a row": [v for i in range(2 * SWITCH) for v in (i / 4, twin(i / 4))],
    "floats ascending through both zeros": [-1.0, -0.0, 0.0, *(i / 4 for i in range(1, 2 * SWITCH))],
    "ints ascending but the last": [v * WIDE for v in range(2 * SWITCH)] + [-5],
    "floats descending": [-i / 4 for i in range(2 * SWITCH)],
    "floats descending through both zeros": [*(i / 4 for i in range(2 * SWITCH, 0, -1)), 0.0, -0.0, -1.0],
    "ints descending, each twice in a row": [
        v for i in range(2 * SWITCH, 0, -1) for v in (i * WIDE, twin(i * WIDE))
    ],
    "ints descending but the last": [-v * WIDE for v in range(2 * SWITCH)] + [10**15],
}


@pytest.mark.parametrize("values", list(SORTED_MANY.values()), ids=list(SORTED_MANY))
def test_a_sorted_list_past_the_switch(values):
    assert_as_plain(values)


# Lists longer than NARROW_UP_TO whose sampled values span at most
# WINDOW_SLOTS slots an item store each kept item at its value's place in
# the result's own slots. The window is the sample's range with a margin of
# a part of it and a few values on either side; an item outside it, or a
# wider sample, leaves the list to the table.
SAMPLES, WINDOW_SLOTS = constant("kWindowSamples"), constant("kWindowSlotsPerItem")
MARGIN_PART, MARGIN_VALUES = constant("kWindowMarginPart"), constant("kWindowMarginValues")
LONG = NARROW_UP_TO + 2 * SAMPLES  # items, every row


def sample_step(length):
    """The step between the items the window's sample reads (SampleStep)."""
    return length // SAMPLES + 1


def sampled_from(lowest, highest, fill, length=LONG, at=(), seed=0):
    """A list whose sampled items hold `lowest` and `highest` (so the window
    is known), the others drawn from `fill` (a range), then `at`'s values
    placed at items no sample reads; a value met again is another object."""
    step = sample_step(length)
    rng = random.Random(seed)
    data = [twin(rng.choice(fill)) for _ in range(length)]
    for i in range(0, length, step):
        data[i] = twin(lowest if i // step % 2 == 0 else highest)
    for offset, value in enumerate(at):
        data[1 + offset * step] = value
    return data


def margin(lowest, highest):
    return (highest - lowest) // MARGIN_PART + MARGIN_VALUES


LOW, HIGH = 10**6, 10**6 + LONG // 2
EDGE = margin(LOW, HIGH)
TOP = (1 << 63) - 1
WORD_EDGE = margin(0, LONG)  # of a sample spanning LONG values
WINDOW = {
    "dense, scrambled": [LOW + (i * 7919) % (LONG // 2) for i in range(LONG)],
    "dense, ascending": list(range(LOW, LOW + LONG)),
    "dense, descending": list(range(LOW + LONG, LOW, -1)),
    "few values repeated, far apart": [LOW + (i * 7919) % 300 * 400 for i in range(LONG)],
    "across zero": [twin(v) for v in spread(LONG, 19, -LONG // 3, LONG // 3)],
    "the lowest value outside the sample, inside the margin": sampled_from(
        LOW, HIGH, range(LOW, HIGH), at=[LOW - EDGE, HIGH + EDGE]),
    "a value just below the margin": sampled_from(LOW, HIGH, range(LOW, HIGH), at=[LOW - EDGE - 1]),
    "a value just above the margin": sampled_from(LOW, HIGH, range(LOW, HIGH), at=[HIGH + EDGE + 1]),
    "a value far outside, not sampled": sampled_from(LOW, HIGH, range(LOW, HIGH), at=[-(10**12)]),
    "a sample as wide as the window may be": sampled_from(LOW, LOW + WINDOW_SLOTS * LONG, range(LOW, LOW + 1000)),
    "a sample one wider": sampled_from(LOW, LOW + WINDOW_SLOTS * LONG + 1, range(LOW, LOW + 1000)),
    # Too wide for the window, narrow enough for the bitmap once the table outgrew.
    "a sample too wide, after the table": sampled_from(LOW, LOW + 3 * LONG, range(LOW, LOW + 3 * LONG)),
    # Windows that reach an end of a word, and that would cross it (the table's then).
    "the margin's end at the top of a word": sampled_from(
        TOP - WORD_EDGE - LONG, TOP - WORD_EDGE, range(TOP - WORD_EDGE - 1000, TOP - WORD_EDGE), at=[TOP]),
    "the margin past the top of a word": sampled_from(
        TOP - WORD_EDGE - LONG + 1, TOP - WORD_EDGE + 1, range(TOP - WORD_EDGE - 1000, TOP - WORD_EDGE),
        at=[-TOP - 1]),  # which would wrap to the window's top
    "the margin's end at the bottom of a word": sampled_from(
        -TOP - 1 + WORD_EDGE, -TOP - 1 + WORD_EDGE + LONG, range(-TOP + WORD_EDGE, -TOP + WORD_EDGE + 1000),
        at=[-TOP - 1]),
    "the margin past the bottom of a word": sampled_from(
        -TOP - 2 + WORD_EDGE, -TOP - 2 + WORD_EDGE + LONG, range(-TOP + WORD_EDGE, -TOP + WORD_EDGE + 1000),
        at=[TOP]),  # which would wrap to the window's bottom
    "a float after the sampled items": sampled_from(LOW, HIGH, range(LOW, HIGH), at=[LOW + 0.5]),
    "an int past a word after the sampled items": sampled_from(LOW, HIGH, range(LOW, HIGH), at=[2**64]),
    "a bool after the sampled items": sampled_from(0, LONG, range(0, LONG), at=[True]),
}


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("data", list(WINDOW.values()), ids=list(WINDOW))
def test_a_long_list_of_narrow_ints(data, container):
    assert len(data) > NARROW_UP_TO
    assert_as_plain(container(data))


def test_the_value_window_hands_its_slots_to_the_result():
    # The window's slots become the result's item array: under the
    # interpreter's debug allocator a block of another domain, one freed
    # twice, or a store past its end (values at both ends of the window) is
    # a fatal error as the list grows, shrinks and is freed.
    step = sample_step(LONG)
    child = run_child(
        f"""
        from vantrel.seqops import process_list
        dense = [{LOW} + (i * 7919) % {LONG // 2} for i in range({LONG})]
        ends = [{LOW} + (i * 7919) % {HIGH - LOW} for i in range({LONG})]
        for i in range(0, {LONG}, {step}):
            ends[i] = {LOW} if i // {step} % 2 == 0 else {HIGH}
        ends[1], ends[1 + {step}] = {LOW - EDGE}, {HIGH + EDGE}
        for data in (dense, ends) * 3:
            got = process_list(data)
            assert got == sorted(set(data))
            got.append(-1); got.extend(range(10**5)); del got[10:]; got.sort(); got.clear()
        print("ok")
        """,
        env={**os.environ, "PYTHONMALLOC": "debug"},
        check=False,
    )
    assert (child.returncode, child.stdout) == (0, "ok\n"), child.stderr[-2000:]


# The narrow way counts the values met with the processor's POPCNT where it
# has one, and with a baseline twin where it has none or the environment
# turns it off (as here, by a list in mixed case): both must place alike.
INT_KEYS = [name for name in KEYS if name.startswith("ints")]  # every int row, the narrow ones with them


def test_the_baseline_count_places_as_the_instruction_does():
    child = run_child(
        f"""
        import sys
        sys.path.insert(0, {TESTS_DIR!r})
        import test_unique_kernel as t
        for name in {INT_KEYS!r}:
            values = t.KEYS[name]
            t.assert_as_plain(t.with_copies(values, len(values)))
        t.assert_as_plain(t.with_copies(list(range(10**6, 10**6 + 5 * t.SWITCH, 3)), 1))
        print("placed")
        """,
        env={**os.environ, "VANTREL_DISABLE_CPU_FEATURES": "avx2, PopCnt"},
    )
    assert child.stdout == "placed\n", child.stderr[-2000:]


def callgrind_instructions(code, env):
    """The instructions a child running `code` takes, counted by callgrind."""
    child = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c", code],
        capture_output=True, text=True, env=env, timeout=CHILD_TIMEOUT, check=True,
    )
    return int(re.search(r"Collected : (\d+)", child.stderr).group(1))


with open("/proc/cpuinfo") as cpuinfo:
    HAS_POPCNT = any(line.startswith("flags") and " popcnt" in line for line in cpuinfo)


@pytest.mark.skipif(shutil.which("valgrind") is None or SANITIZED or not HAS_POPCNT,
                    reason="needs valgrind, no sanitizer, and a processor with POPCNT")
def test_the_environment_turns_the_instruction_off():
    # Both counts place alike, so only the instructions a call takes tell
    # which one ran: the baseline's are about a dozen more a kept item.
    # (A longer list takes the value window, which counts nothing.)
    kept = NARROW_UP_TO
    per_call = {}
    for setting in ("", "popcnt"):
        env = {**os.environ, "PYTHONHASHSEED": "0", "VANTREL_DISABLE_CPU_FEATURES": setting}
        runs = [
            callgrind_instructions(
                f"from vantrel.seqops import process_list\n"
                f"d = list(range(10**6, 10**6 + {kept}))\n"
                f"for _ in range({calls}): process_list(d)\n",
                env,
            )
            for calls in (1, 3)
        ]
        per_call[setting] = (runs[1] - runs[0]) / 2
    assert per_call[""] * 1.02 < per_call["popcnt"], per_call
    assert per_call["popcnt"] - per_call[""] > 5 * kept, per_call


def equal_across_types(n):
    """Numbers equal to others of another type and placed first in turn: an
    int before its float, a float before its int, -0.0 before and after 0,
    True and False among 1 and 0."""
    head = [0.0, -0.0, 0, False, 1, True, 1.0, -0.0]
    body = []
    for i in range(n):
        pair = [i + 300, float(i + 300)]
        body += pair if i % 2 else pair[::-1]
    return head + body


def repeated_late(n):
    """A run of new keys long enough to switch, then many repeats of them."""
    keys = [x * 1.5 for x in range(n)]
    return keys + [twin(keys[(i * 7919) % n]) for i in range(8 * n)]


def new_keys_slowly(n):
    """`n` keys in scrambled order, each new one followed by four repeats of
    keys met so far: the table keeps them, however many."""
    rng = random.Random(n)
    keys = [(i * 7919) % n * 1.5 for i in range(n)]
    data = []
    for met, key in enumerate(keys, 1):
        data += [key] + [twin(keys[rng.randrange(met)]) for _ in range(4)]
    return data


@pytest.mark.parametrize(
    "make",
    [
        lambda: equal_across_types(2 * SWITCH),
        lambda: [-0.0] + [i / 8 for i in range(-SWITCH, SWITCH)] + [0.0, 0],
        lambda: [0] + [i / 8 for i in range(-SWITCH, SWITCH)] + [-0.0],
        lambda: [-0.0] + [i / 8 for i in range(-2 * DIGITS_FROM, 2 * DIGITS_FROM)] + [0.0, 0],
        lambda: repeated_late(2 * SWITCH),
        lambda: new_keys_slowly(9 * SWITCH),  # past 65,536 keys: digits in four passes
    ],
    ids=["int, float, bool and zeros", "-0.0 first", "0 first", "-0.0 first, in the table", "repeats after a switch",
         "new keys slowly"],
)
def test_first_of_equals_is_kept(make):
    assert_as_plain(make())
    assert_as_plain(tuple(make()))


# A caller may set the rounding mode (here through ctypes): -0.0 and 0.0
# stay one key under each mode, as they are one in a set, in the table and
# in the sort past it.
FE_DOWNWARD, FE_UPWARD, FE_TONEAREST = 0x400, 0x800, 0


@pytest.mark.parametrize("mode", [FE_DOWNWARD, FE_UPWARD], ids=["downward", "upward"])
@pytest.mark.parametrize("count", [2 * DIGITS_FROM, 2 * SWITCH], ids=["table", "sort"])
def test_zeros_are_one_key_under_any_rounding_mode(mode, count):
    data = [-0.0] + [i + 0.5 for i in range(count)] + [0.0]
    random.Random(count).shuffle(data)
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    assert libm.fesetround(mode) == 0
    try:
        assert_as_plain(data)
    finally:
        libm.fesetround(FE_TONEAREST)


# Items that the sort cannot vouch for, placed past the switch: the call
# goes the generic way and must end as plain Python does, in a result or
# in the same exception.
LATE = {
    "nan": float("nan"),
    "negative nan": -float("nan"),
    "signalling nan": struct.unpack("<d", struct.pack("<Q", 0x7FF0_0000_0000_0001))[0],
    "int past a word": 2**64 + 1,
    "int past a double, among floats": 2**53 + 1,
    "bool": True,
    "float among ints": 2.5,
    "str": "x",
}


@pytest.mark.parametrize("late", list(LATE.values()), ids=list(LATE))
@pytest.mark.parametrize("base", ["ints", "floats"])
def test_an_item_past_the_switch_sends_the_call_the_generic_way(base, late):
    values = list(range(3 * SWITCH)) if base == "ints" else [i / 3 for i in range(3 * SWITCH)]
    if late == 2**53 + 1 and base == "ints":
        values.append(0.5)  # the double way, where 2**53 + 1 has no exact double
    data = with_copies(values, 5) + [late]
    try:
        want = sorted(set(data))
    except TypeError as plain_error:
        with pytest.raises(TypeError) as error:
            process_list(data)
        assert str(error.value) == str(plain_error)
        return
    got = process_list(data)
    assert picture(got) == picture(want)
    assert [id(x) for x in got] == [id(x) for x in want]
    assert sys.getsizeof(got) == sys.getsizeof(want)


# Each row must also end in a MemoryError at some allocation, but the dense
# value window: its result takes the window's block, and every allocation
# before that gives up to the generic way.
@pytest.mark.parametrize(
    "data, must_fail",
    [
        pytest.param([float(x) for x in with_copies([i * 0.75 for i in range(2 * SWITCH)], 6)], True, id="floats"),
        pytest.param(with_copies(list(range(10**6, 10**6 + 2 * SWITCH)), 7), True, id="narrow ints"),
        pytest.param(with_copies(list(range(10**6, 10**6 + NARROW_UP_TO // 2 + 1)), 8), False,
                     id="narrow ints in the value window, dense"),
        pytest.param(with_copies(list(range(10**6, 10**6 + 4 * (NARROW_UP_TO // 2 + 1), 4)), 8), True,
                     id="narrow ints in the value window, sparse"),
        pytest.param(WINDOW["a sample too wide, after the table"], True, id="narrow ints after the table"),
        pytest.param(with_copies([v * WIDE for v in range(2 * SWITCH)], 9), True, id="wide ints"),
    ],
)
def test_every_allocation_failing_ends_in_the_result_or_memory_error(data, must_fail):
    pytest.importorskip("_testcapi")
    want = sorted(set(data))
    counts = [sys.getrefcount(x) for x in data[:3]]
    recovered = failed = 0
    for k in range(10_000):
        result, caught, pending = with_allocation_failing(k, lambda: process_list(data))
        if pending:
            break
        if caught is None:
            # a failed allocation in the fast way gives up to the generic way
            assert [id(x) for x in result] == [id(x) for x in want]
            assert sys.getsizeof(result) == sys.getsizeof(want)
            recovered += 1
        else:
            assert type(caught) is MemoryError, repr(caught)
            failed += 1
        del result, caught
    else:
        pytest.fail("the sweep never ran past the call's allocations")
    assert recovered and (failed or not must_fail), (recovered, failed)
    result = caught = None
    assert [sys.getrefcount(x) for x in data[:3]] == counts, "references kept after a failure"
    assert_as_plain(data)


def test_a_thread_of_the_smallest_stack_sorts_too():
    # The sort's working room is on the heap, the table's digit counts
    # are small: a thread's stack may be as small as the interpreter allows
    # (32 KiB, or 52 KiB on newer systems).
    child = run_child(
        f"""
        import threading
        from vantrel.seqops import process_list
        past_the_switch = [(i * 7919) % 50_021 / 4 for i in range(4 * {SWITCH})]
        in_the_table = [(i * 7919) % 3001 / 4 for i in range(4 * {DIGITS_FROM})]
        for size in (32 * 1024, 64 * 1024):
            try:
                threading.stack_size(size)
                break
            except ValueError:
                pass
        got = []
        thread = threading.Thread(
            target=lambda: got.append([process_list(d) == sorted(set(d)) for d in (past_the_switch, in_the_table)])
        )
        thread.start()
        thread.join()
        print(got)
        """,
        check=False,
    )
    assert (child.returncode, child.stdout) == (0, "[[True, True]]\n"), child.stderr[-2000:]


# Scratch freed on every call that the C library gave back to the system
# between calls, and faulted in again on the next, as a program or a
# benchmark makes them:
# - a table of a few thousand keys (a few hundred KiB) as two blocks, keys
#   and slots, between calls of sorted(set(d)): 16 or 17 faults a call from
#   1,025 keys on;
# - a value window's block shrunk to the result's capacity, in a program
#   that calls process_list alone: freed smaller than the next call's
#   window, which was then mapped anew (101 to 497 faults a call).
FAULT_LISTS = {
    "the table, between calls of sorted(set(d))": (
        {keys: f"[i / 4 for i in range({keys})]" for keys in (1025, 1600, 2500, 4000, SWITCH - 1)}, True),
    "the value window, alone": ({
        "dense": "[(i * 7919) % 50_021 for i in range(100_000)]",
        "few values, far apart": "[(i * 7919) % 1000 * 100 for i in range(100_000)]",
        "dense, 10^6": "[(i * 7919) % 500_021 for i in range(10**6)]",
    }, False),
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator maps and unmaps memory its own way")
@pytest.mark.parametrize("lists, between", FAULT_LISTS.values(), ids=list(FAULT_LISTS))
def test_a_call_does_not_fault_its_scratch_in_anew(lists, between):
    made = ", ".join(f"{name!r}: {expression}" for name, expression in lists.items())
    child = run_child(
        f"""
        import resource
        from vantrel.seqops import process_list
        def faults():
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        paid = {{}}
        for name, data in {{{made}}}.items():
            for _ in range(20):
                if {between}:
                    sorted(set(data))
                process_list(data)
            faulted = 0
            for _ in range(100):
                if {between}:
                    sorted(set(data))
                before = faults()
                process_list(data)
                faulted += faults() - before
            paid[name] = faulted / 100
        print(paid)
        """
    )
    paid = ast.literal_eval(child.stdout)
    assert all(faults < 1 for faults in paid.values()), f"page faults a call: {paid}"


# Narrow ints of their own objects (not the shared small ones), whose kept
# items are referenced as they are read: every way out after that must give
# the references back.
FIRST_VALUE = 10**6
LEAK_BASES = {
    "floats": [i * 0.75 for i in range(3 * SWITCH)],
    "narrow ints": list(range(FIRST_VALUE, FIRST_VALUE + 3 * SWITCH)),
    "a short list of narrow ints": list(range(FIRST_VALUE, FIRST_VALUE + 3 * NARROW_FROM)),
    "a list of narrow ints too long to skip the table (the value window)": list(
        range(FIRST_VALUE, FIRST_VALUE + NARROW_UP_TO + 1)),
    "a list of narrow ints too wide for the value window": list(
        range(FIRST_VALUE, FIRST_VALUE + 3 * (NARROW_UP_TO + 1), 3)),
}
LEAK_TAILS = {
    "sorted": lambda base: [],
    "given up at a nan": lambda base: [float("nan")],
    "failing at a str": lambda base: ["x"],
    "an int far out of the range": lambda base: [2**40],
    # both within the narrow way's reach of the first item (four values an
    # item of the whole list), too far apart
    "a range found too wide at the end": lambda base: [FIRST_VALUE - 3 * (len(base) + 2),
                                                       FIRST_VALUE + 3 * (len(base) + 2)],
}


@pytest.mark.parametrize("tail", list(LEAK_TAILS))
@pytest.mark.parametrize("base", list(LEAK_BASES))
def test_the_sorting_way_leaks_nothing(base, tail):
    data = LEAK_BASES[base] + LEAK_TAILS[tail](LEAK_BASES[base])
    call = partial(process_list, data)
    if tail == "failing at a str":
        call = partial(pytest.raises, TypeError, process_list, data)
    else:
        assert_as_plain(data)
    # Its scratch is too large for the block count: traced memory must not
    # grow either.
    tracemalloc.start()
    try:
        call()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            call()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 12 * len(data), f"{grown} bytes more after 20 calls"
    assert_no_leak(call, warmup=20, rounds=200, watch=[data, data[0], data[1], data[-1]])
