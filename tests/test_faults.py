"""Allocation failures, one at a time: for every call path of the six
functions, for attribute reads that make a value and for module execution,
allocation k fails for k = 0, 1, 2, ... until a run completes without
reaching it. Each outcome must be the path's own result or exception, or a
MemoryError carrying only entries the path can add; never a crash, never a
SystemError, never a leak; and the function works again afterwards.

The number of allocation points injected is written to the terminal at the
end of this module's run ("allocation points injected: N").
"""

import collections
import gc
import itertools
import json
import operator
import sys
import types
from functools import partial
from typing import Callable, NamedTuple

import pytest

import vantrel.seqops
import vantrel.textops
from interpreter import LIST_ITERATORS_KEPT
from support.calls import runtime_name, show_on_terminal
from support.children import CHILD_TIMEOUT, TESTS_DIR, module_child, run_child
from support.functions import BY_NAME, FUNCTIONS, GENEXPR, entries, init_entry, of_module
from support.leaks import blocks_kept_by
from support.shapes import EqualKey
from support.faults import exception_chain, fault_still_pending

_testcapi = pytest.importorskip("_testcapi")

TEXT, SEQ = vantrel.textops, vantrel.seqops

# Allocation points injected, by area; summed up at the end of the module.
POINTS = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report_points(request):
    yield
    total = sum(POINTS.values())
    parts = ", ".join(f"{area} {n}" for area, n in sorted(POINTS.items()))
    line = f"allocation points injected: {total} ({parts})"
    lost = sum(INTERPRETER_SYSTEM_ERRORS.values())
    if lost:
        line += f"; the interpreter's own lost-exception SystemError {lost} times ({', '.join(sorted(INTERPRETER_SYSTEM_ERRORS))})"
    show_on_terminal(request, line)


# -- the injector ------------------------------------------------------------------


def sweep(make, judge, *, limit=5000):
    """For k = 0, 1, ...: fails allocation k of `make()()` and hands the
    outcome (result or None, exception or None) to `judge`. Stops at the
    first k that the call never reached and returns that k: the number of
    allocation points of the call. `make` prepares the arguments outside
    the injected window."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        for k in range(limit):
            go = make()
            result = caught = None
            # The window inline, not through support.faults.with_allocation_failing:
            # with that frame in it too, some runs make the interpreter lose the
            # exception ("error return without exception set").
            _testcapi.set_nomemory(k, k + 1)
            try:
                result = go()
            except BaseException as exc:  # noqa: BLE001 - judged below
                caught = exc
            pending = fault_still_pending(k)
            _testcapi.remove_mem_hooks()
            if pending:
                # Nothing failed: this must be the plain outcome.
                judge(result, caught, plain=True)
                return k
            judge(result, caught, plain=False)
            result = caught = go = None
    finally:
        _testcapi.remove_mem_hooks()
        if enabled:
            gc.enable()
    raise AssertionError(f"no run completed within {limit} allocations")


OUR_FUNCTIONS = [fn.func for fn in FUNCTIONS]
# SystemErrors that the interpreter itself raises under allocation failure,
# for a Python-level callee of its own; seen and counted, not ours.
INTERPRETER_SYSTEM_ERRORS = collections.Counter()


def system_error_is_ours(text):
    """Ours: it names our function type or one of our functions, or says a
    result went missing. The interpreter's own: the eval loop's "error
    return without exception set", or a missing result of a Python-level
    callee."""
    if "vantrel" in text or "NULL result without error" in text:
        return True
    if any(f"{id(f):#x}" in text or f"<function {f.__name__} " in text for f in OUR_FUNCTIONS):
        return True
    return not (
        text == "error return without exception set"
        or text.endswith("returned NULL without setting an exception")
    )


def check_no_system_error_of_ours(exc):
    for error in exception_chain(exc):
        if not isinstance(error, SystemError):
            continue
        assert not system_error_is_ours(str(error)), error
        INTERPRETER_SYSTEM_ERRORS[str(error).split(" at ")[0]] += 1


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


# -- the call paths ------------------------------------------------------------------


CW = BY_NAME["capitalize_words"]


def legal_entry_lists(fn):
    return (*fn.body_entries, [fn.entry()])


class Case(NamedTuple):
    fn: object  # the function's row of the table
    make: Callable  # () -> the zero-argument call, its arguments made fresh
    # Further outcomes the path allows under injection: (type name, message, entries).
    also: tuple = ()


# The hostile parts below are native callables (partials of builtins,
# bound methods of builtin objects), so that no Python frame runs inside the
# injected window: CPython 3.12.1 itself loses exceptions, and can crash,
# when an allocation fails while a Python frame unwinds.


def raising(key):
    """Raises KeyError(key) when called without arguments (TypeError with)."""
    return partial(dict.__getitem__, {}, key)


def returning(value):
    """Returns `value` when called without arguments."""
    return itertools.repeat(value).__next__


def stop():
    return iter(()).__next__


class RaisingKey(str):
    """A keyword name whose equality raises KeyError of the other side."""

    __hash__ = str.__hash__
    __eq__ = staticmethod(partial(dict.__getitem__, {}))


class BadBool:
    __bool__ = staticmethod(raising("bool"))


class Truthy:
    """True, iterates nothing and has length 0."""

    __bool__ = staticmethod(returning(True))
    __iter__ = staticmethod(partial(iter, ()))
    __len__ = staticmethod(returning(0))


class ClassGetitemNone:
    __class_getitem__ = None


class ClassGetitemNative:
    __class_getitem__ = staticmethod(repr)


class GuardedMeta(type):
    __getattribute__ = staticmethod(raising("guard"))


class Guarded(metaclass=GuardedMeta):
    pass


class Growing(list):
    """Not an exact list: walked with an iterator."""


# Do-nothing subclasses: an argument of one of these takes the generic body,
# whose allocations an exact str, list or tuple may no longer reach.
class Text(str):
    pass


class Items(list):
    pass


class Row(tuple):
    pass


def splits_to(split):
    return types.SimpleNamespace(split=split)


def word(capitalize):
    return types.SimpleNamespace(capitalize=capitalize)


def growing_words():
    words = ["x"]
    # The first capitalize call extends the list being walked (and gives the
    # list itself, which the join refuses).
    words.insert(0, word(partial(operator.iadd, words, ["cd"])))
    return words


def fresh_text():
    return "".join(["hello", " ", "wORLD", "  x"])


def fresh_data():
    return [5, 3, 1, 3, 2]


def direct(fn, args, kwargs):
    return partial(fn.func, *args, **kwargs)


def classic(fn, args, kwargs):
    f = fn.func
    return partial(type(f).__call__, f, *args, **kwargs)


def bound(fn, args, kwargs):
    # __get__ makes the bound method inside the window
    f, (a,) = fn.func, args
    return lambda: f.__get__(a)()


def binding_cases(fn, fresh):
    p = fn.param
    shapes = {
        "positional": lambda a: (direct, (a,), {}),
        "no argument": lambda a: (direct, (), {}),
        "two": lambda a: (direct, (a, a), {}),
        "three and the keyword": lambda a: (direct, (a, a, a), {p: a}),
        "keyword": lambda a: (direct, (), {p: a}),
        "run-time keyword": lambda a: (direct, (), {runtime_name(p): a}),
        "unknown keyword": lambda a: (direct, (), {"txt": a}),
        "positional and the keyword": lambda a: (direct, (a,), {p: a}),
        "unknown keyword first": lambda a: (direct, (), {"zz": a, p: a}),
        "subclass key saying equal": lambda a: (direct, (), {EqualKey("q"): a}),
        "raising key": lambda a: (direct, (a,), {RaisingKey("q"): a}),
        "classic positional": lambda a: (classic, (a,), {}),
        "classic keyword": lambda a: (classic, (), {p: a}),
        "classic two and a keyword": lambda a: (classic, (a, a), {"zz": a}),
        "classic non-str key": lambda a: (classic, (), {1: a}),
        "bound to an instance": lambda a: (bound, (a,), {}),
    }
    cases = []
    for shape, build in shapes.items():
        def make(build=build):
            caller, args, kwargs = build(fresh())
            return caller(fn, args, kwargs)
        cases.append((f"{fn.name}: {shape}", Case(fn, make)))
    return cases


BODY_ARGUMENTS = {
    "reverse_string": [
        ("str", fresh_text),
        ("list", fresh_data),
        ("tuple", lambda: tuple(fresh_data())),
        ("bytes", lambda: fresh_text().encode()),
        ("range", lambda: range(3, 40)),
        ("dict without the key", dict),
        ("deque", lambda: collections.deque([1, 2])),
        ("int", lambda: 10**30),
        ("None", lambda: None),
        ("list class", lambda: list),
        ("class getitem None", lambda: ClassGetitemNone),
        ("class getitem native", lambda: ClassGetitemNative),
        ("metaclass guard raises", lambda: Guarded),
        ("int class", lambda: int),
    ],
    "capitalize_words": [
        ("str", fresh_text),
        ("non-ascii str", lambda: "ärger\u00a0über \u3000ünd"),
        ("str subclass", lambda: Text(fresh_text())),
        ("non-ascii str subclass", lambda: Text("ärger\u00a0über \u3000ünd")),
        ("empty", lambda: "".join([])),
        ("bytes", lambda: b"ab cd"),
        ("None", lambda: None),
        ("split raises", lambda: splits_to(raising("split"))),
        ("split raises StopIteration", lambda: splits_to(stop())),
        ("split gives int", lambda: splits_to(returning(5))),
        ("split gives tuple", lambda: splits_to(returning(("ab", "cd")))),
        ("split gives iterator", lambda: splits_to(returning(iter(["ab", "cd"])))),
        ("split gives list subclass", lambda: splits_to(returning(Growing(["ab", "cd"])))),
        ("iterator raises", lambda: splits_to(returning(map(operator.itemgetter(0), ["ab", ""])))),
        ("word without capitalize", lambda: splits_to(returning([5]))),
        ("capitalize raises", lambda: splits_to(returning([word(raising("cap")), "x"]))),
        ("capitalize raises StopIteration", lambda: splits_to(returning(["ab", word(stop())]))),
        ("capitalize gives int", lambda: splits_to(returning([word(returning(5))]))),
        ("walked list grows", lambda: splits_to(returning(growing_words()))),
    ],
    "remove_spaces": [
        ("str", fresh_text),
        ("bytes", lambda: b"a b"),
        ("None", lambda: None),
        ("replace is int", lambda: types.SimpleNamespace(replace=5)),
        ("replace raises", lambda: types.SimpleNamespace(replace=raising("r"))),
        ("replace gives a slice", lambda: types.SimpleNamespace(replace=slice)),
        ("str subclass", lambda: type("S", (str,), {})(" a b ")),
    ],
    "process_list": [
        ("list", fresh_data),
        ("list subclass", lambda: Items(fresh_data())),
        ("tuple subclass", lambda: Row(fresh_data())),
        ("empty", list),
        ("empty list subclass", Items),
        ("None", lambda: None),
        ("str", lambda: "".join(["ban", "ana"])),
        ("dict", lambda: {3: 0, 1: 0, 2: 0}),
        ("frozenset", lambda: frozenset([3, 1, 2])),
        ("iterator", lambda: iter([2, 1, 2])),
        ("unhashable", lambda: [[1], [2]]),
        ("unorderable", lambda: [1, "a"]),
        ("int", lambda: 5),
        ("bool raises", BadBool),
        ("many", lambda: list(range(300, 0, -1)) * 2),
        ("many, list subclass", lambda: Items(list(range(300, 0, -1)) * 2)),
    ],
    "find_max_min": [
        ("list", fresh_data),
        ("list subclass", lambda: Items(fresh_data())),
        ("one item", lambda: [10**20]),
        ("one item, list subclass", lambda: Items([10**20])),
        ("empty", list),
        ("str", lambda: "".join(["ban", "ana"])),
        ("dict", lambda: {3: 0, 1: 0}),
        ("iterator", lambda: iter([1, 2])),
        ("unorderable", lambda: [1, "a"]),
        ("int", lambda: 5),
        ("iterates nothing", Truthy),
        ("bool raises", BadBool),
    ],
    "calculate_average": [
        ("list", fresh_data),
        ("list subclass", lambda: Items(fresh_data())),
        ("floats", lambda: [1, 2.5]),
        ("floats, list subclass", lambda: Items([1, 2.5])),
        ("big ints", lambda: [10**30, 3]),
        ("empty", list),
        ("dict", lambda: {1: 0, 3: 0}),
        ("str", lambda: "".join(["a", "b"])),
        ("int", lambda: 5),
        ("iterator", lambda: iter([1, 2])),
        ("iterates nothing, length 0", Truthy),
        ("bool raises", BadBool),
    ],
}


def body_cases():
    cases = []
    for name, arguments in BODY_ARGUMENTS.items():
        fn = BY_NAME[name]
        for label, factory in arguments:
            also = ()
            if name == "reverse_string" and isinstance(factory(), type):
                # A failed fetch of __class_getitem__ is discarded: the
                # class is then simply not subscriptable.
                metaclass = type(factory()).__name__
                also = (("TypeError", f"'{metaclass}' object is not subscriptable", [fn.step_entry("work")]),)

            def make(fn=fn, factory=factory):
                return direct(fn, (factory(),), {})

            cases.append((f"{name}: {label}", Case(fn, make, also)))
    return cases


BINDING_CASES = [
    case
    for name, fresh in [
        ("reverse_string", fresh_text),
        ("capitalize_words", fresh_text),
        ("remove_spaces", fresh_text),
        ("process_list", fresh_data),
        ("find_max_min", fresh_data),
        ("calculate_average", fresh_data),
    ]
    for case in binding_cases(BY_NAME[name], fresh)
]
CALL_CASES = dict(BINDING_CASES + body_cases())


# Calls whose arguments take the generic way of each body, for the checks
# that need an allocation inside it.
GENERIC_CASES = dict(
    case
    for name, fresh in [
        ("reverse_string", lambda: Text(fresh_text())),
        ("capitalize_words", lambda: Text(fresh_text())),
        ("remove_spaces", lambda: Text(fresh_text())),
        ("process_list", lambda: Items(fresh_data())),
        ("find_max_min", lambda: Items(fresh_data())),
        ("calculate_average", lambda: Items(fresh_data())),
    ]
    for case in binding_cases(BY_NAME[name], fresh)
)


def ending(cases, *suffixes):
    """The cases whose id ends with one of `suffixes`; each suffix must select
    at least one, so that a renamed case cannot drop out unseen."""
    for suffix in suffixes:
        assert any(i.endswith(suffix) for i in cases), f"no case ends with {suffix!r}"
    return {i: c for i, c in cases.items() if i.endswith(suffixes)}


def cases_ending(*suffixes):
    selected = ending(CALL_CASES, *suffixes)
    return pytest.mark.parametrize("case", list(selected.values()), ids=list(selected))


def plain_outcome(case):
    """What the call gives with no injection: ("result", value) or
    ("raised", type, entries)."""
    try:
        value = case.make()()
    except BaseException as exc:  # noqa: BLE001
        return ("raised", type(exc), entries(exc), str(exc))
    return ("result", value)


def same_result(a, b):
    return type(a) is type(b) and (a == b or (a != a and b != b))


class Judge:
    """Checks each outcome of a sweep against the plain outcome."""

    def __init__(self, case, plain, *, keep=True):
        self.case = case
        self.plain = plain
        self.keep = keep
        self.memory_errors = []

    def __call__(self, result, caught, *, plain):
        fn = self.case.fn
        if caught is None:
            assert self.plain[0] == "result", f"gave {result!r}, expected {self.plain}"
            assert same_result(result, self.plain[1]), (result, self.plain[1])
            return
        check_no_system_error_of_ours(caught)
        found = entries(caught)
        if self.plain[0] == "raised" and type(caught) is self.plain[1]:
            assert found == self.plain[2], (caught, found)
            assert str(caught) == self.plain[3]
            return
        if (type(caught).__name__, str(caught), found) in self.case.also:
            return
        assert not plain, f"unexpected {caught!r} with nothing injected"
        if type(caught) is SystemError:
            # the interpreter lost a callee's exception (checked above)
            return
        assert type(caught) is MemoryError, repr(caught)
        assert any(is_subsequence(found, legal) for legal in legal_entry_lists(fn)), found
        if self.keep:
            self.memory_errors.append(found)


@pytest.mark.parametrize("case", list(CALL_CASES.values()), ids=list(CALL_CASES))
def test_every_allocation_of_a_call_path(case):
    plain = plain_outcome(case)
    judge = Judge(case, plain)
    points = sweep(case.make, judge)
    POINTS["calls"] += points
    # Once the injector is gone the function works as before.
    assert plain_outcome(case)[:3] == plain[:3]


def holding_list_iterators(make):
    """`make`, with the free list of list iterators (from 3.14) emptied just
    before each call and its iterators held until the call returns, so that
    the iterator a step takes from a list is allocated and can fail."""
    nothing = []

    def drained():
        call = make()
        held = [iter(nothing) for _ in range(LIST_ITERATORS_KEPT + 1)]

        def go():
            try:
                return call()
            finally:
                held.clear()

        return go

    return drained


# The fast ways of find_max_min and calculate_average allocate only their
# result, which a free list serves: their body steps are swept through the
# generic way (and the fast ways by the fast-path sweeps).
BODY_STEP_CASES = {
    i: case
    for i, case in ending(
        CALL_CASES,
        ": str",
        ": non-ascii str",
        ": list",
        ": str subclass",
        ": list subclass",
        ": keyword",
        ": classic keyword",
    ).items()
    if case.fn.name not in ("find_max_min", "calculate_average")
} | {
    f"{i} (subclass)": Case(case.fn, holding_list_iterators(case.make), case.also)
    for i, case in ending(GENERIC_CASES, ": positional", ": keyword", ": classic keyword").items()
}
assert {case.fn.name for case in BODY_STEP_CASES.values()} == set(BY_NAME)


@pytest.mark.parametrize("case", list(BODY_STEP_CASES.values()), ids=list(BODY_STEP_CASES))
def test_a_failing_body_step_carries_its_entry(case):
    # Among the failures of a success path, at least one arises in the
    # body itself and carries the step's full entry list.
    judge = Judge(case, plain_outcome(case))
    sweep(case.make, judge)
    fn = case.fn
    assert judge.memory_errors, "no allocation failed"
    assert any(found in fn.body_entries for found in judge.memory_errors), judge.memory_errors


def test_the_walk_reports_a_failed_append_under_both_names():
    # A result list that cannot grow: MemoryError with the "genexpr" entry
    # inside the function's own. An exact str may take a way without the
    # walk; a subclass takes the walk.
    case = Case(CW, lambda: direct(CW, (Text("ab cd ef"),), {}))
    judge = Judge(case, plain_outcome(case))
    sweep(case.make, judge)
    assert [CW.step_entry("work"), GENEXPR] in judge.memory_errors


LEAK_ROUNDS = 8


@cases_ending(
    ": str",
    ": list",
    ": str subclass",
    ": list subclass",
    ": keyword",
    ": run-time keyword",
    ": unknown keyword",
    ": classic keyword",
    ": classic non-str key",
    ": raising key",
    ": bound to an instance",
    ": None",
    ": int",
    ": iterator",
    ": bool raises",
    ": split gives int",
    ": capitalize raises StopIteration",
    ": capitalize gives int",
    ": unorderable",
    ": replace is int",
    ": class getitem native",
)
def test_failed_allocations_leak_nothing(case):
    assert_sweeps_leak_nothing(case, Judge(case, plain_outcome(case), keep=False))


def assert_sweeps_leak_nothing(case, judge):
    """Sweeps the case LEAK_ROUNDS times after a warm-up sweep and requires
    no growth of allocated blocks."""
    sweep(case.make, judge)  # warm-up: records, free lists, caches
    # Its garbage, made with the collector off, must not be freed in the count:
    # a leak of a block per failed allocation is only `points` blocks.
    gc.collect()
    points = 0

    def sweeps():
        nonlocal points
        for _ in range(LEAK_ROUNDS):
            points += sweep(case.make, judge)

    grown = blocks_kept_by(sweeps)
    # A leak of one block per failed allocation would show as `points`.
    assert grown < max(8, points // 4), f"{grown} blocks more after {points} failed allocations"


def sweep_all_shapes(fn, arg):
    for caller, args, kwargs in [
        (direct, (arg,), {}),
        (direct, (), {fn.param: arg}),
        (classic, (), {fn.param: arg}),
        (bound, (arg,), {}),
    ]:
        case = Case(fn, partial(caller, fn, args, kwargs))
        sweep(case.make, Judge(case, plain_outcome(case), keep=False))


def test_a_watched_argument_keeps_its_count():
    # Exact arguments and do-nothing subclasses: the generic body is swept
    # whatever way an exact argument takes.
    watched = [fresh_data(), fresh_text(), Items(fresh_data()), Text(fresh_text())]
    counts = [sys.getrefcount(arg) for arg in watched]
    for name, arg in itertools.product(BY_NAME, watched):
        sweep_all_shapes(BY_NAME[name], arg)
    del arg  # the loop's own reference
    gc.collect()
    assert [sys.getrefcount(arg) for arg in watched] == counts


# -- attributes that are made on first read ---------------------------------------


ATTRIBUTE_READS = [
    ("repr", repr),
    ("__reduce__", lambda f: f.__reduce__()),
    ("__reduce__ with arguments", lambda f: f.__reduce__(1, 2)),
    ("__qualname__", lambda f: f.__qualname__),
    ("__code__", lambda f: f.__code__),
    ("__module__", lambda f: f.__module__),
    ("instance attribute", lambda f: getattr(f, "no_such_attribute", None)),
]


@pytest.mark.parametrize("name", list(BY_NAME))
@pytest.mark.parametrize("label, read", ATTRIBUTE_READS, ids=[r[0] for r in ATTRIBUTE_READS])
def test_attribute_reads(name, label, read):
    f = BY_NAME[name].func
    plain = read(f)

    def judge(result, caught, *, plain_run):
        if caught is None:
            assert type(result) is type(plain) and (result == plain or label == "repr" and result == repr(f))
        else:
            assert type(caught) is MemoryError, repr(caught)

    points = sweep(lambda: lambda: read(f), lambda r, c, plain: judge(r, c, plain_run=plain))
    POINTS["attributes"] += points
    assert read(f) == plain


def test_annotations_made_again_after_deletion():
    f = TEXT.reverse_string
    counts = []
    for _ in range(3):
        del f.__annotations__

        def judge(result, caught, *, plain):
            if caught is None:
                assert result == {} and type(result) is dict
            else:
                assert type(caught) is MemoryError

        counts.append(sweep(lambda: lambda: f.__annotations__, judge))
        assert f.__annotations__ is f.__annotations__
    POINTS["attributes"] += counts[0]


@pytest.mark.parametrize("attribute, value", [("__defaults__", (1,)), ("__kwdefaults__", {"k": 1})])
def test_defaults_assignment_keeps_the_old_value_on_failure(attribute, value):
    import warnings

    f = SEQ.calculate_average
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        setattr(f, attribute, None)

        def assign():
            fresh = type(value)(value)
            return lambda: setattr(f, attribute, fresh)

        def judge(result, caught, *, plain):
            held = getattr(f, attribute)
            if caught is None:
                assert held == value
                setattr(f, attribute, None)
            else:
                assert type(caught) is MemoryError, repr(caught)
                assert held is None, held

        POINTS["attributes"] += sweep(assign, judge)
        setattr(f, attribute, None)


FIRST_READS = """
import _testcapi, gc, json, sys
sys.path.insert(0, {tests!r})
import test_faults
from support.functions import FUNCTIONS

report = {{}}
for fn in FUNCTIONS:
    f = fn.func
    for attribute in ("__name__", "__doc__", "__dict__", "__annotations__", "_is_coroutine"):
        outcomes = []

        def judge(result, caught, plain):
            outcomes.append(type(caught).__name__ if caught is not None else "value")

        points = test_faults.sweep(lambda: lambda: getattr(f, attribute), judge)
        held = getattr(f, attribute) is getattr(f, attribute)
        report[fn.name + "." + attribute] = [points, sorted(set(outcomes)), held, repr(getattr(f, attribute))[:40]]
print(json.dumps(report))
"""


def test_first_reads_in_a_fresh_process():
    out = json.loads(run_child(FIRST_READS.format(tests=TESTS_DIR)).stdout)
    expected_values = {
        "__name__": lambda name: repr(name),
        "__doc__": None,
        "__dict__": lambda name: "{}",
        "__annotations__": lambda name: "{}",
        "_is_coroutine": lambda name: "False",
    }
    assert len(out) == 30
    for key, (points, outcomes, held, shown) in out.items():
        name, attribute = key.split(".")
        POINTS["attributes"] += points
        # the last run completed; every earlier one failed with MemoryError
        assert outcomes == (["MemoryError", "value"] if points else ["value"]), key
        assert held, key
        if expected_values[attribute] is not None:
            assert shown == expected_values[attribute](name), key
        if attribute in ("__name__", "__doc__"):
            assert points >= 1, key  # the value is made under the injector


# -- traceback records in a fresh process -------------------------------------------

# Each k runs in a child forked from a process whose traceback record caches
# are still absent, so the code record, the cache table and the frame are
# all made under the injector.
FORKED = """
import json, sys
from functools import partial
sys.path.insert(0, {tests!r})
import test_faults as tf
from support.faults import failure_record, forked_sweep, with_allocation_failing
from support.functions import SOURCES, entries
from vantrel import textops, seqops

def our_codes(exc):
    tb, codes = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in SOURCES:
            codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes

def identical(a, b):
    return bool(a) and len(a) == len(b) and all(x is y for x, y in zip(a, b))

def kept(a, b):
    # for each record `a` shows: the next failure, `b`, shows the very same
    return [any(x is y for y in b) for x in a]

def outcome(call):
    try:
        call()
    except BaseException as exc:
        return exc
    return None

def run_one(call, k):
    _, caught, pending = with_allocation_failing(k, call)
    second = outcome(call)
    third = outcome(call)
    return {{
        **failure_record(caught, pending),
        # a record kept by the cache is the one the next failure shows
        "kept": kept(our_codes(caught), our_codes(second)) if caught is not None else [],
        "second": [type(second).__name__, entries(second)],
        "later kept": identical(our_codes(second), our_codes(third)),
    }}

results = {{}}
for label, source in {calls}:
    if label == "warm":
        # a failure of each library in this process: both tables exist
        for call in eval(source):
            outcome(call)
        continue
    call = eval(source)
    results[label] = forked_sweep(partial(run_one, call), 2000, {alarm})
print(json.dumps(results))
"""

# One failing call per reachable (line, entry name) pair of each library:
# binding fails at the def line, each step of the body at its own.
FIRST_FAILURES = {
    "reverse_string binding": "partial(textops.reverse_string)",
    "reverse_string work": "partial(textops.reverse_string, 42)",
    "capitalize_words binding": "partial(textops.capitalize_words)",
    "capitalize_words work": "partial(textops.capitalize_words, None)",
    "genexpr in the work": "partial(textops.capitalize_words, tf.splits_to(tf.returning(5)))",
    "remove_spaces binding": "partial(textops.remove_spaces)",
    "remove_spaces work": "partial(textops.remove_spaces, None)",
    "process_list binding": "partial(seqops.process_list)",
    "process_list truth": "partial(seqops.process_list, tf.BadBool())",
    "process_list work": "partial(seqops.process_list, 5)",
    "find_max_min binding": "partial(seqops.find_max_min)",
    "find_max_min truth": "partial(seqops.find_max_min, tf.BadBool())",
    "find_max_min work": "partial(seqops.find_max_min, 5)",
    "calculate_average binding": "partial(seqops.calculate_average)",
    "calculate_average truth": "partial(seqops.calculate_average, tf.BadBool())",
    "calculate_average work": "partial(seqops.calculate_average, 5)",
}


# Made with empty caches; then the tables exist and every other pair is new.
COLD = ("reverse_string binding", "process_list binding")


@pytest.fixture(scope="module")
def first_failures():
    calls = [(label, FIRST_FAILURES[label]) for label in COLD]
    calls.append(("warm", "[" + ", ".join(FIRST_FAILURES[label] for label in COLD) + "]"))
    calls += [(label, source) for label, source in FIRST_FAILURES.items() if label not in COLD]
    code = FORKED.format(tests=TESTS_DIR, calls=repr(calls), alarm=CHILD_TIMEOUT)
    return json.loads(run_child(code).stdout)


@pytest.mark.parametrize("label", list(FIRST_FAILURES))
def test_first_failure_of_each_entry(first_failures, label):
    runs = first_failures[label]
    assert "crash" not in runs[-1] and "harness" not in runs[-1], runs[-1]
    *failed, plain = runs
    assert plain["pending"] and failed, runs
    POINTS["first failures"] += len(failed)
    expected_type, expected_entries = plain["type"], plain["entries"]
    assert len(expected_entries) >= 1 and all(plain["kept"]), plain
    for run in failed:
        assert not any(t == "SystemError" and system_error_is_ours(m) for t, m in run["chain"]), run
        if run["type"] == "SystemError":
            INTERPRETER_SYSTEM_ERRORS[run["chain"][0][1]] += 1
        elif run["type"] == expected_type:
            # the record is made, or at worst simply not kept
            assert run["entries"] == expected_entries, run
        else:
            assert run["type"] == "MemoryError", run
            assert is_subsequence(run["entries"], expected_entries), run
        # the next failure is whole, and from then on its record is kept
        assert run["second"] == [expected_type, expected_entries], run
        assert run["later kept"], run


def test_an_entry_not_kept_is_still_added(first_failures):
    # The first record of a library needs the cache table. When the table
    # cannot be made, the entry is added all the same and simply not kept;
    # the next failure makes the record again.
    for label in COLD:
        runs = first_failures[label]
        expected = runs[-1]
        lost = [r for r in runs[:-1] if r["type"] == expected["type"] and not all(r["kept"])]
        assert lost, label
        assert all(r["entries"] == expected["entries"] for r in lost)


def shown_and_not_kept(runs):
    """The runs that show an entry whose record the next failure does not
    show again, and how many runs showed an entry at all."""
    showing = [run for run in runs[:-1] if run["kept"]]
    return [run for run in showing if not all(run["kept"])], len(showing)


def test_the_cache_table_is_made_once_per_library(first_failures):
    # After the first record of a library the table exists; every later
    # record of the same library that a failure shows is kept, whatever
    # failed (the table holds 64, and fewer distinct entries are reachable).
    # Under injection most of these runs end in MemoryError: with the entry
    # when the record was made, without it when making it failed.
    showing = 0
    for label in FIRST_FAILURES:
        if label in COLD:
            continue
        lost, shown = shown_and_not_kept(first_failures[label])
        assert not lost, (label, lost)
        showing += shown
    assert showing, "no failure under injection showed an entry"


# -- module execution in a child ---------------------------------------------------

# A child with support.children's prelude (its SMOKE, works and report).
EXEC = """
from support.faults import failure_record, forked_sweep, with_allocation_failing

for other in first:
    importlib.import_module("vantrel." + other)
spec = importlib.util.find_spec(name)

def call_results(module):
    try:
        getattr(module, SMOKE[0][0])()
    except TypeError as exc:
        failure = entries(exc)
    return [works(module), failure]

def execute():
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

def run_one(k):
    _, caught, pending = with_allocation_failing(k, execute)
    result = failure_record(caught, pending)
    # As the import system does after a failed exec, forget the entry.
    if caught is not None:
        sys.modules.pop(name, None)
    del caught
    again = importlib.import_module(name)
    result["later import"] = call_results(again)
    result["bound"] = [f for f in functions if f in vars(again)]
    return result

report(forked_sweep(run_one, 20000, alarm))
"""


@pytest.mark.parametrize(
    "short, first",
    [("textops", ()), ("seqops", ()), ("textops", ("seqops",)), ("seqops", ("textops",))],
    ids=["textops alone", "seqops alone", "textops after seqops", "seqops after textops"],
)
def test_module_execution(short, first):
    runs = module_child(EXEC, short, first=first, alarm=CHILD_TIMEOUT)
    last = runs[-1]
    assert "crash" not in last and "harness" not in last, last
    assert last["pending"] and last["type"] == "NoneType", last
    POINTS["module execution"] += len(runs) - 1
    lines = [fn.line for fn in of_module(short)]
    init = [list(init_entry(short, line)) for line in lines]
    for k, run in enumerate(runs):
        assert not any(t == "SystemError" and system_error_is_ours(m) for t, m in run["chain"]), (k, run)
        assert run["type"] in ("MemoryError", "NoneType", "SystemError"), (k, run)
        assert run["entries"] in (None, [], *([e] for e in init)), (k, run)
        # A later import succeeds and the functions work, with their entries.
        working, failure = run["later import"]
        assert working, (k, run)
        assert failure == [list(of_module(short)[0].entry())], (k, run)
    # Failures after the strings were made carry the init entry, at the
    # failing function's line while the functions are made and bound.
    seen = {run["entries"][0][1] for run in runs if run["entries"]}
    assert seen == set(lines), seen
