"""The C recursion budget at its edge: each fast way runs only where the
generic way's guards would pass, so an exact argument meets the budget
exactly as an argument of a subclass (which takes the generic way) does;
and the guard of the one-argument call refuses the call when nothing is
left.

The budget is spent with Py_EnterRecursiveCall through ctypes until it
refuses, then `level` units are given back and the function is called
through its classic call slot. The levels are relative: the same level
leaves the same budget for every call.
"""

import ctypes

import pytest

import vantrel.seqops as seqops
import vantrel.textops as textops
from support.functions import BY_NAME, entries

_enter = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_char_p)(("Py_EnterRecursiveCall", ctypes.pythonapi))
_leave = ctypes.PYFUNCTYPE(None)(("Py_LeaveRecursiveCall", ctypes.pythonapi))

LEVELS = range(6)


def at_level(level, function, argument):
    """("ok", result) or ("raised", message, our entries) of the call with
    the budget spent down to `level`. While it is spent, nothing that
    guards (a comparison, a repr) may run here."""
    spent = 0
    give_back = range(level)
    try:
        while True:
            _enter(b"")
            spent += 1
    except RecursionError:
        pass
    for _ in give_back:
        _leave()
    spent -= level
    caught = result = None
    try:
        result = type(function).__call__(function, argument)
    except RecursionError as exc:
        caught = exc
    finally:
        for _ in range(spent):
            _leave()
    if caught is None:
        return ("ok", result)
    return ("raised", str(caught), entries(caught))


def outcomes(function, argument):
    return [at_level(level, function, argument) for level in LEVELS]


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
    assert exact[lowest:] == [("ok", result)] * (len(LEVELS) - lowest)
    for outcome in exact[:lowest]:
        assert outcome[0] == "raised" and outcome[2] == [refused], outcome
    if lowest:
        # just below the edge the call itself was refused, not its caller
        assert exact[lowest - 1][0] == "raised"


class RepresentedClass:
    """Subscripting the class calls repr, a METH_O builtin, directly."""

    __class_getitem__ = staticmethod(repr)


def test_the_one_argument_call_is_refused_when_the_budget_is_spent():
    reverse = work("reverse_string")
    found = outcomes(textops.reverse_string, RepresentedClass)
    # nothing left: the guard refuses before repr runs; one unit: repr runs
    # and its own guard refuses the slice's repr
    assert found[0] == ("raised", "maximum recursion depth exceeded while calling a Python object", [reverse])
    assert found[1] == ("raised", "maximum recursion depth exceeded while getting the repr of an object", [reverse])
    assert ("ok", "slice(None, None, -1)") in found
    assert found[-1] == ("ok", repr(slice(None, None, -1)))

