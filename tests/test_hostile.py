"""Hostile arguments: objects whose protocol methods raise, return the wrong
type, change the container being walked, call our functions again, drop
their own references or run the collector. Each call must agree with its
plain-Python expression (the same result, or the same exception with the
same message), and carry exactly the traceback entries of ours that the
failing steps add.

Each object graph is built twice from one drawn description, once wired to
our functions and once to the plain-Python ones (support/plain.py's NOTING),
so that both sides see the same sequence of protocol calls.
VANTREL_FUZZ_EXAMPLES sets the number of examples per property (the long run
is tools/fuzz_main.py).
"""

import collections
import gc
import os
import re
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import entries, show_on_terminal
from interpreter import UNITS_PER_LEVEL, c_recursion_budget, in_big_stack_thread, spending
from support.functions import BY_NAME, FUNCTIONS, GENEXPR, NAMES, ours
from support.plain import NOTING as PLAIN

OURS = ours()
PARAMETER = {fn.name: fn.param for fn in FUNCTIONS}
EXAMPLES = int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "150"))

# Calls of our functions made by the properties, re-entrant ones included.
CALLS = collections.Counter()


def entry(name, line):
    return BY_NAME[name].entry(line)


def counted(name):
    function = OURS[name]

    def call(argument):
        CALLS[name] += 1
        return function(argument)

    return call


SIDES = {"ours": {name: counted(name) for name in NAMES}, "plain": PLAIN}


# -- hostile objects -------------------------------------------------------------------

EXCEPTIONS = {
    "ValueError": ValueError,
    "KeyError": KeyError,
    "TypeError": TypeError,
    "IndexError": IndexError,
    "AttributeError": AttributeError,
    "StopIteration": StopIteration,
    "ZeroDivisionError": ZeroDivisionError,
}


class StopSubclass(StopIteration):
    pass


EXCEPTIONS["StopSubclass"] = StopSubclass

# Values of the wrong kind that a method may return.
POOL = {
    "int": 7,
    "negative": -1,
    "big": 2**70,
    "float": 2.5,
    "nan": float("nan"),
    "none": None,
    "true": True,
    "false": False,
    "str": "ab Cd",
    "empty str": "",
    "bytes": b"x y",
    "list": ["ab", "cD"],
    "empty list": [],
    "tuple": ("x", 1),
    "dict": {1: "a"},
}


def fresh(value):
    """A value of the pool, mutable ones copied for each side."""
    return type(value)(value) if isinstance(value, (list, dict)) else value


class Context:
    """One object graph's side, and the budgets that keep its hostility
    finite: both sides spend them in the same order."""

    def __init__(self, side):
        self.functions = SIDES[side]
        self.budget = collections.Counter(mutate=4, reenter=3, gc=2)
        self.tags = 0

    def spend(self, kind):
        if self.budget[kind] <= 0:
            return False
        self.budget[kind] -= 1
        return True

    def tag(self):
        self.tags += 1
        return self.tags


class Hostile:
    """Dispatches each protocol method through its plan: a tuple of
    actions, one per call in turn; later calls behave normally, so that
    every walk ends."""

    def __init__(self, ctx, plan, owner=None):
        self._ctx = ctx
        self._plan = dict(plan)
        self._calls = collections.Counter()
        self._owner = owner
        self._tag = ctx.tag()

    def _act(self, name, default, *args):
        plan = self._plan.get(name)
        if not plan:
            return default(*args)
        i = self._calls[name]
        self._calls[name] = i + 1
        if i >= len(plan):
            return default(*args)
        return perform(self, plan[i], default, args)

    def __hash__(self):
        # Not the address: set order must be the same on both sides.
        return hash(("hostile", self._tag))

    def _drop(self):
        pass


def perform(obj, action, default, args):
    kind = action[0]
    ctx = obj._ctx
    if kind == "raise":
        raise EXCEPTIONS[action[1]](f"{type(obj).__name__} {action[1]}")
    if kind == "return":
        return fresh(POOL[action[1]])
    if kind == "self":
        return obj
    if kind == "mutate" and obj._owner is not None and ctx.spend("mutate"):
        mutate(obj._owner, action[1])
    elif kind == "reenter" and ctx.spend("reenter"):
        _, name, target, catch = action
        argument = {"self": obj, "owner": obj._owner, "number": 5, "text": "x y"}[target]
        try:
            ctx.functions[name](argument)
        except Exception:
            if not catch:
                raise
    elif kind == "delete":
        # Drop the references the graph holds to this object (or that it
        # holds to what it is about to return).
        owner = obj._owner
        if owner is not None:
            for i, item in enumerate(owner):
                if item is obj:
                    del owner[i]
                    break
        obj._owner = None
        obj._drop()
        if ctx.spend("gc"):
            gc.collect(0)
    elif kind == "gc" and ctx.spend("gc"):
        gc.collect(action[1])
    return default(*args)


def mutate(owner, how):
    if how == "append":
        owner.append(3)
    elif how == "pop" and owner:
        owner.pop()
    elif how == "clear":
        owner.clear()
    elif how == "reverse":
        owner.reverse()
    elif how == "insert":
        owner.insert(0, 1)


def value_of(other):
    if isinstance(other, Item):
        return other.value
    if type(other) in (int, bool):
        return other
    return None


class Item(Hostile):
    """An element: hashed, compared, added and divided."""

    def __init__(self, ctx, value, plan, owner=None):
        super().__init__(ctx, plan, owner)
        self.value = value

    def __hash__(self):
        return self._act("__hash__", lambda: hash(self.value))

    def __eq__(self, other):
        def default():
            v = value_of(other)
            return NotImplemented if v is None else self.value == v

        return self._act("__eq__", default)

    def __lt__(self, other):
        def default():
            v = value_of(other)
            return NotImplemented if v is None else self.value < v

        return self._act("__lt__", default)

    def __bool__(self):
        return self._act("__bool__", lambda: bool(self.value))

    def __add__(self, other):
        def default():
            v = value_of(other)
            return NotImplemented if v is None else self.value + v

        return self._act("__add__", default)

    __radd__ = __add__

    def __truediv__(self, other):
        return self._act("__truediv__", lambda: self.value / other)

    def capitalize(self):
        return self._act("capitalize", lambda: str(self.value))


class Container(Hostile):
    """A collection of its own: truth, length, iteration, subscription."""

    def __init__(self, ctx, items, plan):
        super().__init__(ctx, plan)
        self.items = items

    def __bool__(self):
        return self._act("__bool__", lambda: bool(self.items))

    def __len__(self):
        return self._act("__len__", lambda: len(self.items))

    def __iter__(self):
        return self._act("__iter__", lambda: Iterator(self._ctx, self.items, self._plan))

    def __getitem__(self, key):
        return self._act("__getitem__", lambda: self.items[key])


class Iterator(Hostile):
    """Walks a live list by index, as a list iterator does."""

    def __init__(self, ctx, items, plan):
        super().__init__(ctx, {"__next__": plan.get("__next__", ())}, owner=items)
        self.items = items
        self.index = 0

    def __iter__(self):
        return self

    def __next__(self):
        def default():
            if self.index >= len(self.items):
                raise StopIteration
            self.index += 1
            return self.items[self.index - 1]

        return self._act("__next__", default)


class Text(Hostile):
    """A text-like object with split and replace of its own."""

    def __init__(self, ctx, text, parts, plan):
        super().__init__(ctx, plan)
        self.text = text
        self.parts = parts
        self.handing_over = False

    def _drop(self):
        self.handing_over = True

    def split(self):
        def default():
            parts = self.parts
            if self.handing_over:
                # the caller gets the only reference
                self.parts = None
            return parts

        return self._act("split", default)

    def replace(self, old, new):
        return self._act("replace", lambda: self.text.replace(old, new))

    def __getitem__(self, key):
        return self._act("__getitem__", lambda: self.text[key])


class Word(Hostile):
    def __init__(self, ctx, text, plan, owner):
        super().__init__(ctx, plan, owner)
        self.text = text

    def capitalize(self):
        return self._act("capitalize", lambda: self.text.capitalize())


def hostile_class(ctx, plan, kind):
    """A class whose __class_getitem__ follows `plan`; or, for "guarded",
    one whose metaclass refuses to give it."""
    if kind == "guarded":
        holder = Hostile(ctx, plan)

        class Guard(type):
            def __getattribute__(cls, name):
                if name == "__class_getitem__":
                    return holder._act("__getattribute__", lambda: type.__getattribute__(cls, name))
                return type.__getattribute__(cls, name)

        return Guard("Guarded", (), {"__class_getitem__": classmethod(lambda cls, key: ("guarded", key))})
    holder = Hostile(ctx, plan)

    def class_getitem(cls, key):
        def default():
            return ("class", key)

        return holder._act("__class_getitem__", default)

    cls = type("HostileClass", (), {"__class_getitem__": classmethod(class_getitem)})

    def drop():
        # the bound method being called is then the only reference left
        if "__class_getitem__" in vars(cls):
            delattr(cls, "__class_getitem__")

    holder._drop = drop
    return cls


# -- descriptions -----------------------------------------------------------------------


def action(methods_reenter=NAMES):
    return st.one_of(
        st.tuples(st.just("raise"), st.sampled_from(sorted(EXCEPTIONS))),
        st.tuples(st.just("return"), st.sampled_from(sorted(POOL))),
        st.tuples(st.just("self")),
        st.tuples(st.just("mutate"), st.sampled_from(["append", "pop", "clear", "reverse", "insert"])),
        st.tuples(
            st.just("reenter"),
            st.sampled_from(methods_reenter),
            st.sampled_from(["self", "owner", "number", "text"]),
            st.booleans(),
        ),
        st.tuples(st.just("delete")),
        st.tuples(st.just("gc"), st.sampled_from([0, 0, 0, 2])),
        st.tuples(st.just("default")),
    )


def plan(methods):
    actions = st.lists(action(), min_size=1, max_size=3).map(tuple)
    return st.dictionaries(st.sampled_from(methods), actions, max_size=3).map(lambda d: tuple(sorted(d.items())))


ITEM_METHODS = ["__hash__", "__eq__", "__lt__", "__bool__", "__add__", "__truediv__", "capitalize"]
CONTAINER_METHODS = ["__bool__", "__len__", "__iter__", "__next__", "__getitem__"]

scalar = st.one_of(
    st.integers(-3, 5).map(lambda v: ("int", v)),
    st.sampled_from([("float", 0.5), ("float", -2.0), ("str", "b"), ("str", "a")]),
)
element = st.one_of(scalar, st.tuples(st.just("item"), st.integers(-3, 5), plan(ITEM_METHODS)))
collection = st.one_of(
    st.tuples(st.sampled_from(["list", "tuple", "iter", "dict keys"]), st.lists(element, max_size=6)),
    st.tuples(st.just("container"), st.lists(element, max_size=6), plan(CONTAINER_METHODS)),
    st.tuples(st.just("value"), st.sampled_from(sorted(POOL))),
)

word = st.one_of(
    st.sampled_from([("str", "ab"), ("str", "cD"), ("str", "  ")]),
    st.tuples(st.just("word"), st.sampled_from(["xy", "Q", "ünd"]), plan(["capitalize"])),
    st.tuples(st.just("value"), st.sampled_from(["int", "none", "bytes", "str"])),
    st.tuples(st.just("item"), st.integers(0, 3), plan(["capitalize"])),
)
parts = st.one_of(
    st.tuples(st.sampled_from(["list", "tuple", "list subclass", "iter"]), st.lists(word, max_size=5)),
    st.tuples(st.just("container"), st.lists(word, max_size=5), plan(["__iter__", "__next__"])),
)
text = st.one_of(
    st.text(alphabet=" aBc\t\u00a0é", max_size=8).map(lambda s: ("str", s)),
    st.tuples(st.just("text"), st.text(alphabet=" aB", max_size=5), parts, plan(["split", "replace", "__getitem__"])),
    st.tuples(st.just("class"), st.sampled_from(["plain", "guarded"]), plan(["__class_getitem__", "__getattribute__"])),
    st.tuples(st.just("value"), st.sampled_from(sorted(POOL))),
    collection,
)


class ListSubclass(list):
    pass


def build(desc, ctx, owner=None):
    """The object graph a description stands for, wired to one side."""
    kind = desc[0]
    if kind in ("int", "float", "str"):
        return desc[1]
    if kind == "value":
        return fresh(POOL[desc[1]])
    if kind == "item":
        return Item(ctx, desc[1], desc[2], owner)
    if kind == "word":
        return Word(ctx, desc[1], desc[2], owner)
    if kind in ("list", "tuple", "iter", "dict keys", "list subclass"):
        items = ListSubclass() if kind == "list subclass" else []
        items.extend(build(d, ctx, items) for d in desc[1])
        if kind == "tuple":
            return tuple(items)
        if kind == "iter":
            return iter(items)
        if kind == "dict keys":
            try:
                return dict.fromkeys(items)
            except Exception:  # an element that cannot be hashed
                return {}
        return items
    if kind == "container":
        items = []
        items.extend(build(d, ctx, items) for d in desc[1])
        return Container(ctx, items, desc[2])
    if kind == "text":
        return Text(ctx, desc[1], build(desc[2], ctx), desc[3])
    if kind == "class":
        return hostile_class(ctx, desc[2], desc[1])
    raise AssertionError(desc)


# -- outcomes ------------------------------------------------------------------------------

ADDRESS = re.compile(r"0x[0-9a-f]+")


def norm(value, depth=0):
    if depth > 20:
        return ("deep",)
    if isinstance(value, Hostile):
        return (type(value).__name__, value._tag)
    if type(value) in (list, tuple, ListSubclass):
        return (type(value).__name__, [norm(v, depth + 1) for v in value])
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, type):
        return ("class", value.__name__)
    if isinstance(value, slice):
        return ("slice", norm(value.start), norm(value.stop), norm(value.step))
    if isinstance(value, (int, str, bytes, range)) or value is None:
        return (type(value).__name__, value)
    if isinstance(value, dict):
        return ("dict", [(norm(k, depth + 1), norm(v, depth + 1)) for k, v in value.items()])
    return ("other", type(value).__name__)


def outcome(call, argument, ours):
    try:
        result = call(argument)
    except BaseException as exc:  # noqa: BLE001 - compared below
        found = entries(exc) if ours else getattr(exc, "_expected", [])
        cause = type(exc.__cause__).__name__ if exc.__cause__ is not None else None
        return ("raised", type(exc).__name__, ADDRESS.sub("0x", str(exc)), found, cause, exc.__suppress_context__)
    return ("returned", norm(result))


def compare(name, desc, keyword=False):
    """Builds the graph twice and requires both sides to agree."""
    ours_ctx, plain_ctx = Context("ours"), Context("plain")
    ours_argument, plain_argument = build(desc, ours_ctx), build(desc, plain_ctx)
    function = OURS[name]
    if keyword:
        CALLS[name] += 1
        got = outcome(lambda a: function(**{PARAMETER[name]: a}), ours_argument, True)
    else:
        got = outcome(SIDES["ours"][name], ours_argument, True)
    want = outcome(PLAIN[name], plain_argument, False)
    assert got == want, (name, desc)
    # Both sides walked their graphs alike.
    assert ours_ctx.budget == plain_ctx.budget, (name, desc)
    return got


# Function and description strategy, per function.
ARGUMENTS = {
    "reverse_string": text,
    "capitalize_words": text,
    "remove_spaces": text,
    "process_list": collection,
    "find_max_min": collection,
    "calculate_average": collection,
}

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
    assert got[3] == [entry("capitalize_words", 7), entry("capitalize_words", 7)]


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
    ("reverse_string", PyText, "item", [[entry("reverse_string", 3)]]),
    ("capitalize_words", PyText, "Word", [[entry("capitalize_words", 7)], [entry("capitalize_words", 7), GENEXPR]]),
    ("remove_spaces", PyText, "replaced", [[entry("remove_spaces", 11)]]),
    ("process_list", PyData, [1, 2], [[entry("process_list", 3)], [entry("process_list", 5)]]),
    ("find_max_min", PyData, (2, 1), [[entry("find_max_min", 9)], [entry("find_max_min", 11)]]),
    ("calculate_average", PyData, 1.5, [[entry("calculate_average", 15)], [entry("calculate_average", 17)]]),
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
