"""The fuzz targets' checks beyond value and type (support/fuzz_oracles.py)
fail where they should: each is given a Python stand-in for ours that
gets one thing wrong (hands back a copy or the last of equals, keeps a
reference, leaks an object, takes quadratic time) and must report it, and
must stay quiet for the plain expression itself."""

import ctypes

import pytest

from interpreter import SANITIZED
from support import fuzz_calls, fuzz_oracles, hostile
from support.plain import PLAIN

BIG = 10**20  # mortal, and made anew by arithmetic


def data():
    # two equal but distinct ints, and a float equal to an int
    return [BIG + 1, 3, -(-(BIG + 1)), 7.0, 7]


def identity_found(name, ours):
    first, second = data(), data()
    ours_call = fuzz_oracles.Observed(ours, first)
    plain_call = fuzz_oracles.Observed(PLAIN[name], second)
    ours_call(first)
    plain_call(second)
    try:
        fuzz_oracles.check_identity(ours_call, plain_call, (name,))
    except AssertionError as exc:
        return exc.args[0][0]
    return None


@pytest.mark.parametrize(
    "name, ours",
    [
        ("find_max_min", lambda d: tuple(-(-v) for v in PLAIN["find_max_min"](d))),
        ("find_max_min", lambda d: (max(reversed(d)), min(d))),  # the last of equal maxima
        ("process_list", lambda d: [-(-v) for v in PLAIN["process_list"](d)]),
        ("process_list", lambda d: sorted(set(reversed(d)))),  # the last of equals kept
    ],
    ids=["max-min copies", "max-min last of equals", "list copies", "list last of equals"],
)
def test_identity_check_reports_other_objects(name, ours):
    assert identity_found(name, ours) == "identity"


@pytest.mark.parametrize("name", ["find_max_min", "process_list", "calculate_average"])
def test_identity_check_passes_the_plain_expression(name):
    assert identity_found(name, PLAIN[name]) is None


def test_identity_positions_tell_equal_items_apart():
    items = data()
    assert fuzz_oracles.positions(items[2], items, items) == (2, None)
    assert fuzz_oracles.positions(items, items, items) == ("argument", [0, 1, 2, 3, 4])


# -- cost ---------------------------------------------------------------------------


def quadratic_process_list(d):
    distinct = []
    for v in d:
        if not any(v == w for w in distinct):
            distinct.append(v)
    return sorted(distinct)


def distinct_ints(n):
    return list(range(n, 0, -1))


def test_cost_check_reports_a_quadratic_way():
    # 4,000 items: the quadratic way takes about 40 times the allowance under
    # the sanitizers (2,000: 9 to 13 times), 100 times in a plain build. The
    # first timing is a best of 3, as the growth check's are: a single one's
    # plain side, stalled on a loaded two-core run, hid the way twice.
    make = lambda side: distinct_ints(4000)  # noqa: E731
    slow = fuzz_oracles.best_times(quadratic_process_list, PLAIN["process_list"], make, repeats=3)
    with pytest.raises(AssertionError, match="cost"):
        fuzz_oracles.check_cost(quadratic_process_list, PLAIN["process_list"], make, slow, ("process_list",))


def test_cost_check_confirms_before_it_reports():
    # a first timing that looked slow, which the repeated timings refute
    make = lambda side: distinct_ints(2000)  # noqa: E731
    fuzz_oracles.check_cost(PLAIN["process_list"], PLAIN["process_list"], make, (10.0, 0.001), ("process_list",))


# A quadratic way grows 16 times over a 4-fold step where plain's n log n
# grows about 5 times: too close to that step's allowance (2.8) to be
# reported reliably here, so the quadratic case is shown over the full span.
@pytest.mark.parametrize(
    "slower, span",
    [("by a constant factor", 4), ("by a constant factor", fuzz_oracles.SPAN),
     ("quadratically", fuzz_oracles.SPAN)],
)
def test_growth_check_reports_only_what_grows_faster_than_plain(slower, span, monkeypatch):
    # the check used where our code runs instrumented, on inputs `span` times apart
    monkeypatch.setattr(fuzz_oracles, "PER_ITEMS", 0)  # these small inputs count
    plain = PLAIN["process_list"]
    if slower == "quadratically":
        ours = quadratic_process_list
    else:
        ours = lambda d: [plain(d) for _ in range(30)][0]  # noqa: E731
    # best-of-3 first timings, so that load does not hide the growth
    makes = (lambda side: distinct_ints(2400 // span), lambda side: distinct_ints(2400))

    def check():
        seconds = [fuzz_oracles.best_times(ours, plain, make, repeats=3) for make in makes]
        fuzz_oracles.check_growth(ours, plain, makes, seconds, ("process_list",), span)

    if slower != "quadratically":
        check()
        return
    if SANITIZED:
        # Under the sanitizers the quadratic way's excess is about 11.5 against
        # the allowance of 8 on an idle core, too thin a margin on a loaded one
        # (it failed there in three tries); the plain builds judge it.
        pytest.skip("too thin a margin for timings under the sanitizers")
    # A burst of load on the machine can inflate one of plain's short timings
    # in every repeat and so hide the growth once; a real quadratic way is
    # reported in one of three tries.
    for _ in range(3):
        try:
            check()
        except AssertionError as finding:
            assert "cost" in str(finding)
            return
    pytest.fail("a quadratic way was not reported in three tries")


def test_growth_check_allows_a_plain_call_whose_fixed_cost_outweighs_its_items():
    # plain's time barely grows while ours grows with the items: linear, no finding
    small, large = (1e-4, 2e-5), (1.6e-3, 2.2e-5)
    assert not fuzz_oracles.grows_faster(small, large, fuzz_oracles.SPAN)
    assert fuzz_oracles.grows_faster(small, (2.6e-2, 2.2e-5), fuzz_oracles.SPAN)


# -- the large target's quick comparison and recipes -------------------------------


@pytest.mark.parametrize(
    "ours, finding",
    [
        (PLAIN["process_list"], False),
        (lambda d: [-(-v) for v in PLAIN["process_list"](d)], True),  # copies
        (lambda d: sorted(set(reversed(d))), True),  # the last of equals
        (lambda d: PLAIN["process_list"](d)[:-1], True),
    ],
    ids=["plain", "copies", "last of equals", "one short"],
)
def test_quick_comparison_reports_other_values_or_objects(ours, finding):
    items = data() * 50
    make = lambda side: list(items)  # noqa: E731 - both sides hold the same items
    if finding:
        with pytest.raises(AssertionError):
            fuzz_calls.quick_agree(ours, PLAIN["process_list"], make, ("process_list",))
    else:
        fuzz_calls.quick_agree(ours, PLAIN["process_list"], make, ("process_list",))


def test_large_recipes_aim_at_a_multiplicative_table_often():
    # The recipes' share of process_list calls whose keys pile up in one
    # slot of an unseeded table that multiplies by the golden ratio's
    # constant and keeps the top bits: often enough that a short run meets one.
    import random
    import struct

    golden, word = 0x9E3779B97F4A7C15, 2**64
    rng = random.Random(7)
    aimed = 0
    for _ in range(2000):
        recipe = bytes(rng.randrange(256) for _ in range(rng.randrange(65)))
        large = fuzz_calls.read_large_call(recipe, size=lambda total: 512)
        values = large.desc[-1]
        if large.name != "process_list" or large.desc[0] != "large":
            continue
        if all(type(v) is int and -2**63 <= v < 2**63 for v in values):
            keys = {v % word for v in values}
        elif all(type(v) is float for v in values):
            keys = {fuzz_calls.fold([struct.unpack("<Q", struct.pack("<d", v))[0]])[0] for v in values}
        else:
            continue
        slots = [(k * golden % word) >> 55 for k in keys]  # a table of 512 slots
        aimed += len(keys) > 100 and max(map(slots.count, set(slots))) > len(keys) // 5
    assert aimed >= 4, aimed


# -- leaks --------------------------------------------------------------------------

KEPT = []


def keeps_an_item(d):
    KEPT.append(d[0])
    return PLAIN["process_list"](d)


def incref(obj):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    return obj


@pytest.fixture
def kept():
    yield KEPT
    KEPT.clear()


def leak_found(ours, name):
    make = lambda side: data()  # noqa: E731
    try:
        fuzz_oracles.check_leaks(ours, PLAIN[name], make, fuzz_calls.shared_objects(), (name,))
    except AssertionError as exc:
        return exc.args[0][0]
    return None


def test_leak_check_reports_a_kept_reference(kept):
    assert leak_found(keeps_an_item, "process_list") == "leak: refcounts"


def test_leak_check_reports_a_reference_to_a_shared_object():
    # one reference more to the module's captured max, every call
    leaky = lambda d: (incref(max), PLAIN["find_max_min"](d))[1]  # noqa: E731
    assert leak_found(leaky, "find_max_min") == "leak: refcounts"


@pytest.mark.skipif(fuzz_oracles.ALLOCATED is None, reason="no count of allocated memory under this allocator")
def test_leak_check_reports_a_leaked_new_object():
    # a new float that nothing refers to: no refcount of the input moves
    leaky = lambda d: incref(PLAIN["calculate_average"](d))  # noqa: E731
    assert leak_found(leaky, "calculate_average") == "leak: allocated"


@pytest.mark.parametrize("name", ["process_list", "find_max_min", "calculate_average"])
def test_leak_check_passes_the_plain_expression_and_ours(name):
    assert leak_found(PLAIN[name], name) is None
    assert leak_found(hostile.OURS[name], name) is None
