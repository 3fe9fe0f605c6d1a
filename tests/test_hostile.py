"""Hostile arguments: objects whose protocol methods raise, return the wrong
type, change the container being walked, call our functions again, drop
their own references or run the collector. Each call must agree with its
plain-Python expression (the same result, or the same exception with the
same message), and carry exactly the traceback entries of ours that the
failing steps add.

The objects, their descriptions and the comparison of the two sides are
support/hostile.py's. VANTREL_FUZZ_EXAMPLES sets the number of examples per property (the long run
is tools/fuzz_main.py).
"""

import collections
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from interpreter import UNITS_PER_LEVEL, c_recursion_budget, in_big_stack_thread, spending
from support.calls import show_on_terminal
from support.functions import BY_NAME, GENEXPR, NAMES, entries
from support.hostile import ARGUMENTS, CALLS, OURS, collection, compare, text

EXAMPLES = int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "150"))


def entry(name, step):
    return BY_NAME[name].step_entry(step)


SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)


@pytest.fixture(autouse=True, scope="module")
def report_calls(request):
    yield
    show_on_terminal(request, f"hostile generated calls: {sum(CALLS.values())} ({EXAMPLES} examples per property)")


@pytest.mark.parametrize("name", NAMES)
@SETTINGS
@given(data=st.data())
def test_agrees_with_plain_python(name, data):
    desc = data.draw(ARGUMENTS[name], label="argument")
    keyword = data.draw(st.booleans(), label="keyword")
    compare(name, desc, keyword)


@SETTINGS
@given(desc=st.one_of(text, collection))
def test_every_function_on_one_description(desc):
    # Text-like and sequence-like arguments cross over: every function
    # meets every kind.
    for name in NAMES:
        compare(name, desc)


# -- fixed hostile cases that the properties might reach only rarely ---------------------


@pytest.mark.parametrize(
    "name, desc, expected",
    [
        pytest.param("capitalize_words", ("text", "", ("list", [("word", "ab", (("capitalize", (("mutate", "clear"),)),)), ("str", "cd")]), ()), 'returned', id='A walked exact list emptied by the first capitalize call'),
        pytest.param("capitalize_words", ("text", "", ("list", [("word", "ab", (("capitalize", (("delete",),)),)), ("str", "cd")]), ()), 'returned', id='A word that removes itself from the walked list and collects'),
        pytest.param("capitalize_words", ("text", "", ("list", [("word", "ab", (("capitalize", (("raise", "StopIteration"),)),))]), ()), 'RuntimeError', id='capitalize raising StopIteration: RuntimeError caused by it'),
        pytest.param("capitalize_words", ("text", "", ("container", [("str", "ab")], (("__next__", (("default",), ("raise", "StopSubclass"))),)), ()), 'returned', id='An iterator ending with a StopIteration subclass ends the walk'),
        pytest.param("capitalize_words", ("text", "", ("container", [("str", "ab")], (("__iter__", (("raise", "StopIteration"),)),)), ()), 'RuntimeError', id='__iter__ raising StopIteration: inside the walk, so RuntimeError'),
        pytest.param("capitalize_words", ("text", "", ("list", []), (("split", (("raise", "StopIteration"),)),)), 'StopIteration', id='split raising StopIteration: outside the walk, unchanged'),
        pytest.param("capitalize_words", ("text", "", ("list", [("value", "int")]), (("split", (("reenter", "capitalize_words", "self", False), ("default",))),)), 'AttributeError', id='split re-entering the function on the same object, failing inside'),
        pytest.param("process_list", ("list", [("item", 1, (("__hash__", (("mutate", "clear"),)),)), ("int", 2), ("int", 0)]), 'returned', id='A hash that clears the list being turned into a set'),
        pytest.param("process_list", ("list", [("item", 1, (("__lt__", (("reenter", "process_list", "owner", False),)),)), ("int", 0)]), 'returned', id='A comparison that re-enters process_list on its own list'),
        pytest.param("find_max_min", ("iter", [("int", 1), ("int", 2)]), 'ValueError', id='max consumes an iterator; min meets it empty'),
        pytest.param("find_max_min", ("list", [("item", 1, (("__lt__", (("mutate", "append"),)),)), ("int", 2)]), 'TypeError', id='A comparison in max that appends to the list it walks (then min meets int < Item)'),
        pytest.param("calculate_average", ("container", [("int", 1)], (("__len__", (("return", "str"),)),)), 'TypeError', id='__len__ returning a wrong type after a successful sum'),
        pytest.param("calculate_average", ("container", [("int", 4)], (("__bool__", (("reenter", "calculate_average", "self", True), ("default",))),)), 'returned', id='__bool__ re-entering calculate_average on the same container'),
        pytest.param("reverse_string", ("class", "plain", (("__class_getitem__", (("delete",),)),)), 'returned', id='A class whose __class_getitem__ deletes itself from the class'),
        pytest.param("reverse_string", ("class", "guarded", (("__getattribute__", (("raise", "KeyError"),)),)), 'TypeError', id='A metaclass whose fetch of __class_getitem__ raises'),
        pytest.param("remove_spaces", ("text", "a b", ("list", []), (("replace", (("reenter", "remove_spaces", "number", False),)),)), 'AttributeError', id='replace re-entering remove_spaces and failing there'),
    ],
)
def test_fixed_hostile_case(name, desc, expected):
    got = compare(name, desc)
    assert got[0] == "returned" if expected == "returned" else got[1] == expected, got


def test_nested_failures_keep_every_entry():
    # split re-enters capitalize_words on an object without split: the
    # inner entry, then the outer one, are on the one exception.
    desc = ("text", "", ("list", []), (("split", (("reenter", "capitalize_words", "number", False),)),))
    got = compare("capitalize_words", desc)
    assert got[0] == "raised" and got[1] == "AttributeError"
    assert got[3] == [entry("capitalize_words", "work")] * 2


# -- deep recursion ------------------------------------------------------------------------


class Recurse:
    """Every protocol method calls `function` on the object itself again."""

    def __init__(self, function):
        self.function = function
        self.depth = 0

    def _again(self):
        self.depth += 1
        return self.function(self)

    def __bool__(self):
        return self._again()

    def split(self):
        return self._again()

    def replace(self, old, new):
        return self._again()

    def __getitem__(self, key):
        return self._again()


# Units of the C budget spent before each run: as many as one level costs, so
# that the budget runs out at each point of a level in turn.
OFFSETS = range(UNITS_PER_LEVEL)


@pytest.mark.parametrize("name", NAMES)
def test_unbounded_reentry_ends_at_the_c_budget(name):
    # Each level is one call of ours and one Python method that calls it
    # again. With the stack and the Python frame limit out of reach, the C
    # budget is what ends the chain: a RecursionError that passed through
    # every level, one entry per level, all alike.
    fn = BY_NAME[name]

    def levels_reached():
        reached = []
        for offset in OFFSETS:
            obj = Recurse(OURS[name])
            with pytest.raises(RecursionError) as info:
                spending(offset, lambda: OURS[name](obj))
            if offset == 0:  # (the entries of thousands of levels take a while to read)
                found = entries(info.value)
                assert found == [fn.entry(fn.body_lines[0])] * (obj.depth + 1), (obj.depth, len(found), set(found))
            reached.append(obj.depth)
        return reached

    reached = in_big_stack_thread(levels_reached)
    budget = c_recursion_budget()
    # A level spends a few units: the chain goes as deep as the budget allows.
    assert budget // UNITS_PER_LEVEL < reached[0] < budget, (reached, budget)
    # Units spent beforehand end it sooner.
    assert reached == sorted(reached, reverse=True) and reached[0] > reached[-1], reached
    # The interpreter is whole afterwards.
    assert OURS[name](fn.smoke[0]) == fn.smoke[1]


def at_depth(depth, call):
    """Runs `call` with `depth` more Python frames in use."""
    if depth <= 0:
        return call()
    return at_depth(depth - 1, call)


def frames_in_use():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


class PyText:
    """Python-level split, capitalize, replace and subscription, so that
    the recursion limit can strike inside our call."""

    def split(self):
        return [PyWord()]

    def replace(self, old, new):
        return "replaced"

    def __getitem__(self, key):
        return "item"


class PyWord:
    def capitalize(self):
        return "Word"


class PyData:
    def __bool__(self):
        return True

    def __iter__(self):
        return iter([2, 1])

    def __len__(self):
        return 2


DEPTH_CASES = [
    ("reverse_string", PyText, "item", [[entry("reverse_string", "work")]]),
    ("capitalize_words", PyText, "Word", [[entry("capitalize_words", "work")], [entry("capitalize_words", "work"), GENEXPR]]),
    ("remove_spaces", PyText, "replaced", [[entry("remove_spaces", "work")]]),
    ("process_list", PyData, [1, 2], [[entry("process_list", "truth")], [entry("process_list", "work")]]),
    ("find_max_min", PyData, (2, 1), [[entry("find_max_min", "truth")], [entry("find_max_min", "work")]]),
    ("calculate_average", PyData, 1.5, [[entry("calculate_average", "truth")], [entry("calculate_average", "work")]]),
]


@pytest.mark.parametrize("name, make, expected, lines", DEPTH_CASES, ids=[c[0] for c in DEPTH_CASES])
def test_calls_at_the_recursion_limit(name, make, expected, lines):
    # Depth by depth up to the limit: the result, or a RecursionError that
    # struck inside our call (with the step's entry) or around it (none).
    limit, here = sys.getrecursionlimit(), frames_in_use()
    argument = make()
    seen = collections.Counter()
    for spare in range(-2, 30):
        try:
            result = at_depth(limit - here - spare, lambda: OURS[name](argument))
        except RecursionError as exc:
            found = entries(exc)
            assert found == [] or found in lines, found
            seen["inside" if found else "around"] += 1
        else:
            assert result == expected
            seen["result"] += 1
    assert seen["result"] and seen["inside"], seen
    assert OURS[name](argument) == expected
