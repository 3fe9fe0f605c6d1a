"""Exact str, list and tuple arguments against the plain-Python expressions:
nothing a caller can see may tell how a call was computed. Each result is
compared on type, value (floats by repr), the identity of every object
handed out (the items, the argument itself, shared constants, a fresh
object on every call) and sys.getsizeof (list capacity, string storage);
each failure on its exception, message and entries. A do-nothing subclass
of the argument's type takes the generic way: the C recursion budget must
run out at the same nesting depth for both, and allocation failures on an
exact argument must end as they do elsewhere.

The oracle is support/plain.py's NOTING, which notes the entries too.
"""

import itertools
import json
import pickle
import sys
from functools import partial

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantrel.seqops as SEQ
from support.bounds import constant
from support.calls import assert_handed_out_alike, picture
from support.children import TESTS_DIR, run_child
from support.functions import BY_NAME, entries, ours
from support.leaks import assert_no_leak
from interpreter import (
    EDGE_WINDOW,
    GUARDS_MEASURE_STACK,
    deepest_nesting,
    guard_message,
    in_big_stack_thread,
    nested,
    with_guard_spent,
)
from support.plain import NOTING as PLAIN
from support.plain import whitespace

OURS = ours()

TEXT_NAMES = ("capitalize_words", "remove_spaces")
SEQ_NAMES = ("process_list", "find_max_min", "calculate_average")
SETTINGS = settings(max_examples=400, deadline=None, database=None, suppress_health_check=list(HealthCheck))


class S(str):
    pass


class L(list):
    pass


class T(tuple):
    pass


def generic_twin(arg):
    """An equal argument of a do-nothing subclass, which takes the generic way."""
    return {str: S, list: L, tuple: T}[type(arg)](arg)


# -- the comparison ------------------------------------------------------------------


def argument_state(arg):
    if isinstance(arg, (list, tuple)):
        return type(arg), [id(item) for item in arg], sys.getsizeof(arg)
    return type(arg), arg


def attempt(function, arg):
    try:
        return function(arg), None
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return None, exc


THE_PAIR = SEQ.find_max_min(None)


def shared(want):
    """The object that every call must hand out when the plain expression
    hands out one object every time: the interpreter's own (an empty or
    cached string, the int 0), or the module's (None, None)."""
    return THE_PAIR if type(want) is tuple and want == (None, None) else want


def assert_same_result(got, want, arg):
    assert picture(got) == picture(want), (got, want)
    assert sys.getsizeof(got) == sys.getsizeof(want), "capacity or storage differs"
    if type(want) in (list, tuple):
        # the very items the plain expression hands out, first of equals kept
        assert [id(item) for item in got] == [id(item) for item in want], (got, want)
    assert (got is arg) == (want is arg), "the argument itself is returned on one side only"


def agrees(name, arg):
    """Calls ours and the plain expression on the one argument and requires
    every visible property of the outcome to be the same."""
    before = argument_state(arg)
    got, error = attempt(OURS[name], arg)
    want, plain_error = attempt(PLAIN[name], arg)
    assert argument_state(arg) == before, "the argument changed"
    if error is not None or plain_error is not None:
        assert error is not None and plain_error is not None, (name, arg, got, error, plain_error)
        assert (type(error), str(error), entries(error)) == (
            type(plain_error), str(plain_error), plain_error._expected
        )
        return
    assert_same_result(got, want, arg)
    assert_handed_out_alike(OURS[name], PLAIN[name], arg, got, want, shared)


def fresh(value):
    """An equal object of the same type, a new one wherever the interpreter
    makes one (small ints and bools stay shared); floats keep their bits."""
    return pickle.loads(pickle.dumps(value))


def built(container, values):
    return container([fresh(v) for v in values])


def fresh_argument(arg):
    """A copy of a table's argument, made in the test: a text no other code
    holds, or a container of fresh items."""
    return "".join(list(arg)) if type(arg) is str else built(type(arg), arg)


def mortal(objects):
    # Immortal objects keep a fixed refcount whatever happens to them.
    return [obj for obj in objects if sys.getrefcount(obj) < 1 << 30]


# -- text ------------------------------------------------------------------------------

WHITESPACE = whitespace()
ASCII_WHITESPACE = "\t\n\v\f\r\x1c\x1d\x1e\x1f "

# Letters whose case mapping is special: several characters, titlecase
# distinct from uppercase, context (final sigma), or no case at all.
SPECIAL_WORDS = [
    "ß", "straße", "ǅ", "ǆ", "Ǆ", "ǈ", "ǋ", "ǲ", "ŉ", "ΣΑΣ", "ὈΔΥΣΣΕΎΣ", "aΣ", "Σa", "aΣb", "ΑΣ.",
    "İ", "İSTANBUL", "ıi", "ﬁ", "ﬀ", "ﬃ", "ﬆ", "ﬓ", "ΐ", "ǰ", "ᾳ", "ῼ", "ᾈ", "Ⅻ", "ⓐ", "ſ",
    "\u212a", "\u2126", "\u212b", "𐐨𐐀", "ꭰ", "Ꭰ", "\u0345", "a\u0301", "\u0301a", "\ud800",
    "\U0001e922", "ÿ", "Ÿ", "µ", "1abc", "o'NEIL", "ǅungla",
]
SPECIAL_CHARACTERS = sorted(set("".join(SPECIAL_WORDS)))
# Characters that look like separators and are not whitespace.
NOT_WHITESPACE = ["\x00", "\x1b", "\x7f", "\u200b", "\u180e", "\ufeff", "\u2060"]


def test_the_whitespace_table_is_what_split_uses():
    assert [c for c in WHITESPACE if ord(c) < 128] == list(ASCII_WHITESPACE)
    assert all(("a" + c + "b").split() == ["a", "b"] for c in WHITESPACE)
    assert all(("a" + c + "b").split() == ["a" + c + "b"] for c in NOT_WHITESPACE)


def test_every_pair_of_ascii_characters():
    # alone, inside a word, around a space
    seen = 0
    for a, b in itertools.product(map(chr, range(128)), repeat=2):
        for text in (a + b, "x" + a + b + "Y", a + " " + b):
            for name in TEXT_NAMES:
                agrees(name, text)
                seen += 1
    assert seen == 128 * 128 * 3 * 2


@pytest.mark.parametrize("space", WHITESPACE + NOT_WHITESPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_each_separator(space):
    c = space
    for text in (
        f"ab{c}cd", f"{c}{c}aB{c}Cd{c}", c, c * 3, f"ǅa{c}ß", f"{c}éé{c}𐐨x", f"AB{c} {c}cD",
        f"x{c}\x1fy{c}\x85z",
    ):
        for name in TEXT_NAMES:
            agrees(name, text)


@pytest.mark.parametrize("word", SPECIAL_WORDS)
def test_special_casing(word):
    for text in (word, word.upper(), word.lower(), f"x {word}", f"{word}\t{word}  {word}q", f"{word}\u3000ab"):
        for name in TEXT_NAMES:
            agrees(name, text)


@pytest.mark.parametrize(
    "text",
    [
        "", " ", "   ", "\t\n", "a", "A", "ab", "Ab", "abc", "ABC def", "hello wORLD  x", " lead", "trail ",
        "Already Capitalized Words", "x" * 1000, "ab " * 500, "é", "ä b", "ünd\u00a0über", "a\x85b",
        "a\u3000b", "ǅ", "𐐨", "𐐨 é",
    ],
)
def test_text_table(text):
    for name in TEXT_NAMES:
        agrees(name, text)


text_alphabet = st.one_of(
    st.characters(),
    st.characters(max_codepoint=127),
    st.sampled_from(SPECIAL_CHARACTERS + WHITESPACE + NOT_WHITESPACE),
)


@SETTINGS
@given(text=st.one_of(st.text(text_alphabet, max_size=24), st.text(st.characters(max_codepoint=127), max_size=24)))
def test_text_property(text):
    for name in TEXT_NAMES:
        agrees(name, text)


# -- numbers ----------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
TINY = 5e-324
SMALLEST_NORMAL = 2.2250738585072014e-308

INTS = [
    0, 1, -1, 7, -5, -6, 255, 256, 257, 2**30, 2**31 - 1, 2**32, 2**52, 2**53 - 1, 2**53, 2**53 + 1,
    -(2**53) - 1, 2**62 - 1, 2**62, 2**62 + 1, -(2**62), 2**63 - 1, 2**63, -(2**63), -(2**63) - 1,
    2**64, 10**30, -(10**30),
]
FLOATS = [
    0.0, -0.0, 1.0, -1.5, 0.1, 0.5, 3.0, NAN, INF, -INF, TINY, -TINY, SMALLEST_NORMAL, SMALLEST_NORMAL / 2,
    1e308, -1e308, sys.float_info.max, 2.0**53, 2.0**53 + 2, 2.0**62, 2.0**63, -(2.0**63), 1e16, 1e300,
]

SEQUENCES = {
    "small ints": [3, 1, 2, 3, 1],
    "negative ints": [-3, -1, -2, -3, 0, -(2**40)],
    "one int": [7],
    "equal big ints": [2**40, 2**40, -(2**40), 2**40],
    "near 2**62": [2**62, 2**62 - 1, 2**62 + 1, -(2**62)],
    "sum past a machine word": [2**62, 2**62, 2**62],
    "machine word edges": [2**63 - 1, -(2**63), 1],
    "past a machine word": [2**63, -(2**63) - 1, 2**64],
    "huge": [10**30, -(10**29), 10**30],
    "too big for a float": [10**400, 3],
    "int sum past 2**53": [2**53, 1],
    "int sum just past 2**53": [2**53 - 1, 2**53 - 1, 3],
    "rounded int average": [2**54 + 3, 0],
    "tenths": [0.1] * 10,
    "cancellation": [1e16, 1.0, -1e16],
    "cancellation, ints inside": [1e16, 1, -1e16, 1],
    "overflow to inf": [1e308, 1e308],
    "overflow and back": [1e308, 1e308, -1e308],
    "inf and -inf": [INF, -INF],
    "inf": [INF, 1.0, INF],
    "nan first": [NAN, 1.0, 2.0],
    "nan between": [1.0, NAN, 2.0],
    "nan last": [1.0, 2.0, NAN],
    "one nan": [NAN],
    "-0.0": [-0.0],
    "-0.0, 0.0": [-0.0, 0.0],
    "0.0, -0.0": [0.0, -0.0],
    "-0.0 twice": [-0.0, -0.0],
    "equal floats": [1.5, 1.5, 0.5, 1.5, 0.5],
    "subnormals": [TINY, TINY, -TINY, SMALLEST_NORMAL / 2, SMALLEST_NORMAL],
    "largest float": [sys.float_info.max, sys.float_info.max / 2],
    "1, 1.0": [1, 1.0],
    "1.0, 1": [1.0, 1],
    "zeros": [0, 0.0, -0.0],
    "float zeros first": [-0.0, 0, 0.0],
    "2**53 + 1 and its float": [2**53 + 1, 2.0**53],
    "float of 2**53 and 2**53 + 1": [2.0**53, 2**53 + 1],
    "below -2**53 and a float": [-(2**53) - 1, -(2.0**53)],
    "equal int and float past 2**53": [2**64, 2.0**64, 2**64],
    "int, float": [1, 2.5, 3],
    "float then ints": [0.5, 2**53 + 1, 3],
    "beyond a machine word and floats": [1.5, 2**63, 0.25],
    "big int then compensation": [2**63, 1.5, 1e16, 1.0, -1e16],
    "huge int and a float": [10**400, 1.0],
    "float and a huge int": [1.0, 10**400],
    "huge int and inf": [10**400, INF, -INF],
    "nan and ints": [NAN, 1, 2],
    "ints and nan": [1, NAN, 2],
    "True, 1": [True, 1],
    "1, True": [1, True],
    "bools and a float": [True, False, 0.5],
    "True, 1.0": [True, 1.0],
    "False, 0, 0.0": [False, 0, 0.0],
    "True twice": [True, True],
    "empty": [],
    "many floats": [(-1) ** i * ((i * 0.7) % 3.1) * 10.0 ** (i % 9 - 4) for i in range(3000)],
    "many ints and floats": [i * 7919 % 1013 if i % 3 else i / 7 for i in range(3000)],
}


# find_max_min scans a block of items at a time for the values alone and
# then looks for the first item equal to each extreme in the first block
# that reached it; calculate_average adds runs of one-digit ints unchecked.
BLOCK = constant("kExtremesBlock")
DIGIT = 2**30  # the first int of two digits


def spread(n, at, value, filler=0):
    """n items of `filler`, with `value` at each place in `at`."""
    out = [filler] * n
    for i in at:
        out[i] = value
    return out


LONG_SEQUENCES = {
    "a block, the extreme last": spread(BLOCK, [BLOCK - 1], 12345),
    "a block and one, the extreme last": spread(BLOCK + 1, [BLOCK], 12345),
    "a block and one, equal extremes": spread(BLOCK + 1, [0, BLOCK], 2.5, filler=-1.5),
    "the extreme last of a block": spread(3 * BLOCK, [BLOCK - 1], 12345),
    "the extreme first of a block": spread(3 * BLOCK, [BLOCK], 12345),
    "the extreme last of all": spread(3 * BLOCK + 5, [3 * BLOCK + 4], -12345),
    "equal extremes in two blocks": spread(3 * BLOCK, [BLOCK + 3, 2 * BLOCK + 1], 7.5, filler=0.5),
    "equal extremes in one block": spread(3 * BLOCK, [2 * BLOCK + 2, 2 * BLOCK + 9], -777777),
    "equal to the first item only later": spread(3 * BLOCK, [0, 2 * BLOCK], 10**6, filler=1000),
    "a higher extreme in a later block": [i % 50 * 1000 for i in range(2 * BLOCK)] + [99999, -1000] * BLOCK,
    "rising": list(range(4 * BLOCK + 3)),
    "falling": list(range(4 * BLOCK + 3, 0, -1)),
    "zeros across blocks": spread(2 * BLOCK + 1, [BLOCK + 1, 2 * BLOCK], 0.0, filler=-0.0),
    "nan first, long": [float("nan")] + [float(i) for i in range(2 * BLOCK)],
    "nan at block ends": spread(3 * BLOCK, [BLOCK - 1, BLOCK, 3 * BLOCK - 1], float("nan"), filler=1.5),
    "nan after the extreme": spread(2 * BLOCK, [BLOCK + 2], 9.5, filler=0.5) + [float("nan")] * 3,
    "an int extreme among floats": spread(2 * BLOCK, [BLOCK + 5], 3, filler=0.25) + [3.0],
    "a float extreme among ints": spread(2 * BLOCK, [BLOCK + 5], 3.0, filler=1) + [3],
    "a str late": list(range(2 * BLOCK)) + ["x"],
    "one-digit ints, the largest": [DIGIT - 1, -(DIGIT - 1)] * BLOCK + [DIGIT - 1] * BLOCK,
    "two-digit ints among one-digit": [DIGIT - 1, DIGIT, -DIGIT, 1] * BLOCK,
    "a run past a machine word at its end": [DIGIT - 1] * BLOCK + [2**63 - DIGIT],
    "past a machine word, then back": [2**62, 2**62] + [DIGIT - 1] * BLOCK + [-(2**62)] * 2,
    "a run over a machine word's edge": [2**63 - DIGIT] + [DIGIT - 1] * 3,
    "a run over a machine word's edge, then a float": [2**63 - DIGIT] + [DIGIT - 1] * 3 + [0.5],
    "over a machine word's edge and back, then floats": [2**63 - 5, 10, -10, 1000.0, 1000.0, 1000.0],
    "under a machine word's edge and back, then floats": [-(2**63) + 5, -10, 10] + [-1.0] * 3000,
    "a run from just under 2**62, then a float": [2**62 - 1] + [DIGIT - 1] * 3 + [0.5],
    "ints checked from 2**62, then a float": [2**62] + [DIGIT - 1] * 3 + [0.5],
    "a run from -2**62, then a float": [-(2**62)] + [-(DIGIT - 1)] * 3 + [-0.5],
    "below a machine word, one-digit ints after": [-(2**63)] + [-(DIGIT - 1)] * BLOCK,
    "one-digit ints, then floats": [DIGIT - 1] * BLOCK + [0.5] + [3] * BLOCK,
}


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("values", [*SEQUENCES.values(), *LONG_SEQUENCES.values()],
                         ids=[*SEQUENCES, *LONG_SEQUENCES])
def test_sequence_table(values, container):
    data = built(container, values)
    for name in SEQ_NAMES:
        agrees(name, data)


@pytest.mark.parametrize("container", [list, tuple])
def test_capacity_for_every_small_size(container):
    # sorted(set(data))'s capacity depends on the number of distinct items
    for distinct in itertools.chain(range(70), [100, 257, 1000]):
        for data in (
            [(i * 7919) % distinct for i in range(2 * distinct)] if distinct else [],
            [((i * 31) % (distinct + 1)) / 2 for i in range(distinct)],
            [2**40 + (i * 13) % (distinct + 1) for i in range(distinct)],
        ):
            for name in SEQ_NAMES:
                agrees(name, container(data))


number = st.one_of(
    st.sampled_from(INTS + FLOATS + [True, False]),
    st.integers(-3, 3),
    st.floats(-4, 4).map(lambda x: round(x * 2) / 2),  # many equal values
    st.integers(),
    st.floats(),
)


@SETTINGS
@given(
    container=st.sampled_from([list, tuple]),
    values=st.one_of(
        st.lists(number, max_size=12),
        st.lists(st.integers(-(2**64), 2**64), max_size=12),
        st.lists(st.floats(), max_size=12),
        st.lists(number, min_size=BLOCK + 1, max_size=3 * BLOCK),  # past a block
        # a total at a machine word's edge, small ints over it and back, floats
        st.builds(
            lambda edge, ints, floats: [edge, *ints, *(-x for x in ints), *floats],
            st.sampled_from([2**63 - 1, 2**63 - 5, -(2**63), -(2**63) + 5, 2**62, -(2**62) - 1]),
            st.lists(st.integers(-(DIGIT - 1), DIGIT - 1), min_size=1, max_size=4),
            # near the edge's rounding step, where the compensation shows
            st.lists(st.one_of(st.sampled_from([1000.0, -1000.0, 0.5]), st.floats(-1e4, 1e4)),
                     min_size=1, max_size=4),
        ),
    ),
)
def test_sequence_property(container, values):
    data = built(container, values)
    for name in SEQ_NAMES:
        agrees(name, data)


@pytest.mark.parametrize("empty", [[], (), L(), T(), None, 0, False, ""], ids=repr)
def test_false_arguments_give_the_shared_results(empty):
    assert SEQ.find_max_min(empty) is THE_PAIR
    assert SEQ.calculate_average(empty) is SEQ.calculate_average(None) == 0
    first, second = SEQ.process_list(empty), SEQ.process_list(empty)
    assert type(first) is list and first == [] and first is not second and first is not empty
    assert sys.getsizeof(first) == sys.getsizeof([])


# -- what is not exact goes the generic way ---------------------------------------------

LOG = []


class LoggedInt(int):
    """Equal to an int, but each of its comparisons, hashes and sums is seen."""

    def __hash__(self):
        LOG.append(("hash", int(self)))
        return int.__hash__(self)

    def __eq__(self, other):
        LOG.append(("eq", int(self), repr(other)))
        return int.__eq__(self, other)

    def __lt__(self, other):
        LOG.append(("lt", int(self), repr(other)))
        return int.__lt__(self, other)

    def __gt__(self, other):
        LOG.append(("gt", int(self), repr(other)))
        return int.__gt__(self, other)

    def __add__(self, other):
        LOG.append(("add", int(self), repr(other)))
        return int.__add__(self, other)

    __radd__ = __add__


class LoggedFloat(float):
    def __lt__(self, other):
        LOG.append(("lt", float(self), repr(other)))
        return float.__lt__(self, other)

    def __gt__(self, other):
        LOG.append(("gt", float(self), repr(other)))
        return float.__gt__(self, other)

    def __radd__(self, other):
        LOG.append(("radd", float(self), repr(other)))
        return float.__radd__(self, other)

    __hash__ = float.__hash__


class Shouting(str):
    def split(self, *args):
        LOG.append(("split", args))
        return ["x", "y"]

    def replace(self, old, new):
        LOG.append(("replace", old, new))
        return "replaced"


@pytest.mark.parametrize(
    "name, make, logged",
    [
        ("process_list", lambda: [3, 1, LoggedInt(2), 1], True),
        ("process_list", lambda: [LoggedInt(3), 1.5, 2], True),
        ("process_list", lambda: (2.5, LoggedFloat(1.5), 1), True),
        ("find_max_min", lambda: [3, 1, 2, LoggedInt(0)], True),
        ("find_max_min", lambda: [LoggedFloat(0.5), 1, 2.5], True),
        ("calculate_average", lambda: [1, 2, LoggedInt(3)], True),
        ("calculate_average", lambda: (1.5, LoggedFloat(2.5), 1), True),
        ("calculate_average", lambda: [LoggedInt(2**62), 2**62], True),
        ("capitalize_words", lambda: Shouting("ab cd"), True),
        ("remove_spaces", lambda: Shouting("ab cd"), True),
        # no method of their own: what they show is agreement
        ("remove_spaces", lambda: S("ab cd"), False),
        ("remove_spaces", lambda: S("abcd"), False),
        ("capitalize_words", lambda: S("Ab"), False),
    ],
)
def test_items_and_arguments_of_subclasses_are_used(name, make, logged):
    # Each side gets its own argument: the methods called must be the same.
    logs = []
    for side in (OURS, PLAIN):
        LOG.clear()
        side[name](make())
        logs.append(list(LOG))
    assert logs[0] == logs[1]
    assert bool(logs[0]) == logged, logs[0]
    agrees(name, make())


# str's own dict, changed through the collector's view of its mapping proxy
# before the module runs: each replacement is not str's own method of that
# name, so ours must call it as the plain expression does.
REPLACED_METHODS = {
    "capitalize: a Python function": ("capitalize", "lambda self: self.upper()"),
    "capitalize: bytes' own": ("capitalize", "bytes.__dict__['capitalize']"),
    "capitalize: str.upper": ("capitalize", "str.__dict__['upper']"),
    "capitalize: str.split": ("capitalize", "str.__dict__['split']"),
    "split: a Python function": ("split", "lambda self: self.rsplit('o')"),
    "split: str.splitlines": ("split", "str.__dict__['splitlines']"),
    "replace: a Python function": ("replace", "lambda self, old, new: self.upper()"),
    "replace: str.split": ("replace", "str.__dict__['split']"),
}


@pytest.mark.parametrize("case", REPLACED_METHODS, ids=list(REPLACED_METHODS))
def test_replaced_str_methods_are_called(case):
    method, replacement = REPLACED_METHODS[case]
    out = run_child(
        f"""
        import ctypes, gc, importlib.util, json, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from support import plain

        # Found now and run below by its loader alone: the import system
        # itself calls str's methods (3.15's, split among them).
        spec = importlib.util.find_spec("vantrel.textops")

        def outcome(call, text):
            try:
                return repr(call(text))
            except Exception as exc:
                return [type(exc).__name__, str(exc)]

        texts = ("hello world", "foo  bar baz", "h\u00e9llo w\u00f6rld")
        names = ("capitalize_words", "remove_spaces")
        before = [outcome(getattr(plain, name), text) for name in names for text in texts]
        touched = ctypes.pythonapi.PyType_Modified
        touched.argtypes = [ctypes.py_object]
        (methods,) = gc.get_referents(str.__dict__)
        original = methods[{method!r}]
        methods[{method!r}] = {replacement}
        touched(str)
        ours = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(ours)
        ours_now = [outcome(getattr(ours, name), text) for name in names for text in texts]
        plain_now = [outcome(getattr(plain, name), text) for name in names for text in texts]
        methods[{method!r}] = original
        touched(str)
        print(json.dumps([before, ours_now, plain_now]))
        """
    )
    before, ours_now, plain_now = json.loads(out.stdout)
    assert ours_now == plain_now
    assert plain_now != before, "the replacement changed nothing"


# -- fast results leak nothing --------------------------------------------------------

LEAK_INPUTS = [
    ("capitalize_words", "hello wORLD\tfoo\x1fbar"),
    ("capitalize_words", "ärger über\u3000ǅx ß"),
    ("remove_spaces", "a b  c"),
    ("remove_spaces", "abc"),
    ("remove_spaces", "\u6771 \U0001f600 " * 20),
    ("reverse_string", "hello world" * 5),
    ("reverse_string", "\xe9t\u6771 \U0001f600" * 9),
    ("process_list", [2**40, 5, 3.5, 2**40 + 1, 5.0, 1]),
    ("process_list", (0.5, -0.0, 0.0, 2.5)),
    ("find_max_min", [2**40, 3.5, 2**41, -7]),
    ("find_max_min", (1.5,)),
    ("calculate_average", [2**40, 3, 5]),
    ("calculate_average", (0.1, 0.2, 2**20)),
    ("find_max_min", []),
    ("process_list", ()),
]


@pytest.mark.parametrize("name, arg", LEAK_INPUTS)
def test_no_leak(name, arg):
    arg = fresh_argument(arg)
    items = list(arg) if type(arg) is not str else []
    watch = mortal([arg, *items])
    # The empty tuple is the one immortal argument: only blocks can show its leak.
    assert (watch and watch[0] is arg) or arg == (), "the argument is immortal: its count cannot move"
    assert_no_leak(partial(OURS[name], arg), watch=watch)


# -- the C recursion budget -------------------------------------------------------------

# Arguments whose generic call spends its deepest nesting of guards, and
# some that spend less.
BUDGET_CASES = [
    ("remove_spaces", "a b"),
    ("remove_spaces", "ab"),
    ("remove_spaces", "ä b"),
    ("capitalize_words", "ab cD"),
    ("capitalize_words", "äb cD"),
    ("capitalize_words", ""),
    ("process_list", [3, 1.5, 2, 1]),
    ("process_list", (2.5, 1, 2.5)),
    ("process_list", [3, 1, 2]),
    ("find_max_min", [3, 1, 2]),
    ("find_max_min", (1.5, 2, 0.5)),
    ("find_max_min", [4]),
    ("calculate_average", [1, 2]),
    ("calculate_average", (1.5, 2, 0.25)),
    ("calculate_average", [1e16, 1, -1e16]),
    ("calculate_average", []),
]
BUDGET_CALLS = [(OURS[name], arg) for name, arg in BUDGET_CASES] + [
    (OURS[name], generic_twin(arg)) for name, arg in BUDGET_CASES
]
WINDOW = EDGE_WINDOW  # levels probed, from the last one reachable; more than any call nests


def call_all(calls, count):
    """Makes every call and keeps each outcome. Calls nothing else that
    could spend the budget (no builtin is called here)."""
    outcomes = [None] * count
    i = 0
    for function, arg in calls:
        outcomes[i] = attempt(function, arg)
        i += 1
    return outcomes


def through_reprs(wrap):
    """Every call at the bottom of the deepest nesting of reprs (lists, or
    what `wrap` makes; each level spends one unit) and of each of the
    WINDOW levels above it."""
    deepest = deepest_nesting(wrap)
    count = len(BUDGET_CALLS)
    levels = [nested(deepest - k, lambda: call_all(BUDGET_CALLS, count), wrap) for k in range(WINDOW + 1)]
    return [level and level[1] for level in levels]


def by_list_reprs():
    return through_reprs(lambda item: [item])


def by_tuple_reprs():
    # Another size of a level, so that the edge falls elsewhere in a call.
    return through_reprs(lambda item: (item,))


def by_direct_guards():
    """Spends the budget by entering the guard directly until it refuses,
    then calls at each of the next levels, one unit given back between
    them."""
    count = len(BUDGET_CALLS)

    def each_level(give_back):
        levels = []
        for _ in range(WINDOW + 1):
            levels.append(call_all(BUDGET_CALLS, count))
            give_back(1)
        return levels

    return with_guard_spent(each_level)


def described(outcome):
    result, error = outcome
    if error is None:
        return ("returned", picture(result))
    return ("raised", type(error).__name__, guard_message(str(error)), entries(error))


# A guard spends nothing from 3.14: the budget is reached by depth alone.
NESTINGS = [by_list_reprs, by_tuple_reprs] if GUARDS_MEASURE_STACK else [by_list_reprs, by_direct_guards]


@pytest.mark.parametrize("nesting", NESTINGS, ids=lambda nesting: nesting.__name__)
def test_the_budget_runs_out_at_the_same_depth(nesting):
    levels = in_big_stack_thread(nesting)
    assert len(levels) == WINDOW + 1 and all(level is not None for level in levels)
    half = len(BUDGET_CASES)
    failing = set()
    for i, (name, arg) in enumerate(BUDGET_CASES):
        exact = [described(level[i]) for level in levels]
        generic = [described(level[half + i]) for level in levels]
        # level k has k units more left than level 0
        assert exact == generic, (name, arg, exact, generic)
        assert exact[-1][0] == "returned", (name, arg, exact)
        if any(kind == "raised" for kind, *_ in exact):
            assert {e[1] for e in exact if e[0] == "raised"} == {"RecursionError"}, exact
            failing.add(name)
    if nesting is not by_direct_guards:
        # the window reaches down to no budget left: every function runs out
        assert failing == set(SEQ_NAMES + TEXT_NAMES), failing
    else:
        assert failing, "no call ran out of budget in the window"


# -- allocation failures ------------------------------------------------------------------

# Arguments that take a fast path, for the sweeps.
SWEPT = [
    ("capitalize_words", "hello wORLD\tfoo\x1fbar  x"),
    ("capitalize_words", "ärger über\u3000ǅx ß ﬁ"),
    ("capitalize_words", "𐐨a b"),
    ("capitalize_words", "xΣ ΟΔΟΣ\u2003İß ǅ"),
    ("capitalize_words", "\u3000é"),
    ("capitalize_words", "\u3000\xa0"),
    ("capitalize_words", "  \t"),
    ("capitalize_words", "Word"),
    ("remove_spaces", "a b  c"),
    ("remove_spaces", "ä ö 𐐨"),
    ("remove_spaces", "abc"),
    ("remove_spaces", " "),
    ("remove_spaces", "\u6771 \u4eac  " * 5),
    ("remove_spaces", "\U0001f600 a b"),
    ("remove_spaces", "caf\xe9 " * 9),
    ("reverse_string", "hello world, " * 3),
    ("reverse_string", "caf\xe9"),
    ("reverse_string", "\u6771\u4eac abc" * 3),
    ("reverse_string", "\U0001f600 b"),
    ("reverse_string", "a"),
    ("reverse_string", ""),
    ("process_list", [5, 3, 1, 3, 2**40, 1.0, 2.5]),
    ("process_list", (0.5, -0.0, 0.0, 2.5, 0.5)),
    ("process_list", list(range(300, 0, -1)) * 2),
    ("process_list", []),
    ("find_max_min", [5, 3.5, 9, -1, 2**40]),
    ("find_max_min", (1.0,)),
    ("find_max_min", ()),
    ("calculate_average", [1, 2, 3, 2**40]),
    ("calculate_average", [0.1] * 10),
    ("calculate_average", (1, 2.5, 1e16, -1e16)),
    ("calculate_average", []),
]


@pytest.fixture(scope="module")
def faults():
    return pytest.importorskip("test_faults")  # skipped without _testcapi


class ResultJudge:
    """The sweep's own judgement, and the full comparison for each run that
    gave a result."""

    def __init__(self, faults, case, arg, want):
        self.judge = faults.Judge(case, faults.plain_outcome(case), keep=False)
        self.arg, self.want = arg, want
        self.failed = self.compared = 0

    def __call__(self, result, caught, *, plain):
        self.judge(result, caught, plain=plain)
        if caught is None:
            assert_same_result(result, self.want, self.arg)
            self.compared += 1
        else:
            self.failed += 1


@pytest.mark.parametrize("name, arg", SWEPT)
def test_allocation_failures_on_the_fast_path(faults, name, arg):
    arg = fresh_argument(arg)
    fn = BY_NAME[name]
    case = faults.Case(fn, partial(partial, fn.func, arg))
    want = PLAIN[name](arg)
    judge = ResultJudge(faults, case, arg, want)
    faults.sweep(case.make, judge)
    assert judge.compared, "no run gave a result"
    if type(want) in (str, list) and want and want is not arg:
        # Its characters or item array come from the allocator, never from
        # a free list: some run failed.
        assert judge.failed, "no allocation failed"
    agrees(name, arg)
    faults.assert_sweeps_leak_nothing(case, judge)
