"""The hostile-object grammar: descriptions of argument graphs whose
protocol methods follow a plan (raise, return the wrong type, change the
container being walked, call our functions again, drop their own references
or run the collector), the hypothesis strategies that draw them, the graph a
description stands for on either side, and the comparison of the two
sides' outcomes.

A description is built twice, once wired to our functions and once to the
plain-Python ones (support/plain.py's NOTING), so that both sides see the
same sequence of protocol calls. The libraries are imported only when a
graph first calls one of ours (or OURS is asked for).
"""

import collections
import functools
import gc
import re

from hypothesis import strategies as st

from .functions import FUNCTIONS, NAMES, entries, ours
from .plain import NOTING as PLAIN

PARAMETER = {fn.name: fn.param for fn in FUNCTIONS}

# Calls of our functions made through the graphs and compare(), re-entrant
# ones included.
CALLS = collections.Counter()


@functools.cache
def _ours():
    return ours()


def __getattr__(name):
    # OURS imports the libraries, so only when first asked for.
    if name == "OURS":
        return _ours()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def counted(name):
    function = _ours()[name]

    def call(argument):
        CALLS[name] += 1
        return function(argument)

    return call


@functools.cache
def sides():
    """The functions each side's graphs call, by name."""
    return {"ours": {name: counted(name) for name in NAMES}, "plain": PLAIN}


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
        self.functions = sides()[side]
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
    function = _ours()[name]
    if keyword:
        CALLS[name] += 1
        got = outcome(lambda a: function(**{PARAMETER[name]: a}), ours_argument, True)
    else:
        got = outcome(sides()["ours"][name], ours_argument, True)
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
