"""The collector's view of a function object: it visits exactly the values
the function holds, whichever are set; a function dropped from its module
is freed and releases them, weak references first; one in a cycle of its
own is collected. Each runs in a child, which may change and drop the
module's functions."""

import json

import pytest

from support.children import run_child

HELD = """
import gc, json, sys, warnings
from vantrel import textops

f = textops.capitalize_words

def fresh(text):
    return "".join(list(text))

values = {
    "__module__": fresh("somewhere"),
    "__name__": fresh("name"),
    "__qualname__": fresh("qualified"),
    "__doc__": fresh("doc"),
    "__dict__": {"k": 1},
    "__defaults__": (object(),),
    "__kwdefaults__": {"k": object()},
    "__annotations__": {"return": object()},
}
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for name, value in values.items():
        setattr(f, name, value)
f._is_coroutine  # made on first read

def view():
    seen = gc.get_referents(f)
    held = {name: getattr(f, name) for name in (*values, "__globals__", "__code__", "_is_coroutine")}
    held = {name: value for name, value in held.items() if value is not None}
    return {
        "visited": sorted(name for name, value in held.items() if any(v is value for v in seen)),
        "count": len(seen),
        # each held value names the function among its referrers: the visit
        # stops at the value it looks for
        "referrer": sorted(name for name, value in held.items() if any(r is f for r in gc.get_referrers(value))),
    }

everything = view()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    del f.__module__
    f.__defaults__ = None
    del f.__kwdefaults__
emptied = view()
print(json.dumps({"everything": everything, "emptied": emptied}))
"""

ALL = sorted(
    ["__module__", "__name__", "__qualname__", "__doc__", "__dict__", "__defaults__", "__kwdefaults__",
     "__annotations__", "__globals__", "__code__", "_is_coroutine"]
)


def test_the_collector_visits_exactly_the_held_values():
    out = json.loads(run_child(HELD).stdout)
    assert out["everything"] == {"visited": ALL, "count": len(ALL), "referrer": ALL}
    # an empty slot is not visited (deleted __module__ reads as None)
    left = [n for n in ALL if n not in ("__module__", "__defaults__", "__kwdefaults__")]
    assert out["emptied"] == {"visited": left, "count": len(left), "referrer": left}


FREED = """
import gc, json, sys, warnings, weakref
from vantrel import textops

f = textops.{name}
marker = object()
defaults = (marker,)
kwdefaults = {{"k": marker}}
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    f.__defaults__ = defaults
    f.__kwdefaults__ = kwdefaults
f.__doc__ = marker
if {delete_module}:
    del f.__module__
{cycle}
# Counted from C: from 3.14 a count taken in a comprehension may or may not
# include the loop's own reference to the item, as its loop is specialized.
watched = (defaults, kwdefaults, marker)
counts = list(map(sys.getrefcount, watched))
calls = []
ref = weakref.ref(f, calls.append)
delattr(textops, {name!r})  # the module dict no longer holds it
del f
collected = gc.collect() if {collect} else None
after = list(map(sys.getrefcount, watched))
print(json.dumps({{
    "gone": ref() is None,
    "callback": len(calls),
    "released": [a - b for a, b in zip(counts, after)],
    "collected": collected,
    # the other functions are unaffected
    "others": [textops.reverse_string("ab"), textops.remove_spaces("a b")] if {name!r} == "capitalize_words" else None,
}}))
"""


@pytest.mark.parametrize(
    "name, delete_module, cycle, collect",
    [
        ("capitalize_words", False, "", False),
        ("capitalize_words", True, "", False),
        # the function's own dict, made after it, holds it: the collector
        # clears the function first, and frees it when its dict goes
        ("reverse_string", False, "f.me = f", True),
        ("reverse_string", True, "f.me = f", True),
    ],
    ids=["dropped", "dropped without __module__", "cycle", "cycle without __module__"],
)
def test_a_function_nobody_holds_is_freed_with_what_it_held(name, delete_module, cycle, collect):
    code = FREED.format(name=name, delete_module=delete_module, cycle=cycle, collect=collect)
    out = json.loads(run_child(code).stdout)
    assert out["gone"] and out["callback"] == 1
    # defaults and kwdefaults held once each; the marker by __doc__
    assert out["released"] == [1, 1, 1]
    if collect:
        assert out["collected"] >= 2  # the function and its dict
    else:
        assert out["others"] == ["ba", "ab"]
