"""The C recursion budget at its edge: each fast way runs only where the
generic way's guards would pass, so an exact argument meets the budget
exactly as an argument of a subclass (which takes the generic way) does;
and the guard of the one-argument call refuses the call when nothing is
left.

Each call is made at a range of levels from the edge (tests/interpreter.py:
on 3.12 and 3.13 the budget spent with Py_EnterRecursiveCall until it
refuses, then units given back; from 3.14 the deepest nesting of list reprs
a Python callee runs at, then levels taken off), through its classic call
slot. The levels are relative: the same level leaves the same room for every
call.
"""

import pytest

import vantrel.seqops as seqops
import vantrel.textops as textops
from support.functions import BY_NAME, entries
from interpreter import EDGE_WINDOW, GUARDS_MEASURE_STACK, at_levels, guard_message, refused_guard

LEVELS = range(EDGE_WINDOW + 1)


def outcomes(function, argument):
    """("ok", result) or ("raised", message, our entries) of the call at
    each level."""
    found = []
    for kind, value in at_levels(lambda: type(function).__call__(function, argument), LEVELS):
        if kind == "result":
            found.append(("ok", value))
        else:
            assert isinstance(value, RecursionError), value
            found.append(("raised", guard_message(str(value)), entries(value)))
    return found


class Text(str):
    pass


class Data(list):
    pass


def work(name):
    return BY_NAME[name].step_entry("work")


# function, exact argument, its result, the lowest level at which the call
# succeeds, the entry a refused call carries
CASES = [
    (textops.capitalize_words, "ab cD", "Ab Cd", 1, work("capitalize_words")),
    (textops.capitalize_words, "äb cD", "Äb Cd", 1, work("capitalize_words")),
    (textops.remove_spaces, " a b ", "ab", 2, work("remove_spaces")),
    # ints alone sort without a guard; a float among them compares with one
    (seqops.process_list, [2, 1, 2], [1, 2], 0, None),
    (seqops.process_list, [2, 1.5], [1.5, 2], 1, work("process_list")),
    (seqops.find_max_min, [2, 1, 3], (3, 1), 2, work("find_max_min")),
    (seqops.calculate_average, [2, 1], 1.5, 1, work("calculate_average")),
]


@pytest.mark.parametrize(
    "function, argument, result, lowest, refused", CASES,
    ids=[f"{c[0].__name__} {c[1]!r}" for c in CASES],
)
def test_an_exact_argument_meets_the_budget_as_the_generic_way_does(function, argument, result, lowest, refused):
    twin = Text(argument) if isinstance(argument, str) else Data(argument)
    exact = outcomes(function, argument)
    assert exact == outcomes(function, twin)
    # Refused up to a level, then the result at every level above it; on
    # 3.12 and 3.13 that level is the generic way's count of nested guards.
    succeeds = next(level for level, outcome in enumerate(exact) if outcome[0] == "ok")
    assert exact[succeeds:] == [("ok", result)] * (len(LEVELS) - succeeds)
    # From 3.14 the deepest levels leave too little for the interpreter's own
    # call to reach ours (no entry): those come first.
    refusals = [outcome[2] for outcome in exact[:succeeds]]
    before_ours = refusals.count([]) if GUARDS_MEASURE_STACK else 0
    assert refusals == [[]] * before_ours + [[refused]] * (succeeds - before_ours), exact
    assert all(outcome[0] == "raised" for outcome in exact[:succeeds]), exact
    assert (succeeds - before_ours == 0) == (lowest == 0), exact
    if not GUARDS_MEASURE_STACK:
        assert succeeds == lowest, exact


class RepresentedClass:
    """Subscripting the class calls repr, a METH_O builtin, directly."""

    __class_getitem__ = staticmethod(repr)


def test_the_one_argument_call_is_refused_when_the_budget_is_spent():
    reverse = work("reverse_string")
    found = outcomes(textops.reverse_string, RepresentedClass)
    # nothing left: the guard refuses before repr runs; a little more: repr
    # runs and its own guard refuses the slice's repr; then the result
    calling, getting = refused_guard(" while calling a Python object"), refused_guard(" while getting the repr of an object")
    kinds = []
    for outcome in found:
        if outcome[0] == "ok":
            kind = "ok"
            assert outcome == ("ok", repr(slice(None, None, -1))), outcome
        elif GUARDS_MEASURE_STACK and not outcome[2] and not kinds:
            continue  # too deep for the interpreter's call to reach ours
        else:
            assert outcome[2] == [reverse], outcome
            kind = "calling" if calling.fullmatch(outcome[1]) else "getting" if getting.fullmatch(outcome[1]) else outcome
        if not kinds or kinds[-1] != kind:
            kinds.append(kind)
    # From 3.14 a level is more than the stack between the two guards can be.
    assert kinds in ([["calling", "ok"], ["calling", "getting", "ok"]] if GUARDS_MEASURE_STACK else [["calling", "getting", "ok"]]), found[:3]
    if not GUARDS_MEASURE_STACK:
        assert found[1][0] == "raised" and getting.fullmatch(found[1][1]), found[1]
