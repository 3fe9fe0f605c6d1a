"""The three text functions: results, the subscription dispatch, the guarded
replace call, the word walk with its StopIteration rule, traceback entries,
agreement with plain Python, and reference hygiene."""

import collections
import ctypes
import gc
import json
import sys
import traceback
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.calls import raises_with
from support.children import TESTS_DIR, run_child
from support.functions import BY_NAME, Echo, GENEXPR, entries
from support.leaks import assert_no_leak, swallow
from interpreter import UNITS_PER_LEVEL, failure_of, in_big_stack_thread, spending
from support.plain import PLAIN, whitespace
from vantrel.textops import capitalize_words, remove_spaces, reverse_string

# The entry each body line's failure carries.
REVERSE, CAPITALIZE, REMOVE = (
    BY_NAME[name].entry(BY_NAME[name].work_line) for name in ("reverse_string", "capitalize_words", "remove_spaces")
)

WHITESPACE = "".join(whitespace())


def fresh(text):
    """A new, mortal copy of `text` (literals may be interned)."""
    return "".join(list(text + "!"))[:-1]


def no_leak(call, *watch, **kwargs):
    for obj in watch:
        assert sys.getrefcount(obj) < 1 << 30, f"{obj!r} is immortal"
    assert_no_leak(call, watch=watch, **kwargs)


# ---------------------------------------------------------------- reverse_string


THE_SLICE = reverse_string(Echo())


class Plain:
    pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class GetattributeRaises(type):
    def __getattribute__(cls, name):
        if name == "__class_getitem__":
            raise ValueError(name)
        return super().__getattribute__(name)


class GuardedByGetattribute(metaclass=GetattributeRaises):
    pass


class GetattrRaises(type):
    def __getattr__(cls, name):
        raise LookupError(name)


class GuardedByGetattr(metaclass=GetattrRaises):
    pass


class NoneClassGetitem:
    __class_getitem__ = None


class RaisingClassGetitem:
    def __class_getitem__(cls, key):
        raise ArithmeticError(key)


class EchoClassGetitem:
    def __class_getitem__(cls, key):
        return key


class MetaGetitem(type):
    def __getitem__(cls, key):
        return ("metaclass", key)


class ByMetaGetitem(metaclass=MetaGetitem):
    def __class_getitem__(cls, key):
        return ("class", key)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("hello", "olleh"),
        ("", ""),
        ("x", "x"),
        ("añ€😀", "😀€ña"),
        ((1, 2, 3), (3, 2, 1)),
        (b"abc", b"cba"),
        (range(4), range(3, -1, -1)),
    ],
)
def test_reverses_builtin_sequences(text, expected):
    result = reverse_string(text)
    assert type(result) is type(expected)
    assert result == expected


def test_list_gives_a_new_reversed_list():
    data = [1, 2, 3]
    result = reverse_string(data)
    assert result == [3, 2, 1] and result is not data
    assert data == [1, 2, 3]


def test_getitem_receives_the_one_reversing_slice():
    assert THE_SLICE == slice(None, None, -1)
    assert reverse_string(Echo()) is THE_SLICE
    assert reverse_string(Echo()) is THE_SLICE


def test_type_objects_dispatch():
    assert reverse_string(EchoClassGetitem) is THE_SLICE
    # the metaclass's mapping slot comes before __class_getitem__
    tag, key = reverse_string(ByMetaGetitem)
    assert tag == "metaclass" and key is THE_SLICE


def test_list_class_gives_a_generic_alias():
    alias = reverse_string(list)
    assert type(alias) is types.GenericAlias
    assert alias.__origin__ is list
    assert alias.__args__ == (THE_SLICE,) and alias.__args__[0] is THE_SLICE


@pytest.mark.parametrize(
    "text, exc_type, message",
    [
        pytest.param({}, KeyError, "slice(None, None, -1)", id="dict"),
        pytest.param(
            collections.deque([1, 2]),
            TypeError,
            "'slice' object cannot be interpreted as an integer",
            id="deque",
        ),
        pytest.param(42, TypeError, "'int' object is not subscriptable", id="int"),
        pytest.param(
            None, TypeError, "'NoneType' object is not subscriptable", id="None"
        ),
        pytest.param(
            Plain, TypeError, "'type' object is not subscriptable", id="plain-class"
        ),
        pytest.param(type, TypeError, "'type' object is not subscriptable", id="type"),
        pytest.param(
            WithMeta, TypeError, "'Meta' object is not subscriptable", id="metaclass"
        ),
        pytest.param(
            GuardedByGetattribute,
            TypeError,
            "'GetattributeRaises' object is not subscriptable",
            id="metaclass-getattribute-raises",
        ),
        pytest.param(
            GuardedByGetattr,
            TypeError,
            "'GetattrRaises' object is not subscriptable",
            id="metaclass-getattr-raises",
        ),
        pytest.param(
            NoneClassGetitem,
            TypeError,
            "'NoneType' object is not callable",
            id="class-getitem-None",
        ),
        pytest.param(
            RaisingClassGetitem,
            ArithmeticError,
            "slice(None, None, -1)",
            id="class-getitem-raises",
        ),
    ],
)
def test_reverse_failures(text, exc_type, message):
    exc = raises_with(exc_type, reverse_string, text)
    assert str(exc) == message
    assert entries(exc) == [REVERSE]


def test_dict_is_looked_up_with_the_slice():
    assert reverse_string({THE_SLICE: "found"}) == "found"
    exc = raises_with(KeyError, reverse_string, {})
    assert exc.args[0] is THE_SLICE


# ----------------------------------------------------------------- remove_spaces


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        (" a b  c ", "abc"),
        ("    ", ""),
        ("a\tb\nc", "a\tb\nc"),
        ("a\u00a0b\u3000c\u2003d", "a\u00a0b\u3000c\u2003d"),
        (" \t\u00a0 x ", "\t\u00a0x"),
    ],
)
def test_removes_only_u0020(text, expected):
    assert remove_spaces(text) == expected


class RecordingStr(str):
    def replace(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "overridden"


def test_str_subclass_override_gets_space_and_empty():
    text = RecordingStr("a b")
    text.calls = []
    assert remove_spaces(text) == "overridden"
    assert text.calls == [((" ", ""), {})]
    (old, new), _ = text.calls[0]
    assert type(old) is str and type(new) is str


class Replacing:
    def __init__(self, result):
        self.result = result

    def replace(self, old, new):
        return self if self.result is Replacing else self.result


@pytest.mark.parametrize(
    "result", [object(), None, 7, Replacing, b"bytes"], ids=["object", "None", "int", "itself", "bytes"]
)
def test_returns_what_replace_returns(result):
    obj = Replacing(result)
    expected = obj if result is Replacing else result
    assert remove_spaces(obj) is expected


def test_replace_is_fetched_by_ordinary_attribute_access_on_every_call():
    class Dynamic:
        def __getattr__(self, name):
            return lambda old, new: ("getattr", name, old, new)

    assert remove_spaces(Dynamic()) == ("getattr", "replace", " ", "")

    obj = Replacing(1)
    assert remove_spaces(obj) == 1
    obj.replace = lambda old, new: "instance attribute"
    assert remove_spaces(obj) == "instance attribute"
    del obj.replace
    assert remove_spaces(obj) == 1


def test_unchanged_str_comes_back_as_str_replace_returns_it():
    text = fresh("nospaces")
    assert remove_spaces(text) is text.replace(" ", "")


class ReplaceAttribute:
    def __init__(self, value):
        self.replace = value


@pytest.mark.parametrize(
    "text, exc_type",
    [
        pytest.param(b"a b", TypeError, id="bytes"),
        pytest.param(None, AttributeError, id="None"),
        pytest.param(5, AttributeError, id="int"),
        pytest.param([" "], AttributeError, id="list"),
        pytest.param(ReplaceAttribute(5), TypeError, id="replace-is-int"),
    ],
)
def test_remove_failures(text, exc_type):
    # The interpreter's own error, unchanged.
    exc = raises_with(exc_type, remove_spaces, text)
    assert (type(exc), str(exc)) == failure_of(lambda: text.replace(" ", ""))
    assert entries(exc) == [REMOVE]


def test_a_type_whose_attribute_slot_was_emptied():
    # C code can empty tp_getattro after readying; the attribute access is
    # then PyObject_GetAttr's, which finds no attribute, as Python's does.
    out = run_child(
        f"""
        import ctypes, json, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from interpreter import TP_GETATTRO, failure_of, type_slot
        from support.functions import entries
        from vantrel.textops import remove_spaces, reverse_string

        SLOT = 18 * ctypes.sizeof(ctypes.c_void_p)  # tp_getattro in PyTypeObject

        def empty_attribute_slot(cls):
            field = ctypes.c_void_p.from_address(id(cls) + SLOT)
            assert field.value == type_slot(cls, TP_GETATTRO)
            field.value = None

        class Text(str):
            pass

        class Meta(type):
            pass

        class Holder(metaclass=Meta):
            __class_getitem__ = classmethod(lambda cls, key: key)

        text = Text("a b")
        assert remove_spaces(text) == "ab" and reverse_string(Holder) == slice(None, None, -1)
        empty_attribute_slot(Text)
        empty_attribute_slot(Meta)

        report = []
        for ours, argument, plain in ((remove_spaces, text, lambda: text.replace(" ", "")),
                                      (reverse_string, Holder, lambda: Holder[::-1])):
            try:
                ours(argument)
            except Exception as exc:
                report.append([[type(exc).__name__, str(exc)], entries(exc)])
            kind, message = failure_of(plain)
            report.append([kind.__name__, message])
        print(json.dumps(report))
        """
    )
    ours_remove, plain_remove, ours_reverse, plain_reverse = json.loads(out.stdout)
    assert ours_remove == [plain_remove, [list(REMOVE)]]
    assert plain_remove == ["AttributeError", "'Text' object has no attribute 'replace'"]
    # neither finds __class_getitem__; ours names the metaclass, as always
    assert ours_reverse == [["TypeError", "'Meta' object is not subscriptable"], [list(REVERSE)]]
    assert plain_reverse == ["TypeError", "type 'Holder' is not subscriptable"]


def test_bytes_fails_exactly_as_bytes_replace_does():
    with pytest.raises(TypeError) as plain:
        b"a b".replace(" ", "")
    exc = raises_with(TypeError, remove_spaces, b"a b")
    assert str(exc) == str(plain.value)


class Nested:
    def replace(self, old, new):
        return reverse_string(42)


def test_exception_inside_replace_keeps_its_entries_and_ours_is_outside():
    exc = raises_with(TypeError, remove_spaces, Nested())
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    inner = names[names.index(REMOVE[2]) :]
    assert inner == [REMOVE[2], "replace", REVERSE[2]]
    assert entries(exc) == [REMOVE, REVERSE]


class Recursive:
    """Its replace calls remove_spaces on itself again, until the C recursion
    budget is spent."""

    def replace(self, old, new):
        return remove_spaces(self)


def recurse(obj, offset):
    """Recurses with `offset` units of the C recursion budget spent first."""

    def call():
        try:
            remove_spaces(obj)
        except RecursionError as exc:
            return exc
        raise AssertionError("recursion ended without RecursionError")

    return spending(offset, call)


OFFSETS = range(2 * UNITS_PER_LEVEL)  # more than the units one level costs


# Offset of tp_call in PyTypeObject on 64-bit 3.12: the var-object head
# (3 words), then tp_name, tp_basicsize, tp_itemsize, tp_dealloc,
# tp_vectorcall_offset, tp_getattr, tp_setattr, tp_as_async, tp_repr,
# tp_as_number, tp_as_sequence, tp_as_mapping, tp_hash.
TP_CALL = 16 * 8
TERNARY = ctypes.CFUNCTYPE(
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p
)


def tp_call_slot(cls):
    return ctypes.c_void_p.from_address(id(cls) + TP_CALL)


@pytest.fixture
def silent_callable():
    """An object whose tp_call returns NULL without setting an exception,
    which Python code cannot express; yields it and the argument tuples and
    keyword pointers it was called with."""

    class WithCall:
        def __call__(self):
            pass

    class Silent:
        pass

    assert tp_call_slot(WithCall).value and not tp_call_slot(Silent).value
    calls = []

    @TERNARY
    def tp_call(callable, args, kwargs):
        calls.append((ctypes.cast(args, ctypes.py_object).value, kwargs))
        return None

    slot = tp_call_slot(Silent)
    slot.value = ctypes.cast(tp_call, ctypes.c_void_p).value
    try:
        yield Silent(), calls
    finally:
        slot.value = None


def test_null_result_without_error_becomes_system_error(silent_callable):
    callable_, calls = silent_callable
    # the interpreter's own call path words it differently
    with pytest.raises(SystemError, match="returned NULL without setting"):
        callable_()
    calls.clear()

    holder = ReplaceAttribute(callable_)
    for _ in range(2):
        exc = raises_with(SystemError, remove_spaces, holder)
        assert str(exc) == "NULL result without error in PyObject_Call"
        assert entries(exc) == [REMOVE]
    # one constant argument tuple for every call, and no keywords
    assert [args for args, _ in calls] == [(" ", ""), (" ", "")]
    assert calls[0][0] is calls[1][0]
    assert [kwargs for _, kwargs in calls] == [None, None]


# -------------------------------------------------------------- capitalize_words


class Text:
    """An argument whose split returns `words`, or raises `raises()`."""

    def __init__(self, words=None, raises=None):
        self.words = words
        self.raises = raises

    def split(self):
        if self.raises is not None:
            raise self.raises()
        return self.words


class Word:
    """A word whose capitalize logs itself, then returns `result` or raises
    `raises()`."""

    def __init__(self, result="W", raises=None, log=None):
        self.result = result
        self.raises = raises
        self.log = log

    def capitalize(self):
        if self.log is not None:
            self.log.append(self)
        if self.raises is not None:
            raise self.raises()
        return self.result


class Stop(StopIteration):
    pass


class StopOnLookup:
    @property
    def capitalize(self):
        raise StopIteration("lookup")


class IterStops:
    def __iter__(self):
        raise StopIteration("iter")


class IterFails:
    def __iter__(self):
        raise ValueError("iter")


class Words:
    """An iterator over `words` that ends by raising `stop()`."""

    def __init__(self, words, stop=StopIteration):
        self.words = list(words)
        self.stop = stop

    def __iter__(self):
        return self

    def __next__(self):
        if self.words:
            return self.words.pop(0)
        raise self.stop()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("    ", ""),
        ("hello world", "Hello World"),
        ("  hello   WORLD  ", "Hello World"),
        ("a\tb\nc", "A B C"),
        ("one\u00a0two", "One Two"),
        ("x\u3000y\x1cz\u2028w", "X Y Z W"),
        ("élan ǆemal", "Élan ǅemal"),  # title case, not upper case
    ],
)
def test_capitalizes_words(text, expected):
    result = capitalize_words(text)
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize(
    "kind", [list, tuple, iter, Words, lambda w: Words(w, Stop)],
    ids=["list", "tuple", "iterator", "StopIteration", "StopIteration-subclass"],
)
def test_split_result_kinds_agree(kind):
    assert capitalize_words(Text(kind(["ab", "cD"]))) == "Ab Cd"


def test_stop_iteration_with_a_value_ends_the_walk():
    words = Words(["x"], lambda: Stop("value"))
    assert capitalize_words(Text(words)) == "X"


@pytest.mark.parametrize("base", [list, tuple])
def test_subclasses_are_walked_through_their_iterator(base):
    class Sub(base):
        def __iter__(self):
            return iter(["through", "iter"])

    assert capitalize_words(Text(Sub(["by", "index"]))) == "Through Iter"


class Mutating:
    """A word whose capitalize changes the list being walked."""

    def __init__(self, words, change):
        self.words = words
        self.change = change

    def capitalize(self):
        self.change(self.words)
        return "M"


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda words: words.append("added"), "M B Added"),
        (lambda words: words.pop(), "M"),  # the list is now [M]
        (lambda words: words.clear(), "M"),
    ],
    ids=["grows", "shrinks", "cleared"],
)
def test_list_changed_during_the_walk(change, expected):
    words = []
    words.extend([Mutating(words, change), "b"])
    assert capitalize_words(Text(words)) == expected


def test_capitalize_once_per_element_in_order_before_the_join():
    log = []
    first, second = Word(1, log=log), Word("b", log=log)
    words = [first, second, first, second]
    exc = raises_with(TypeError, capitalize_words, Text(words))
    assert str(exc) == "sequence item 0: expected str instance, int found"
    assert log == words


def join_message(items):
    with pytest.raises(TypeError) as info:
        " ".join(items)
    return str(info.value)


@pytest.mark.parametrize(
    "text, exc_type, message, expected",
    [
        pytest.param(
            b"ab cd", TypeError, join_message([b"Ab"]), [CAPITALIZE], id="bytes"
        ),
        pytest.param(
            None,
            AttributeError,
            "'NoneType' object has no attribute 'split'",
            [CAPITALIZE],
            id="None",
        ),
        pytest.param(
            5,
            AttributeError,
            "'int' object has no attribute 'split'",
            [CAPITALIZE],
            id="int",
        ),
        pytest.param(
            Text(raises=lambda: ValueError("split")),
            ValueError,
            "split",
            [CAPITALIZE],
            id="split-raises",
        ),
        pytest.param(
            Text(raises=lambda: StopIteration("split")),
            StopIteration,
            "split",
            [CAPITALIZE],
            id="split-raises-StopIteration",
        ),
        pytest.param(
            Text(5),
            TypeError,
            "'int' object is not iterable",
            [CAPITALIZE, GENEXPR],
            id="split-returns-int",
        ),
        pytest.param(
            Text(IterFails()),
            ValueError,
            "iter",
            [CAPITALIZE, GENEXPR],
            id="iter-raises",
        ),
        pytest.param(
            Text(Words(["a"], lambda: KeyError("next"))),
            KeyError,
            "'next'",
            [CAPITALIZE, GENEXPR],
            id="next-raises",
        ),
        pytest.param(
            Text([1]),
            AttributeError,
            "'int' object has no attribute 'capitalize'",
            [CAPITALIZE, GENEXPR],
            id="no-capitalize",
        ),
        pytest.param(
            Text([Word(raises=lambda: ValueError("cap"))]),
            ValueError,
            "cap",
            [CAPITALIZE, GENEXPR],
            id="capitalize-raises",
        ),
        pytest.param(
            Text([Word(1)]),
            TypeError,
            join_message([1]),
            [CAPITALIZE],
            id="capitalize-returns-int",
        ),
    ],
)
def test_capitalize_failures(text, exc_type, message, expected):
    exc = raises_with(exc_type, capitalize_words, text)
    assert str(exc) == message
    assert entries(exc) == expected


def test_stop_iteration_from_split_is_untouched():
    exc = raises_with(StopIteration, capitalize_words, Text(raises=StopIteration))
    assert exc.__cause__ is None and exc.__context__ is None


def stop_sources():
    """(argument, name of the frame that raised the StopIteration, log)."""
    for stop, name in [(StopIteration, "capitalize"), (Stop, "capitalize-subclass")]:
        log = []
        words = ["a", Word("b", log=log), Word(raises=stop, log=log), Word(log=log)]
        yield pytest.param(Text(words), "capitalize", log, id=name)
    yield pytest.param(Text([StopOnLookup()]), "capitalize", None, id="lookup")
    yield pytest.param(Text(IterStops()), "__iter__", None, id="iter")


def check_stop_iteration_rule(exc, raised_in):
    assert str(exc) == "generator raised StopIteration"
    stop = exc.__cause__
    assert isinstance(stop, StopIteration)
    assert exc.__context__ is stop
    assert exc.__suppress_context__ is True
    assert entries(exc) == [CAPITALIZE, GENEXPR]
    # the StopIteration keeps the traceback it was raised with
    assert entries(stop) == []
    assert traceback.extract_tb(stop.__traceback__)[-1].name == raised_in
    return stop


@pytest.mark.parametrize("text, raised_in, log", list(stop_sources()))
def test_stop_iteration_rule(text, raised_in, log):
    if log is not None:
        log.clear()
    exc = raises_with(RuntimeError, capitalize_words, text)
    check_stop_iteration_rule(exc, raised_in)
    if log is not None:
        assert len(log) == 2  # nothing after the failing word was taken
    assert sys.exception() is None


@pytest.mark.parametrize("text, raised_in, log", list(stop_sources()))
def test_stop_iteration_rule_inside_a_handler(text, raised_in, log):
    if log is not None:
        log.clear()
    try:
        raise KeyError("outer")
    except KeyError as outer:
        exc = raises_with(RuntimeError, capitalize_words, text)
        stop = check_stop_iteration_rule(exc, raised_in)
        # raised while the caller's exception was the one being handled
        assert stop.__context__ is outer
        assert sys.exception() is outer
    assert sys.exception() is None


class SeesHandled:
    def __init__(self):
        self.seen = []

    def capitalize(self):
        self.seen.append(sys.exception())
        return "S"


def test_walk_sees_the_callers_handled_exception():
    word = SeesHandled()
    assert capitalize_words(Text([word])) == "S"
    try:
        raise KeyError("outer")
    except KeyError as outer:
        handled = outer
        assert capitalize_words(Text(Words([word]))) == "S"
        assert sys.exception() is handled
    assert word.seen == [None, handled]


class Reentrant:
    def __init__(self, inner):
        self.inner = inner

    def capitalize(self):
        try:
            return capitalize_words(self.inner)
        except RuntimeError as exc:
            assert exc.__context__ is exc.__cause__
            return "caught"


@pytest.mark.parametrize(
    "inner, expected",
    [
        ("inner words", "Inner Words"),
        (Text([Word(raises=StopIteration)]), "caught"),
        (Text([Word(raises=ValueError)]), None),
    ],
    ids=["succeeds", "stop-iteration-rule", "fails"],
)
def test_reentrant_calls(inner, expected):
    outer = Text(["a", Reentrant(inner), "z"])
    if expected is None:
        exc = raises_with(ValueError, capitalize_words, outer)
        assert entries(exc) == [CAPITALIZE, GENEXPR, CAPITALIZE, GENEXPR]
    else:
        assert capitalize_words(outer) == f"A {expected} Z"
    assert sys.exception() is None


class Collects:
    def capitalize(self):
        gc.collect()
        return "c"


class SplitsFresh:
    """split builds its result afresh, so only the call holds it."""

    def __init__(self, make):
        self.make = make

    def split(self):
        return self.make()


@pytest.mark.parametrize(
    "make",
    [
        lambda: [Collects(), Collects(), "x"],
        lambda: (Collects(), "x"),
        lambda: (w for w in [Collects(), Collects(), "x"]),
    ],
    ids=["list", "tuple", "generator"],
)
def test_collection_during_the_walk(make):
    expected = " ".join(w.capitalize() for w in make())
    assert capitalize_words(SplitsFresh(make)) == expected


# --------------------------------------------------------------------- properties

TEXT = st.text(st.one_of(st.sampled_from(WHITESPACE), st.characters()))


@given(TEXT)
def test_remove_spaces_matches_str_replace(text):
    assert remove_spaces(text) == PLAIN["remove_spaces"](text)


@given(TEXT)
def test_capitalize_words_matches_plain_python(text):
    assert capitalize_words(text) == PLAIN["capitalize_words"](text)


@given(st.lists(TEXT), st.sampled_from([list, tuple, iter]))
def test_custom_split_results(words, kind):
    expected = " ".join(w.capitalize() for w in words)
    assert capitalize_words(Text(kind(words))) == expected


# --------------------------------------------------------------------------- leaks


def text_with(words):
    return Text(words), words


LEAK_CASES = [
    # reverse_string
    (reverse_string, lambda: (fresh("hello world"),), None),
    (reverse_string, lambda: ([1, 2, 3],), None),
    (reverse_string, lambda: (Echo(),), None),
    (reverse_string, lambda: (type("Alias", (list,), {}),), None),
    (reverse_string, lambda: ({THE_SLICE: fresh("x y")},), None),
    (reverse_string, lambda: ({},), KeyError),
    (reverse_string, lambda: (collections.deque([1]),), TypeError),
    (reverse_string, lambda: (Plain(),), TypeError),
    (reverse_string, lambda: (type("P", (), {}),), TypeError),
    (reverse_string, lambda: (type("N", (), {"__class_getitem__": None}),), TypeError),
    (reverse_string, lambda: (GetattributeRaises("G", (), {}),), TypeError),
    (reverse_string, lambda: (GetattrRaises("G", (), {}),), TypeError),
    (reverse_string, lambda: (type("R", (RaisingClassGetitem,), {}),), ArithmeticError),
    # remove_spaces
    (remove_spaces, lambda: (fresh(" a b c "),), None),
    (remove_spaces, lambda: (fresh("abc"),), None),
    (remove_spaces, lambda: (Replacing(Replacing),), None),
    (remove_spaces, lambda: ("a b".encode(),), TypeError),
    (remove_spaces, lambda: (ReplaceAttribute(10**30),), TypeError),
    (remove_spaces, lambda: (Plain(),), AttributeError),
    (remove_spaces, lambda: (Nested(),), TypeError),
    # capitalize_words
    (capitalize_words, lambda: (fresh("  hello   wORLD "),), None),
    (capitalize_words, lambda: text_with([Word(fresh("ab")), fresh("cd")]), None),
    (capitalize_words, lambda: text_with((Word(fresh("ab")), fresh("cd"))), None),
    (capitalize_words, lambda: (SplitsFresh(lambda: Words(["a", "b"], Stop)),), None),
    (capitalize_words, lambda: (SplitsFresh(lambda: iter(["a", Word()])),), None),
    (capitalize_words, lambda: (Text([Reentrant(fresh("in ner"))]),), None),
    (capitalize_words, lambda: ("ab cd".encode(),), TypeError),
    (capitalize_words, lambda: (Plain(),), AttributeError),
    (capitalize_words, lambda: (Text(raises=ValueError),), ValueError),
    (capitalize_words, lambda: (Text(raises=StopIteration),), StopIteration),
    (capitalize_words, lambda: (Text(10**30),), TypeError),
    (capitalize_words, lambda: (Text(IterFails()),), ValueError),
    (capitalize_words, lambda: (SplitsFresh(lambda: Words([], KeyError)),), KeyError),
    (capitalize_words, lambda: text_with([fresh("ab"), Plain()]), AttributeError),
    (capitalize_words, lambda: text_with([Word(raises=ValueError)]), ValueError),
    (capitalize_words, lambda: text_with([fresh("ab"), Word(Plain())]), TypeError),
    (capitalize_words, lambda: text_with([Word(raises=StopIteration)]), RuntimeError),
    (capitalize_words, lambda: text_with([Word(raises=Stop), "x"]), RuntimeError),
    (capitalize_words, lambda: (Text([StopOnLookup()]),), RuntimeError),
    (capitalize_words, lambda: (Text(IterStops()),), RuntimeError),
]


def leak_id(case):
    fn, make, exc_type = case
    arg = make()[0]
    outcome = exc_type.__name__ if exc_type else "ok"
    return f"{fn.__name__}-{type(arg).__name__}-{outcome}"


@pytest.mark.parametrize("fn, make, exc_type", LEAK_CASES, ids=map(leak_id, LEAK_CASES))
def test_no_leak(fn, make, exc_type):
    arg, *watched = make()
    call = (lambda: fn(arg)) if exc_type is None else swallow(exc_type, fn, arg)
    no_leak(call, arg, *watched)


def test_no_leak_in_the_stop_iteration_rule_inside_a_handler():
    arg, words = text_with([Word(raises=StopIteration)])

    def call():
        try:
            raise KeyError
        except KeyError:
            swallow(RuntimeError, capitalize_words, arg)()

    no_leak(call, arg, words)


def test_no_leak_at_the_recursion_limit():
    obj = Recursive()

    def call():
        for offset in OFFSETS:
            recurse(obj, offset)

    in_big_stack_thread(no_leak, call, obj, warmup=3, rounds=20)


def test_no_leak_for_a_null_result(silent_callable):
    callable_, calls = silent_callable
    holder = ReplaceAttribute(callable_)
    fail = swallow(SystemError, remove_spaces, holder)

    def call():
        fail()
        calls.clear()

    no_leak(call, holder, callable_)
