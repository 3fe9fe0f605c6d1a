"""The three sequence functions: results, false arguments, failures and
their traceback entries, captured builtins, agreement with plain Python,
and reference hygiene."""

import builtins
import contextlib
import itertools
import tracemalloc
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.calls import picture, raises_with
from support.functions import BY_NAME, entries, of_module
from support.leaks import assert_no_leak, swallow
from interpreter import failure_of
from support.plain import PLAIN
from vantrel.seqops import calculate_average, find_max_min, process_list

# The truth test `if not data`, and the line of the work.
TRUTH_LINE = {fn.func: fn.line_of("truth") for fn in of_module("seqops")}
WORK_LINE = {fn.func: fn.work_line for fn in of_module("seqops")}
FUNCTIONS = pytest.mark.parametrize("fn", list(TRUTH_LINE), ids=lambda fn: fn.__name__)


def entry(fn, line):
    return [BY_NAME[fn.__name__].entry(line)]


def plain(fn):
    return PLAIN[fn.__name__]


class Boom(Exception):
    pass


def answer(value):
    """Returns `value`, or raises it when it is an exception (a class
    raises a fresh instance, so repeated failures share no traceback)."""
    if isinstance(value, BaseException) or (
        isinstance(value, type) and issubclass(value, BaseException)
    ):
        raise value
    return value


class Sized:
    """Iterable container whose truth comes from its length. Each protocol
    call is logged; `length` may be an exception to raise."""

    def __init__(self, items=(), *, length=None, log=True):
        self.items = list(items)
        self.length = len(self.items) if length is None else length
        self.log = [] if log else None

    def note(self, what, value):
        if self.log is not None:
            self.log.append(what)
        return answer(value)

    def __iter__(self):
        return self.note("iter", iter(self.items))

    def __len__(self):
        return self.note("len", self.length)


class Probe(Sized):
    """Like Sized, with a `__bool__` answering `truth` (or raising it)."""

    def __init__(self, items=(), *, truth=True, **kwargs):
        super().__init__(items, **kwargs)
        self.truth = truth

    def __bool__(self):
        return self.note("bool", self.truth)


class Num:
    """Adds as itself (so `sum([n])` is `n`) and divides to `quotient`,
    which may be an exception to raise."""

    def __init__(self, quotient=None):
        self.quotient = self if quotient is None else quotient

    def __radd__(self, other):
        return self

    def __truediv__(self, other):
        return answer(self.quotient)


class Unhashable:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return answer(self.error)


class Incomparable:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return id(self) >> 4

    def __lt__(self, other):
        return answer(self.error)

    __gt__ = __lt__


def failing_gen(error):
    yield 1
    raise error


# --- results ---------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, data, expected",
    [
        (process_list, [3, 1, 3, 2, 1], [1, 2, 3]),
        (process_list, (3, 1, 2), [1, 2, 3]),
        (process_list, "banana", ["a", "b", "n"]),
        (process_list, {3: "c", 1: "a"}, [1, 3]),
        (process_list, {3, 1, 2}, [1, 2, 3]),
        (process_list, frozenset({2.5, 1}), [1, 2.5]),
        (process_list, [True, 1, 1.0], [True]),
        (process_list, [2, 1.5, 2.0], [1.5, 2]),
        (find_max_min, [3, 1, 2], (3, 1)),
        (find_max_min, "banana", ("n", "a")),
        (find_max_min, {1: "x", 5: "y", 3: "z"}, (5, 1)),
        (find_max_min, [[1], [2]], ([2], [1])),
        (find_max_min, [1, 2.0, True], (2.0, 1)),
        (calculate_average, [1, 2, 3, 4], 2.5),
        (calculate_average, [2, 4], 3.0),
        (calculate_average, [1, 2.5], 1.75),
        (calculate_average, [True, True], 1.0),
        (calculate_average, {1: "a", 3: "b"}, 2.0),
        (calculate_average, (Fraction(1, 2), Fraction(1, 3)), Fraction(5, 12)),
    ],
)
def test_results(fn, data, expected):
    assert picture(fn(data)) == picture(expected)


@pytest.mark.parametrize(
    "data", [[3, 1, 3, 2], (2, 1), {3, 1, 2}, frozenset({2, 1}), {2: "b", 1: "a"}],
    ids=repr,
)
def test_process_list_returns_a_new_list_and_leaves_the_argument(data):
    before = list(data)
    first, second = process_list(data), process_list(data)
    assert first is not data and first is not second
    assert list(data) == before


def test_find_max_min_of_one_item_holds_that_item_twice():
    item = object()
    pair = find_max_min([item])
    assert pair[0] is item and pair[1] is item
    assert find_max_min([3, 1]) is not find_max_min([3, 1])


def test_calculate_average_returns_the_quotient_itself():
    quotient = object()
    assert calculate_average([Num(quotient)]) is quotient


def test_process_list_consumes_a_generator():
    gen = (x for x in (2, 1, 2))
    assert process_list(gen) == [1, 2]
    assert next(gen, "exhausted") == "exhausted"


@pytest.mark.parametrize(
    "fn, items, expected, log",
    [
        (process_list, [3, 1, 3], [1, 3], ["bool", "iter"]),
        (find_max_min, [3, 1, 2], (3, 1), ["bool", "iter", "iter"]),
        (calculate_average, [1, 2, 3, 4], 2.5, ["bool", "iter", "len"]),
    ],
)
def test_argument_itself_goes_to_each_step(fn, items, expected, log):
    """No intermediate container: max and min each iterate the argument,
    the length is the argument's own."""
    probe = Probe(items)
    assert fn(probe) == expected
    assert probe.log == log


# --- false arguments -------------------------------------------------------

EMPTY = {process_list: [], find_max_min: (None, None), calculate_average: 0}
FALSY = [[], None, 0, "", {}, False, (), set(), 0.0]


@pytest.mark.parametrize("data", FALSY, ids=repr)
def test_false_argument_gives_the_empty_result(data):
    first, second = process_list(data), process_list(data)
    assert type(first) is list and first == [] and first is not second
    assert first is not data

    pair = find_max_min(data)
    assert pair == (None, None) and pair is find_max_min([])

    zero = calculate_average(data)
    assert type(zero) is int and zero == 0 and zero is calculate_average([])


@FUNCTIONS
@pytest.mark.parametrize(
    "make, log",
    [
        (lambda: Probe([1, 2], truth=False, length=Boom()), ["bool"]),
        (lambda: Sized([1, 2], length=0), ["len"]),
    ],
    ids=["bool-false", "length-zero"],
)
def test_false_argument_is_not_touched_again(fn, make, log):
    probe = make()
    assert picture(fn(probe)) == picture(EMPTY[fn])
    assert probe.log == log


@FUNCTIONS
@pytest.mark.parametrize(
    "make, exc_type, match",
    [
        (lambda err: Probe([1], truth=err), Boom, None),
        (lambda err: Sized([1], length=err), Boom, None),
        # the interpreter's own message, which differs between versions
        (lambda err: Probe([1], truth=1), TypeError, bool),
        (lambda err: Sized([1], length=-1), ValueError, r"__len__\(\) should return >= 0"),
    ],
    ids=["bool-raises", "len-raises", "bool-not-bool", "len-negative"],
)
def test_truth_test_failure_is_reported_at_the_truth_line(fn, make, exc_type, match):
    err = Boom("truth")
    probe = make(err)
    exc = raises_with(exc_type, fn, probe)
    if match is None:
        assert exc is err
    elif match is bool:
        assert (type(exc), str(exc)) == failure_of(bool, make(err))
    else:
        assert exc.args == (match.replace("\\", ""),)
    assert entries(exc) == entry(fn, TRUTH_LINE[fn])
    assert "iter" not in probe.log


# --- failures of the work line ---------------------------------------------

# The argument's maker (given the error a hostile item raises) and the
# exception: the item's own error itself, or the interpreter's error, with
# the message that the plain expression (support/plain.py) gives on the
# running interpreter.
WORK_FAILURES = [
    (process_list, lambda err: 5, TypeError),
    (process_list, lambda err: True, TypeError),
    (process_list, lambda err: [[1], [2]], TypeError),
    (process_list, lambda err: [1, "a"], TypeError),
    (process_list, lambda err: failing_gen(err), Boom),
    (process_list, lambda err: [Unhashable(err)], Boom),
    (process_list, lambda err: [Incomparable(err), Incomparable(err)], Boom),
    (find_max_min, lambda err: 5, TypeError),
    (find_max_min, lambda err: True, TypeError),
    (find_max_min, lambda err: [1, "a"], TypeError),
    (find_max_min, lambda err: (x for x in (1, 2)), ValueError),
    (find_max_min, lambda err: Probe([]), ValueError),
    (find_max_min, lambda err: failing_gen(err), Boom),
    (find_max_min, lambda err: [Incomparable(err), Incomparable(err)], Boom),
    (calculate_average, lambda err: "abc", TypeError),
    (calculate_average, lambda err: 5, TypeError),
    (calculate_average, lambda err: True, TypeError),
    (calculate_average, lambda err: (x for x in (1, 2)), TypeError),
    (calculate_average, lambda err: Probe([]), ZeroDivisionError),
    (calculate_average, lambda err: Probe([1, 2], length=err), Boom),
    (calculate_average, lambda err: [Num(err)], Boom),
    (calculate_average, lambda err: [10**400, 10**400], OverflowError),
    (calculate_average, lambda err: failing_gen(err), Boom),
]


@pytest.mark.parametrize(
    "fn, make, exc_type",
    WORK_FAILURES,
    ids=[f"{row[0].__name__}-{i}" for i, row in enumerate(WORK_FAILURES)],
)
def test_work_line_failure(fn, make, exc_type):
    err = Boom("work")
    exc = raises_with(exc_type, fn, make(err))
    if exc_type is Boom:
        assert exc is err
    else:
        assert (type(exc), str(exc)) == failure_of(plain(fn), make(err))
    assert entries(exc) == entry(fn, WORK_LINE[fn])


def test_find_max_min_stops_after_max_fails():
    probe = Probe([1, "a"])
    raises_with(TypeError, find_max_min, probe)
    assert probe.log == ["bool", "iter"]


def test_find_max_min_hands_an_exhausted_generator_to_min():
    gen = (x for x in (1, 2))
    raises_with(ValueError, find_max_min, gen)
    assert next(gen, "exhausted") == "exhausted"


# --- builtins captured at import ---------------------------------------------


@contextlib.contextmanager
def rebound(name, replacement):
    original = getattr(builtins, name)
    setattr(builtins, name, replacement)
    try:
        yield
    finally:
        setattr(builtins, name, original)


@pytest.mark.parametrize("name", ["max", "min", "sum", "len", "set", "sorted"])
def test_rebinding_builtins_after_import_changes_nothing(name):
    calls = []

    def impostor(*args, **kwargs):
        calls.append(args)
        return "impostor"

    with rebound(name, impostor):
        got = (
            process_list([3, 1, 3, 2]),
            find_max_min([3, 1, 2]),
            calculate_average([1, 2, 3, 4]),
        )
    assert got == ([1, 2, 3], (3, 1), 2.5)
    assert calls == []


# --- agreement with plain Python -------------------------------------------


def outcome(fn, data):
    try:
        result = fn(data)
    except Exception as exc:
        return "raises", type(exc), str(exc)
    return "returns", picture(result)


ordered = st.floats(allow_nan=False)
ORDERABLE_ITEMS = st.one_of(
    st.lists(st.integers()),
    st.lists(ordered),
    st.lists(st.one_of(st.integers(), ordered, st.booleans())),
    st.lists(st.text(max_size=3)),
    st.lists(st.one_of(st.integers(), st.text(max_size=2))),
)
NUMERIC_ITEMS = st.one_of(
    st.lists(st.integers()),
    st.lists(st.floats()),
    st.lists(st.one_of(st.integers(), st.floats(), st.booleans(), st.fractions())),
    st.lists(st.one_of(st.integers(), st.text(max_size=2))),
)
# Iterators are always true and are used up by the first pass.
SHAPES = st.sampled_from([list, tuple, iter])


@settings(deadline=None)
@given(items=ORDERABLE_ITEMS, make=SHAPES)
@pytest.mark.parametrize("fn", [process_list, find_max_min], ids=["process_list", "find_max_min"])
def test_ordering_functions_agree_with_plain_python(fn, items, make):
    assert outcome(fn, make(items)) == outcome(plain(fn), make(items))


@settings(deadline=None)
@given(items=NUMERIC_ITEMS, make=SHAPES)
def test_calculate_average_agrees_with_plain_python(items, make):
    assert outcome(calculate_average, make(items)) == outcome(
        plain(calculate_average), make(items)
    )


@settings(deadline=None)
@given(text=st.text())
@FUNCTIONS
def test_text_argument_agrees_with_plain_python(fn, text):
    assert outcome(fn, text) == outcome(plain(fn), text)


# --- reference hygiene -----------------------------------------------------

PAIR = find_max_min([])


def leak_rows():
    big = [10**20, 10**21, 10**20 + 1]
    word = str(10**20)
    nums = [3, 1, 3, 2]
    empty = []
    falsy = Probe([1], truth=False, log=False)
    bool_raises = Probe([1], truth=ValueError, log=False)
    plain = object()
    nested = [[1], [2]]
    mixed = [big[0], word]
    unhashable = [Unhashable(Boom)]
    num = Num()
    truthy_empty = Probe([], log=False)
    len_raises = Probe([num], length=Boom, log=False)
    div_raises = Num(Boom)
    return [
        ("process_list-ok", process_list, lambda: big, None, [big, *big]),
        ("process_list-generator", process_list, lambda: (x for x in big), None, big),
        ("process_list-empty", process_list, lambda: empty, None, [empty]),
        ("process_list-false", process_list, lambda: falsy, None, [falsy]),
        ("process_list-bool-raises", process_list, lambda: bool_raises, ValueError, [bool_raises]),
        ("process_list-true", process_list, lambda: True, TypeError, []),
        ("process_list-not-iterable", process_list, lambda: plain, TypeError, [plain]),
        ("process_list-unhashable", process_list, lambda: nested, TypeError, [nested, *nested]),
        ("process_list-hash-raises", process_list, lambda: unhashable, Boom, unhashable),
        ("process_list-unorderable", process_list, lambda: mixed, TypeError, [mixed, *mixed]),
        ("find_max_min-ok", find_max_min, lambda: big, None, [big, *big]),
        ("find_max_min-one", find_max_min, lambda: [plain], None, [plain]),
        ("find_max_min-empty", find_max_min, lambda: empty, None, [empty, PAIR]),
        ("find_max_min-none", find_max_min, lambda: None, None, [PAIR]),
        ("find_max_min-false", find_max_min, lambda: falsy, None, [falsy, PAIR]),
        ("find_max_min-bool-raises", find_max_min, lambda: bool_raises, ValueError, [bool_raises]),
        ("find_max_min-not-iterable", find_max_min, lambda: plain, TypeError, [plain]),
        ("find_max_min-max-fails", find_max_min, lambda: mixed, TypeError, [mixed, *mixed]),
        ("find_max_min-min-fails", find_max_min, lambda: (x for x in big), ValueError, big),
        ("find_max_min-nothing", find_max_min, lambda: truthy_empty, ValueError, [truthy_empty]),
        ("calculate_average-ok", calculate_average, lambda: nums, None, [nums]),
        ("calculate_average-quotient", calculate_average, lambda: [num], None, [num]),
        ("calculate_average-empty", calculate_average, lambda: empty, None, [empty]),
        ("calculate_average-false", calculate_average, lambda: falsy, None, [falsy]),
        ("calculate_average-bool-raises", calculate_average, lambda: bool_raises, ValueError, [bool_raises]),
        ("calculate_average-sum-fails", calculate_average, lambda: mixed, TypeError, [mixed, *mixed]),
        ("calculate_average-no-len", calculate_average, lambda: (x for x in [num]), TypeError, [num]),
        ("calculate_average-len-raises", calculate_average, lambda: len_raises, Boom, [len_raises, num]),
        ("calculate_average-zero-length", calculate_average, lambda: truthy_empty, ZeroDivisionError, [truthy_empty]),
        ("calculate_average-division-raises", calculate_average, lambda: [div_raises], Boom, [div_raises]),
    ]


@pytest.mark.parametrize(
    "fn, make, exc_type, watch", [pytest.param(*row[1:], id=row[0]) for row in leak_rows()]
)
def test_no_leak(fn, make, exc_type, watch):
    if exc_type is None:
        call = lambda: fn(make())  # noqa: E731
    else:
        call = lambda: swallow(exc_type, fn, make())()  # noqa: E731
    assert_no_leak(call, watch=watch)


def peak_over_current(fn, data, rounds=1000):
    """Bytes traced above the steady level while calling fn(data) `rounds`
    times; 0 means the calls allocated nothing, not even briefly."""
    repeat = itertools.repeat(None, rounds)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        for _ in repeat:
            fn(data)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - current


def test_allocation_probe_sees_a_single_object():
    assert peak_over_current(object.__new__, object) > 0
    assert peak_over_current(bool, None) == 0


@pytest.mark.parametrize("fn", [find_max_min, calculate_average], ids=["find_max_min", "calculate_average"])
@pytest.mark.parametrize("data", [None, False, [], 0, ""], ids=repr)
def test_false_argument_allocates_nothing(fn, data):
    assert peak_over_current(fn, data) == 0
