"""Module state beyond what test_import.py covers: the transitions taken
while an exec run is under way (reached from Python code that the run
itself calls: the version warning's display hook, a builtins module
__getattr__), the builtin capture's failure kinds, warnings that fail the
run, the ModuleState being replaced by a later run, functions of a
discarded module, and a registry module that is not a module. Every case
runs in a fresh interpreter and must leave it usable.
"""

import textwrap

import pytest

from support.children import CHILD_TIMEOUT, module_child
from interpreter import LATER_MINOR, version_warning
from support import functions
from support.functions import INTERPRETER_CHANGE, SHORTS, of_module, reinitialisation_refused

# What these children add to the module prelude: failures as lists, the
# interpreter's version set for the run, and an exec run made while the
# version warning shows.
HELPERS = """
import warnings
from interpreter import LATER_MINOR, VERSION, SharedGilInterpreter, set_py_version

def failure(call, *args):
    try:
        call(*args)
    except BaseException as exc:
        return [type(exc).__name__, str(exc), [list(e) for e in entries(exc)]]
    return None

def set_version(major, minor):
    try:
        set_py_version(major, minor)
    except OSError:
        report("no mprotect")
        raise SystemExit

# Executes the module with a newer interpreter version showing, so that the
# run warns and `hook` runs as the warning's display, mid-run.
def exec_while_warning(module, hook):
    set_version(*LATER_MINOR)
    warnings.simplefilter("always")
    warnings.showwarning = hook
    try:
        module.__spec__.loader.exec_module(module)
    finally:
        warnings.showwarning = warnings._showwarning_orig
        set_version(*VERSION)
"""


def child(code, short, **values):
    out = module_child(HELPERS + textwrap.dedent(code), short, **values)
    if out == "no mprotect":
        pytest.skip("mprotect refused to make Py_Version writable")
    return out


def init_entry(short, line=1):
    """As failure() in the children reports it: lists, not tuples."""
    return [list(functions.init_entry(short, line))]


def refused(short):
    return ["RuntimeError", reinitialisation_refused(short), []]


# -- while an exec run is under way ------------------------------------------------------

# The version warning's display hook runs Python code during the version
# check, with the run under way: the module reference is set, nothing is
# bound yet.
DURING_WARNING = """
spec = importlib.util.find_spec(name)
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
seen = {}

def hook(message, category, filename, lineno, file=None, line=None):
    seen["created"] = importlib.util.module_from_spec(spec) is first
    seen["exec other"] = failure(spec.loader.exec_module, second)
    seen["exec same"] = failure(spec.loader.exec_module, first)
    seen["bound so far"] = [f for f, _, _ in SMOKE if f in vars(first)]

exec_while_warning(first, hook)
seen["first works"] = works(first)
seen["second filled"] = [f for f, _, _ in SMOKE if f in vars(second)]
report(seen)
"""


@pytest.mark.parametrize("short", SHORTS)
def test_transitions_while_executing(short):
    out = child(DURING_WARNING, short)
    assert out == {
        # create hands back the module being executed
        "created": True,
        # exec with another module: refused, the run goes on
        "exec other": refused(short),
        # exec with the same module: 0 at once, nothing done
        "exec same": None,
        "bound so far": [],
        "first works": True,
        "second filled": [],
    }


INTERPRETERS_DURING_WARNING = """
spec = importlib.util.find_spec(name)
module = importlib.util.module_from_spec(spec)
sub = SharedGilInterpreter()
seen = {}

def hook(*args, **kwargs):
    seen["sub"] = sub.run(f"import {name}")

exec_while_warning(module, hook)
seen["works"] = works(module)
report(seen)
"""


@pytest.mark.parametrize("short", SHORTS)
def test_another_interpreter_while_executing(short):
    out = child(INTERPRETERS_DURING_WARNING, short)
    assert out == {"sub": ("ImportError", INTERPRETER_CHANGE), "works": True}


# A builtins module __getattr__ runs Python code while seqops captures its
# builtins, after registration: the module is in sys.modules, its functions
# not yet bound.
DURING_CAPTURE = """
import builtins
spec = importlib.util.find_spec(name)
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
real_max = builtins.max
seen = {}

def lookup(attribute):
    if attribute != "max":
        raise AttributeError(attribute)
    seen["registered"] = sys.modules.get(name) is first
    seen["created"] = importlib.util.module_from_spec(spec) is first
    seen["exec other"] = failure(spec.loader.exec_module, second)
    seen["exec same"] = failure(spec.loader.exec_module, first)
    seen["bound so far"] = [f for f, _, _ in SMOKE if f in vars(first)]
    return real_max

del builtins.max
builtins.__getattr__ = lookup
try:
    sys.modules.pop(name, None)
    spec.loader.exec_module(first)
finally:
    del builtins.__getattr__
    builtins.max = real_max
seen["first works"] = works(first)
report(seen)
"""


def test_transitions_while_capturing_builtins():
    out = child(DURING_CAPTURE, "seqops")
    assert out == {
        "registered": True,
        "created": True,
        "exec other": refused("seqops"),
        "exec same": None,
        "bound so far": [],
        "first works": True,
    }


# -- the builtin capture -------------------------------------------------------------------

CAPTURE = """
import builtins
spec = importlib.util.find_spec(name)  # importlib itself needs max
real = {b: getattr(builtins, b) for b in ("max", "min", "sum")}

class Missing(AttributeError):
    pass

def lookup(attribute):
    if attribute == missing:
        if how == "plain":
            raise AttributeError(attribute)
        if how == "subclass":
            raise Missing(attribute)
        if how == "other":
            raise LookupError(attribute)
        if how == "replaced":
            return lambda data: 100
    raise AttributeError(attribute)

delattr(builtins, missing)
builtins.__getattr__ = lookup
failed = importlib.util.module_from_spec(spec)
caught = None
try:
    spec.loader.exec_module(failed)
except BaseException as exc:
    caught = exc
finally:
    del builtins.__getattr__
    setattr(builtins, missing, real[missing])
outcome = caught and [type(caught).__name__, str(caught), [list(e) for e in entries(caught)]]
sys.modules.pop(name, None)
module = importlib.import_module(name)
report({
    "outcome": outcome,
    "new module": module is not failed,
    "works": works(module) if outcome else None,
    "results": [module.find_max_min([3, 1, 2]), module.calculate_average([1, 2])],
})
"""


@pytest.mark.parametrize("missing", ["max", "min", "sum"])
@pytest.mark.parametrize("how", ["plain", "subclass", "other", "replaced"])
def test_builtin_capture(missing, how):
    out = child(CAPTURE, "seqops", missing=missing, how=how)
    if how == "replaced":
        # The replacement found in the builtins module is what is captured.
        expected = {"max": [(100, 1), 1.5], "min": [(3, 100), 1.5], "sum": [(3, 1), 50.0]}[missing]
        assert out == {"outcome": None, "new module": False, "works": None, "results": expected}
        return
    if how == "other":
        # Any error but AttributeError propagates unchanged.
        outcome = ["LookupError", missing, init_entry("seqops")]
    else:
        outcome = ["NameError", f"name '{missing}' is not defined", init_entry("seqops")]
    assert out == {"outcome": outcome, "new module": True, "works": True, "results": [(3, 1), 1.5]}


REPLACED_STATE = """
import builtins
spec = importlib.util.find_spec(name)
real_max, real_sum = builtins.max, builtins.sum
# Run 1 captures a fake max, then fails at sum.
builtins.max = lambda data: "fake"
del builtins.sum
first = importlib.util.module_from_spec(spec)
outcome = failure(spec.loader.exec_module, first)
builtins.max, builtins.sum = real_max, real_sum
sys.modules.pop(name, None)
# Run 2 repeats every step: the entries of run 1 are replaced.
module = importlib.import_module(name)
report({"outcome": outcome, "new": module is not first,
        "results": [module.find_max_min([3, 1, 2]), module.calculate_average([1, 2])],
        "failed module bound": [f for f, _, _ in SMOKE if f in vars(first)]})
"""


def test_a_later_run_replaces_the_captured_builtins():
    out = child(REPLACED_STATE, "seqops")
    assert out == {
        "outcome": ["NameError", "name 'sum' is not defined", init_entry("seqops")],
        "new": True,
        "results": [(3, 1), 1.5],
        "failed module bound": [],
    }


# -- warnings that fail the run --------------------------------------------------------------

WARNING_FAILS = """
spec = importlib.util.find_spec(name)

class Shown(Exception):
    pass

def hook(*args, **kwargs):
    raise Shown("shown")

set_version(*LATER_MINOR)
warnings.simplefilter("always")
if how == "hook raises":
    warnings.showwarning = hook
else:
    warnings.filterwarnings("error", category=RuntimeWarning)
first = importlib.util.module_from_spec(spec)
outcome = failure(spec.loader.exec_module, first)
registered = sys.modules.get(name) is first
warnings.resetwarnings()
warnings.showwarning = warnings._showwarning_orig
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    sys.modules.pop(name, None)
    module = importlib.import_module(name)
report({"outcome": outcome, "registered": registered, "new": module is not first,
        "works": works(module), "warned again": [str(w.message) for w in caught]})
"""


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("how", ["hook raises", "filter by category"])
def test_a_failing_version_warning(short, how):
    out = child(WARNING_FAILS, short, how=how)
    message = version_warning(short, LATER_MINOR)
    assert out == {
        # The version check comes before the strings are made: no init
        # entry, nothing registered.
        "outcome": ["Shown", "shown", []] if how == "hook raises" else ["RuntimeWarning", message, []],
        "registered": False,
        "new": True,
        "works": True,
        "warned again": [message],
    }


# -- functions of a discarded module ------------------------------------------------------------

# An allocation failure while the functions are made and bound leaves the
# earlier functions bound in the discarded module; they must keep working after
# a later import succeeds. Each k runs in a child forked from a process in which
# the library is not loaded yet, but the other one is: with the shared types
# already made, making each function has allocations of its own to fail.
DISCARDED = """
from support.faults import forked_sweep, with_allocation_failing
importlib.import_module(other)
spec = importlib.util.find_spec(name)

def run(k):
    module = importlib.util.module_from_spec(spec)
    _, caught, pending = with_allocation_failing(k, lambda: spec.loader.exec_module(module))
    found = [list(e) for e in entries(caught)] if caught is not None else []
    if not found or found[0][1] == 1:
        return {"pending": pending}
    sys.modules.pop(name, None)
    fresh = importlib.import_module(name)
    old = [getattr(module, f) for f, _, _ in SMOKE if f in vars(module)]
    return {
        "pending": pending,
        "type": type(caught).__name__,
        "line": found[0][1],
        "bound": [f.__name__ for f in old],
        "old work": [f(a) == e for f, (_, a, e) in zip(old, SMOKE)],
        "old failure": failure(old[0]),
        "old globals": old[0].__globals__ is vars(module),
        "fresh works": works(fresh),
    }

def both_lines(runs):
    return len({run["line"] for run in runs if "line" in run}) == 2

report(forked_sweep(run, 5000, ALARM, enough=both_lines))
"""


@pytest.mark.parametrize("short", SHORTS)
def test_functions_of_a_discarded_module_keep_working(short):
    other = "vantrel." + next(s for s in SHORTS if s != short)
    runs = child(DISCARDED, short, ALARM=CHILD_TIMEOUT, other=other)
    assert "crash" not in runs[-1] and "harness" not in runs[-1], runs[-1]
    found = {}
    for run in runs:
        if "line" in run:
            found.setdefault(run["line"], run)
    # Making the second function failed, then making the third.
    order = of_module(short)
    assert sorted(found) == [fn.line for fn in order[1:]], runs
    for count, fn in enumerate(order[1:], start=1):
        result = found[fn.line]
        assert result["type"] == "MemoryError", result
        assert result["bound"] == [f.name for f in order[:count]], result
        assert all(result["old work"]) and result["old globals"] and result["fresh works"], result
        # A failure still carries the function's own entry.
        assert result["old failure"][2] == [list(order[0].entry())], result


# -- the registry module ------------------------------------------------------------------------------

REGISTRY = """
import types
importlib.import_module(other)  # makes the registry and the shared types
(registry_name,) = [k for k in sys.modules if k.startswith("_vantrel_frame")]
registry = sys.modules[registry_name]
types_before = {k: v for k, v in vars(registry).items() if isinstance(v, type)}
sys.modules[registry_name] = plant
module = importlib.import_module(name)
report({
    "works": works(module),
    "registry now a module": isinstance(sys.modules[registry_name], types.ModuleType),
    "other still works": [getattr(sys.modules[other], f)(arg) for f, arg in OTHER_CALLS],
})
"""


OTHER_CALLS = {"textops": [("reverse_string", "ab")], "seqops": [("calculate_average", [1, 3])]}


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("plant", ["None", "an int", "an empty module"])
def test_a_registry_that_is_not_a_module(short, plant):
    # The registry is looked up as a module: an entry that is not one is
    # replaced by a new registry, in which the types are made again; an empty
    # module gets them made in it.
    other = "seqops" if short == "textops" else "textops"
    code = REGISTRY.replace(
        "sys.modules[registry_name] = plant",
        "sys.modules[registry_name] = "
        + {"None": "None", "an int": "12345", "an empty module": "types.ModuleType(registry_name)"}[plant],
    )
    out = child(code, short, other="vantrel." + other, OTHER_CALLS=OTHER_CALLS[other])
    assert out == {"works": True, "registry now a module": True, "other still works": [{"textops": "ba", "seqops": 2.0}[other]]}
