"""Allocation failures that a free list hides. An empty list, a pair, a
slice and a dict usually come from the interpreter's free lists, so the
allocation-failure sweeps of test_faults.py never see them fail. Here the
free list is emptied first (its objects held until the call is over), so
that the object has to be allocated and its failure is seen: a MemoryError
with the step's own entry, nothing leaked, the function whole afterwards.
"""

import gc
import inspect
import json
import sys

import pytest

import test_faults as tf
from support import faults
from support.children import CHILD_TIMEOUT, TESTS_DIR, run_child
from support.functions import SHORTS, init_entry, of_module

_testcapi = pytest.importorskip("_testcapi")

# More than each free list keeps (80 lists or dicts, 2000 tuples of a size,
# one slice), so that none is left.
DRAINS = {
    "list": lambda: [[] for _ in range(100)],
    "pair": lambda: [(i, i) for i in range(2100)],
}


def drained(case, kinds):
    """The case's `make`, with the free lists of `kinds` emptied just
    before each call and held until it returns."""

    def make():
        call = case.make()
        held = [DRAINS[kind]() for kind in kinds]
        # The sweep sets the injector with a call whose argument pair goes
        # back to the free list; the call takes it back first, which
        # allocates nothing.
        slot = [None]
        one = None

        def go():
            if "pair" in kinds:
                slot[0] = (one, one)
            try:
                return call()
            finally:
                held.clear()

        return go

    return tf.Case(case.fn, make, case.also)


class Data(list):
    """Takes the generic way."""


class Text(str):
    """Takes the generic way."""


F = tf.BY_NAME


def call_of(name, make_argument):
    return tf.Case(F[name], lambda: tf.direct(F[name], (make_argument(),), {}))


# name of the case, the call, the free lists emptied, the entry list the
# exposed failure carries
CASES = [
    ("process_list of nothing: the empty result", call_of("process_list", tuple), ["list"],
     [F["process_list"].step_entry("empty")]),
    ("find_max_min, fast: the pair", call_of("find_max_min", lambda: [3, 1, 2]), ["pair"],
     [F["find_max_min"].step_entry("work")]),
    ("find_max_min, generic: the pair", call_of("find_max_min", lambda: Data([3, 1, 2])), ["pair"],
     [F["find_max_min"].step_entry("work")]),
    ("capitalize_words, generic: the walk's list", call_of("capitalize_words", lambda: Text("ab cd")), ["list"],
     [F["capitalize_words"].step_entry("work"), tf.GENEXPR]),
    # more than the small ints: the length is allocated
    ("calculate_average of 300 items: the length", call_of("calculate_average", lambda: Data(range(300))), [],
     [F["calculate_average"].step_entry("work")]),
]


@pytest.mark.parametrize("label, case, kinds, exposed", CASES, ids=[c[0] for c in CASES])
def test_a_failure_behind_a_free_list(label, case, kinds, exposed):
    case = drained(case, kinds)
    plain = tf.plain_outcome(case)
    judge = tf.Judge(case, plain)
    points = tf.sweep(case.make, judge)
    tf.POINTS["behind free lists"] += points
    assert exposed in judge.memory_errors, judge.memory_errors
    # once the injector is gone the function works as before
    assert tf.plain_outcome(case)[:3] == plain[:3]


def test_the_free_list_is_what_hid_it():
    # Without draining, the empty result of process_list never fails.
    case = call_of("process_list", tuple)
    judge = tf.Judge(case, tf.plain_outcome(case))
    tf.sweep(case.make, judge)
    assert F["process_list"].step_entry("empty") not in sum(judge.memory_errors, [])


@pytest.mark.parametrize("label, case, kinds, exposed", CASES, ids=[c[0] for c in CASES])
def test_no_leak_when_the_exposed_allocation_fails(label, case, kinds, exposed):
    case = drained(case, kinds)
    judge = tf.Judge(case, tf.plain_outcome(case), keep=False)
    tf.sweep(case.make, judge)
    gc.collect()
    before = sys.getallocatedblocks()
    points = sum(tf.sweep(case.make, judge) for _ in range(8))
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < max(8, points // 4), f"{grown} blocks more after {points} failed allocations"


# Module execution makes its constants (textops: the reversing slice and the
# (" ", "") pair; seqops: the (None, None) pair) from free lists too. Each k
# runs in a forked child whose free lists are emptied just before the exec.
EXEC = """
import _imp, _testcapi, gc, importlib, importlib.util, json, os, signal, sys
sys.path.insert(0, {tests!r})
from support.faults import failure_record
{helpers}
name = "vantrel." + {short!r}
spec = importlib.util.find_spec(name)

def run_one(k):
    module = _imp.create_dynamic(spec)
    held = [[(i, i) for i in range(2100)], [slice(i, i, i) for i in range(3)], [{{}} for _ in range(100)]] if {drain} else []
    gc.disable()
    slot, one = [None], None
    _testcapi.set_nomemory(k, k + 1)
    if {drain}:
        slot[0] = (one, one)  # the pair the call above gave back
    try:
        _imp.exec_dynamic(module)
        caught = None
    except BaseException as exc:
        caught = exc
    pending = fault_still_pending(k)
    _testcapi.remove_mem_hooks()
    held.clear()
    gc.enable()
    result = failure_record(caught, pending)
    if caught is not None:
        sys.modules.pop(name, None)
    del caught
    again = importlib.import_module(name)
    result["works"] = (again.reverse_string("ab"), again.remove_spaces("a b")) if {short!r} == "textops" else (again.find_max_min([3, 1, 2]), again.calculate_average([1, 2]))
    return result

print(json.dumps(forked_sweep(run_one, 20000, {alarm})))
"""

WORKS = {"textops": ["ba", "ab"], "seqops": [[3, 1], 1.5]}


def exec_sweep(short, drain):
    helpers = "".join(inspect.getsource(f) for f in (faults.fault_still_pending, faults.forked_sweep))
    code = EXEC.format(tests=TESTS_DIR, short=short, drain=drain, helpers=helpers, alarm=CHILD_TIMEOUT)
    runs = json.loads(run_child(code).stdout)
    last = runs[-1]
    assert "crash" not in last and "harness" not in last, last
    assert last["pending"] and last["type"] == "NoneType", last
    return runs


@pytest.mark.parametrize("short", SHORTS)
def test_module_execution_with_its_free_lists_empty(short):
    runs = exec_sweep(short, drain=True)
    tf.POINTS["behind free lists"] += len(runs) - 1
    # failing while a function is made carries the init entry at its def line
    init = [list(init_entry(short, fn.line)) for fn in of_module(short)]
    for k, run in enumerate(runs):
        assert run["type"] in ("MemoryError", "NoneType"), (k, run)
        assert run["entries"] in (None, [], *([e] for e in init)), (k, run)
        assert run["works"] == WORKS[short], (k, run)
    # the constants are allocated now: more points than with full free lists
    assert len(runs) > len(exec_sweep(short, drain=False))
