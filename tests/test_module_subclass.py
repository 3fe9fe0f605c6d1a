"""Module execution on a module object whose class was changed to a
subclass of the module type before the exec step: with the exported main
flag set, renaming it to "__main__" goes through the subclass, and a
refusal fails the exec with the module's init entry; a later import of a
plain module then succeeds."""

import json

import pytest

from support.children import run_child

CHILD = """
import ctypes, importlib, importlib.util, json, sys, traceback, types

class Renamed(types.ModuleType):
    def __setattr__(self, name, value):
        calls.append(name)
        super().__setattr__(name, value)

class Fixed(types.ModuleType):
    @property
    def __name__(self):
        return "fixed"

calls = []
short = {short!r}
name = "vantrel." + short
spec = importlib.util.find_spec(name)
flag = ctypes.c_int32.in_dll(ctypes.CDLL(spec.origin), "module_is_main_vantrel__" + short)
flag.value = 1
module = importlib.util.module_from_spec(spec)
module.__class__ = {cls}
try:
    spec.loader.exec_module(module)
    failure = None
except Exception as exc:
    failure = [type(exc).__name__, str(exc),
               [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__) if f.filename.startswith("vantrel/")]]
flag.value = 0
named = vars(module).get("__name__")
sys.modules.pop(name, None)
again = importlib.import_module(name)
print(json.dumps({{
    "failure": failure,
    "__name__ in its dict": named,
    "__name__ set through the class": "__name__" in calls,
    "later import": [again.__name__, again.__class__.__name__, again is not module],
}}))
"""


@pytest.mark.parametrize("short", ["textops", "seqops"])
def test_a_subclass_that_refuses_the_name(short):
    out = json.loads(run_child(CHILD.format(short=short, cls="Fixed")).stdout)
    assert out == {
        "failure": ["AttributeError", "property '__name__' of 'Fixed' object has no setter",
                    [[f"vantrel/{short}", 1, f"init vantrel.{short}"]]],
        "__name__ in its dict": f"vantrel.{short}",
        "__name__ set through the class": False,
        "later import": [f"vantrel.{short}", "module", True],
    }


@pytest.mark.parametrize("short", ["textops", "seqops"])
def test_a_subclass_that_accepts_it(short):
    out = json.loads(run_child(CHILD.format(short=short, cls="Renamed")).stdout)
    assert out["failure"] is None
    assert out["__name__ in its dict"] == "__main__"
    assert out["__name__ set through the class"]
