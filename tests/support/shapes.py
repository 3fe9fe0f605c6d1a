"""The call shapes: each way of handing the one argument over that binds,
each that fails to bind with the message it must give, and the two call
slots to make them through."""

import operator
from functools import partial

from .calls import runtime_name


class PlainKey(str):
    """A str subclass that keeps str's own equality."""


class EqualKey(str):
    """A key whose own equality claims to match every name. Its equality is
    a native callable, so that allocation-failure runs can use it too: they
    keep Python frames out of the window where allocations fail."""

    __hash__ = str.__hash__
    __eq__ = staticmethod(partial(operator.is_not, None))


class UnequalKey(str):
    """A key whose own equality denies even its own content."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


def call_direct(f, args, kwargs):
    return f(*args, **kwargs)


def call_classic(f, args, kwargs):
    return type(f).__call__(f, *args, **kwargs)


CALLERS = {"call": call_direct, "classic slot": call_classic}

COUNT = "{name}() takes exactly 1 positional argument ({n} given)"
UNEXPECTED = "{name}() got an unexpected keyword argument '{key}'"
MULTIPLE = "{name}() got multiple values for keyword argument '{key}'"

# shape: (param, argument) -> (positional values, keyword dict)
BINDS = {
    "positional": lambda p, a: ((a,), {}),
    "keyword": lambda p, a: ((), {p: a}),
    "run-time keyword": lambda p, a: ((), {runtime_name(p): a}),
    "str subclass keyword": lambda p, a: ((), {PlainKey(p): a}),
    "subclass key saying equal": lambda p, a: ((), {EqualKey("zz"): a}),
}

# shape: ((param, argument) -> (positional values, keyword dict), message template, its fields)
FAILS = {
    "no argument": (lambda p, a: ((), {}), COUNT, {"n": 0}),
    "two positional": (lambda p, a: ((a, a), {}), COUNT, {"n": 2}),
    "three positional and the keyword": (lambda p, a: ((a, a, a), {p: a}), COUNT, {"n": 3}),
    "unknown keyword": (lambda p, a: ((), {"txt": a}), UNEXPECTED, {"key": "txt"}),
    "positional and the keyword": (lambda p, a: ((a,), {p: a}), MULTIPLE, {}),
    "positional and a run-time keyword": (lambda p, a: ((a,), {runtime_name(p): a}), MULTIPLE, {}),
    "positional and an unknown keyword": (lambda p, a: ((a,), {"txt": a}), UNEXPECTED, {"key": "txt"}),
    "unknown keyword first": (lambda p, a: ((), {"txt": a, p: a}), UNEXPECTED, {"key": "txt"}),
    "unknown keyword last": (lambda p, a: ((), {p: a, "txt": a}), UNEXPECTED, {"key": "txt"}),
    "subclass key saying different": (lambda p, a: ((), {UnequalKey(p): a}), UNEXPECTED, {}),
    "positional and a subclass key saying equal": (
        lambda p, a: ((a,), {EqualKey("zz"): a}),
        MULTIPLE,
        {"key": "zz"},
    ),
}


def fail_message(fn, template, fields):
    """The message of a binding failure of `fn` (a support.functions.Function)."""
    return template.format(name=fn.name, key=fields.get("key", fn.param), n=fields.get("n"))
