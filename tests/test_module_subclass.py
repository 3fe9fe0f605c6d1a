"""Module execution on a module object whose class was changed to a
subclass of the module type before the exec step: with the exported main
flag set, renaming it to "__main__" goes through the subclass, and a
refusal fails the exec with the module's init entry; a later import of a
plain module then succeeds."""

import pytest

from support.children import module_child
from support.functions import SHORTS, init_entry

# A child with support.children's prelude; `cls` names the subclass.
CHILD = """
import types

class Renamed(types.ModuleType):
    def __setattr__(self, name, value):
        calls.append(name)
        super().__setattr__(name, value)

class Fixed(types.ModuleType):
    @property
    def __name__(self):
        return "fixed"

calls = []
spec = importlib.util.find_spec(name)
flag = main_flag(spec)
flag.value = 1
module = importlib.util.module_from_spec(spec)
module.__class__ = {"Renamed": Renamed, "Fixed": Fixed}[cls]
try:
    spec.loader.exec_module(module)
    failure = None
except Exception as exc:
    failure = (type(exc).__name__, str(exc), entries(exc))
flag.value = 0
named = vars(module).get("__name__")
sys.modules.pop(name, None)
again = importlib.import_module(name)
report({
    "failure": failure,
    "__name__ in its dict": named,
    "__name__ set through the class": "__name__" in calls,
    "later import": [again.__name__, again.__class__.__name__, again is not module],
})
"""


@pytest.mark.parametrize("short", SHORTS)
def test_a_subclass_that_refuses_the_name(short):
    out = module_child(CHILD, short, cls="Fixed")
    assert out == {
        "failure": ("AttributeError", "property '__name__' of 'Fixed' object has no setter", [init_entry(short)]),
        "__name__ in its dict": f"vantrel.{short}",
        "__name__ set through the class": False,
        "later import": [f"vantrel.{short}", "module", True],
    }


@pytest.mark.parametrize("short", SHORTS)
def test_a_subclass_that_accepts_it(short):
    out = module_child(CHILD, short, cls="Renamed")
    assert out["failure"] is None
    assert out["__name__ in its dict"] == "__main__"
    assert out["__name__ set through the class"]
