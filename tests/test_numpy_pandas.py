"""numpy arrays and pandas objects as arguments.

The functions do with them exactly what their plain-Python expressions do:
the sequence functions test the argument's truth first, which an array of
more than one element and every Series refuse, and the text functions apply
their method or subscript to the object as a whole. The fixes the README
gives (.tolist(), Series.map) are checked too.
"""

import numpy as np
import pandas as pd
import pytest

from support.functions import BY_NAME, NAMES, entries, of_module, ours
from support.plain import NOTING as PLAIN

OURS = ours()

# Made afresh for each call: a function never sees what another left behind.
ARGUMENTS = {
    "array of three": lambda: np.array([3, 1, 2]),
    "array of one 0": lambda: np.array([0]),
    "array of one 0.0": lambda: np.array([0.0]),
    "array of one 5": lambda: np.array([5]),
    "empty array": lambda: np.array([]),
    "2-d array, one row": lambda: np.array([[1, 2]]),
    "array of strings": lambda: np.array(["b a", "c"]),
    "numpy str": lambda: np.str_("hello  wORLD "),
    "numpy 0.0": lambda: np.float64(0.0),
    "Series of three": lambda: pd.Series([3, 1, 2]),
    "Series of one 0": lambda: pd.Series([0]),
    "empty Series": lambda: pd.Series([], dtype=float),
    "Series of strings": lambda: pd.Series(["ada  lovelace", " "]),
    "DataFrame": lambda: pd.DataFrame({"a": [1, 2]}),
    "Index": lambda: pd.Index([2, 1]),
}


def outcome(function, argument, ours):
    try:
        result = function(argument)
    except Exception as exc:  # noqa: BLE001 - compared below
        # The plain side notes the entries ours adds at the failing step.
        found = entries(exc) if ours else exc._expected
        return ("raised", type(exc), str(exc), found)
    # The repr shows the value, the dtype and numpy's scalar types.
    return ("returned", type(result), repr(result))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("argument", ARGUMENTS)
def test_agrees_with_plain_python(name, argument):
    make = ARGUMENTS[argument]
    assert outcome(OURS[name], make(), True) == outcome(PLAIN[name], make(), False)


AMBIGUOUS = {
    "array of three": "The truth value of an array with more than one element is ambiguous",
    "2-d array, one row": "The truth value of an array with more than one element is ambiguous",
    "Series of three": "The truth value of a Series is ambiguous",
    "Series of one 0": "The truth value of a Series is ambiguous",
    "empty Series": "The truth value of a Series is ambiguous",
}
# The line of each body's truth test, `if not data`.
TRUTH_LINE = {fn.name: fn.line_of("truth") for fn in of_module("seqops")}


@pytest.mark.parametrize("name", TRUTH_LINE)
@pytest.mark.parametrize("argument", AMBIGUOUS)
def test_sequence_functions_fail_at_the_truth_test(name, argument):
    with pytest.raises(ValueError, match=AMBIGUOUS[argument]) as info:
        OURS[name](ARGUMENTS[argument]())
    assert entries(info.value) == [BY_NAME[name].entry(TRUTH_LINE[name])]


@pytest.mark.parametrize("argument", ["array of one 0", "array of one 0.0"])
def test_a_one_element_array_of_zero_gives_the_false_argument_results(argument):
    results = [OURS[name](ARGUMENTS[argument]()) for name in TRUTH_LINE]
    assert results == [[], (None, None), 0]
    assert type(results[2]) is int


@pytest.mark.parametrize("name", TRUTH_LINE)
@pytest.mark.parametrize("values", [[3, 1, 2, 3], [0], [2.5, 1.0], []], ids=str)
@pytest.mark.parametrize("container", [np.array, pd.Series], ids=["array", "Series"])
def test_tolist_gives_the_results_of_the_list(name, values, container):
    got = OURS[name](container(values).tolist())
    # The repr tells Python numbers from numpy scalars, and 0 from 0.0.
    assert repr(got) == repr(OURS[name](values))


@pytest.mark.parametrize("name", NAMES[:3])
def test_series_map_works_element_wise(name):
    names = pd.Series(["ada  lovelace", " alan turing ", "", "tab\there"])
    got = names.map(OURS[name])
    assert got.tolist() == [PLAIN[name](text) for text in names.tolist()]
    assert got.index.equals(names.index)


# pandas holds a missing value as NaN (a float) or None; neither has the
# methods or the subscript the text functions use, NaN first here.
MISSING = ["ada  lovelace", float("nan"), None, " alan turing"]


@pytest.mark.parametrize("name", NAMES[:3])
def test_series_map_of_missing_values_fails_as_plain_python_unless_ignored(name):
    def mapped(function):
        return lambda values: pd.Series(values).map(function)

    failed = outcome(mapped(OURS[name]), MISSING, True)
    assert failed[0] == "raised"
    assert failed == outcome(mapped(PLAIN[name]), MISSING, False)
    got = pd.Series(MISSING).map(OURS[name], na_action="ignore")
    assert got.equals(pd.Series(MISSING).map(PLAIN[name], na_action="ignore"))
    assert got.isna().tolist() == [False, True, True, False]
