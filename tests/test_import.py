"""Import-time behaviour of both modules, each case in a fresh interpreter.

The library state (module reference, recorded interpreter, captured
builtins) lives once per process, so every case runs in a child.
"""

import textwrap

import pytest

from support.children import module_child
from interpreter import LATER_MAJOR, LATER_MINOR, VERSION, version_warning
from support.functions import BY_NAME, INTERPRETER_CHANGE, SHORTS, init_entry, of_module, reinitialisation_refused

# Each module's functions in the order it binds them, and its first
# function's call, which shows that the functions work after an import.
FUNCTIONS = {short: tuple(fn.name for fn in of_module(short)) for short in SHORTS}
SMOKE = {short: (of_module(short)[0].name, *of_module(short)[0].smoke) for short in SHORTS}


def probe(*pieces, short, env=None, **values):
    """Runs the code `pieces` in a child with `short`, `values` and the
    helpers of support.children.MODULE_PRELUDE in scope and returns the literal that its last `report`
    printed."""
    return module_child("".join(textwrap.dedent(piece) for piece in pieces), short, env=env, **values)


# --- a fresh import ---------------------------------------------------------


@pytest.mark.parametrize("short", SHORTS)
def test_fresh_namespace(short):
    out = probe(
        """
        import builtins
        module = importlib.import_module(name)
        keys = list(vars(module))
        report({
            "name": module.__name__,
            "doc is None": module.__doc__ is None,
            "builtins": vars(module)["__builtins__"] is builtins,
            "test": (type(module.__test__).__name__, module.__test__),
            "after builtins": keys[keys.index("__builtins__") + 1:],
            "registered": sys.modules[name] is module,
            "works": smoke(module),
        })
        """,
        short=short,
    )
    assert out == {
        "name": f"vantrel.{short}",
        "doc is None": True,
        "builtins": True,
        "test": ("dict", {}),
        "after builtins": [*FUNCTIONS[short], "__test__"],
        "registered": True,
        "works": SMOKE[short][2],
    }


# --- the create step and the attributes of the module spec object ------------------------------

BASE_SPEC = {
    "loader": "the loader",
    "origin": "/somewhere/module.so",
    "parent": "vantrel",
    "submodule_search_locations": ["/somewhere"],
}
TARGET = {
    "loader": "__loader__",
    "origin": "__file__",
    "parent": "__package__",
    "submodule_search_locations": "__path__",
}


def expected_namespace(short, spec):
    # What a new module object starts with, before anything is copied.
    namespace = {
        "__name__": f"vantrel.{short}",
        "__doc__": None,
        "__package__": None,
        "__loader__": None,
        "__spec__": None,
    }
    for attribute, value in spec.items():
        if value is None and attribute == "submodule_search_locations":
            continue
        namespace[TARGET[attribute]] = value
    return namespace


CREATE = """
class Spec:
    pass

spec = Spec()
spec.name = name
for attribute, value in attributes.items():
    setattr(spec, attribute, value)
if raising is not None:
    error = {"ValueError": ValueError, "AttributeError": type("Missing", (AttributeError,), {})}[raising[1]]
    def unreadable(self):
        raise error("unreadable " + raising[0])
    setattr(Spec, raising[0], property(unreadable))

# The create slot, driven the way the import system drives it, with a spec
# object of our own (the file loader would insist on a real origin).
library = ctypes.PyDLL(importlib.util.find_spec(name).origin)
definition = getattr(library, "PyInit_" + short)
definition.restype = ctypes.c_void_p
from_definition = ctypes.pythonapi.PyModule_FromDefAndSpec2
from_definition.restype = ctypes.py_object
from_definition.argtypes = (ctypes.c_void_p, ctypes.py_object, ctypes.c_int)
try:
    module = from_definition(definition(), spec, 1013)
except Exception as exc:
    report(("raised", type(exc).__name__, str(exc), entries(exc)))
else:
    report(("made", vars(module)))
"""


def without(key):
    return {k: v for k, v in BASE_SPEC.items() if k != key}


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize(
    "attributes",
    [
        pytest.param(BASE_SPEC, id="all-present"),
        pytest.param({**BASE_SPEC, "submodule_search_locations": None}, id="no-search-locations"),
        pytest.param({**BASE_SPEC, "origin": None}, id="origin-none"),
        *(pytest.param(without(key), id=f"lacks-{key}") for key in BASE_SPEC),
    ],
)
def test_create_copies_spec_attributes(short, attributes):
    out = probe(CREATE, short=short, attributes=attributes, raising=None)
    assert out == ("made", expected_namespace(short, attributes))


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("attribute", list(BASE_SPEC))
def test_create_fails_when_a_spec_attribute_cannot_be_read(short, attribute):
    out = probe(CREATE, short=short, attributes=without(attribute), raising=(attribute, "ValueError"))
    assert out == ("raised", "ValueError", f"unreadable {attribute}", [])


@pytest.mark.parametrize("short", SHORTS)
def test_create_accepts_an_attribute_error_subclass(short):
    out = probe(CREATE, short=short, attributes=without("origin"), raising=("origin", "AttributeError"))
    assert out == ("made", expected_namespace(short, without("origin")))


# --- once per process ---------------------------------------------------------


@pytest.mark.parametrize("short", SHORTS)
def test_reimport_and_reload_return_the_same_namespace(short):
    out = probe(
        """
        module = importlib.import_module(name)
        module.marker = "set meanwhile"
        del module.__test__  # a second exec run would bind it again
        functions_before = [getattr(module, f) for f in functions]
        del sys.modules[name]
        again = importlib.import_module(name)
        reloaded = importlib.reload(module)
        report({
            "same module": (again is module, reloaded is module),
            "marker": module.marker,
            "__test__ back": "__test__" in vars(module),
            "same functions": all(getattr(module, f) is g for f, g in zip(functions, functions_before)),
        })
        """,
        short=short,
    )
    assert out == {
        "same module": (True, True),
        "marker": "set meanwhile",
        "__test__ back": False,
        "same functions": True,
    }


@pytest.mark.parametrize("short", SHORTS)
def test_second_module_object_from_one_spec_is_refused(short):
    out = probe(
        """
        spec = importlib.util.find_spec(name)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        distinct = first is not second
        spec.loader.exec_module(first)
        snapshot = dict(vars(first))
        try:
            spec.loader.exec_module(second)
            refusal = None
        except Exception as exc:
            refusal = (type(exc).__name__, str(exc), entries(exc))
        intact = vars(first) == snapshot and all(vars(first)[k] is v for k, v in snapshot.items())
        spec.loader.exec_module(first)
        unchanged = list(vars(first)) == list(snapshot) and all(
            vars(first)[k] is v for k, v in snapshot.items())
        report({
            "distinct": distinct,
            "refusal": refusal,
            "first intact": intact,
            "second filled": [k for k in ("__builtins__", *functions, "__test__") if k in vars(second)],
            "twice unchanged": unchanged,
            "registered": sys.modules.get(name) is first,
            "create hands back": importlib.util.module_from_spec(spec) is first,
            "works": smoke(first),
        })
        """,
        short=short,
    )
    assert out == {
        "distinct": True,
        "refusal": ("RuntimeError", reinitialisation_refused(short), []),
        "first intact": True,
        "second filled": [],
        "twice unchanged": True,
        "registered": True,
        "create hands back": True,
        "works": SMOKE[short][2],
    }


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("occupant", ["free", "None", "object"])
def test_registration_under_the_dotted_name(short, occupant):
    out = probe(
        """
        path = importlib.util.find_spec(name).origin
        plant = {"free": None, "None": None, "object": object()}[occupant]
        if occupant != "free":
            sys.modules[name] = plant
        spec = importlib.util.spec_from_file_location(short, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get(name, "absent")
        report({
            "__name__": module.__name__,
            "entry": "module" if entry is module else ("plant" if entry is plant else repr(entry)),
            "function module": getattr(module, functions[0]).__module__,
        })
        """,
        short=short,
        occupant=occupant,
    )
    assert out == {
        "__name__": short,
        "entry": "module" if occupant == "free" else "plant",
        "function module": f"vantrel.{short}",
    }


@pytest.mark.parametrize("short", SHORTS)
def test_exported_flag_makes_the_module_main(short):
    out = probe(
        """
        spec = importlib.util.find_spec(name)
        flag = main_flag(spec)
        initial = flag.value
        flag.value = 1
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        report({
            "initial": initial,
            "__name__": module.__name__,
            "function modules": {getattr(module, f).__module__ for f in functions},
            "registered": sys.modules.get(name) is module,
            "__main__ untouched": sys.modules["__main__"] is not module,
        })
        """,
        short=short,
    )
    assert out == {
        "initial": 0,
        "__name__": "__main__",
        "function modules": {f"vantrel.{short}"},
        "registered": True,
        "__main__ untouched": True,
    }


# --- one interpreter per process ----------------------------------------------

INTERPRETERS = """
from interpreter import SharedGilInterpreter
sub = SharedGilInterpreter()

def in_main(code):
    try:
        exec(code, {"importlib": importlib, "sys": sys})
        return "ok"
    except Exception as exc:
        return (type(exc).__name__, str(exc), entries(exc))

def in_sub(code):
    return sub.run(code)

def importer(module):
    return f"import sys, importlib; sys.modules.pop({module!r}, None); importlib.import_module({module!r})"
"""


def refused_in_main():
    return ("ImportError", INTERPRETER_CHANGE, [])


def refused_in_sub():
    return ("ImportError", INTERPRETER_CHANGE)


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("first", ["main", "sub"])
def test_only_the_first_creating_interpreter_is_admitted(short, first):
    out = probe(
        INTERPRETERS,
        """
        order = (in_main, in_sub) if first == "main" else (in_sub, in_main)
        report([run(importer(name)) for run in (*order, order[0])])
        """,
        short=short,
        first=first,
    )
    refused = refused_in_sub() if first == "main" else refused_in_main()
    # The refusal leaves the first interpreter's claim as it was.
    assert out == ["ok", refused, "ok"]


def test_the_two_modules_bind_to_different_interpreters():
    out = probe(
        INTERPRETERS,
        """
        report([
            in_main(importer("vantrel.textops")),
            in_sub(importer("vantrel.seqops")),
            in_main(importer("vantrel.seqops")),
            in_sub(importer("vantrel.textops")),
        ])
        """,
        short="textops",
    )
    assert out == ["ok", "ok", refused_in_main(), refused_in_sub()]


def test_a_failed_first_import_still_claims_the_interpreter():
    out = probe(
        INTERPRETERS,
        """
        attempt = (
            "import builtins, importlib.util\\n"
            "spec = importlib.util.find_spec('vantrel.seqops')\\n"
            "saved = builtins.max\\n"
            "del builtins.max\\n"
            "try:\\n"
            "    spec.loader.exec_module(importlib.util.module_from_spec(spec))\\n"
            "finally:\\n"
            "    builtins.max = saved\\n"
        )
        report([in_sub(attempt), in_main(importer(name)), in_sub(importer(name))])
        """,
        short="seqops",
    )
    assert out == [
        ("NameError", "name 'max' is not defined"),
        refused_in_main(),
        "ok",
    ]


ISOLATED = """
import os
try:
    import _interpreters as xi  # the name from 3.13 on
    def new_isolated():
        return xi.create("isolated")
except ImportError:
    import _xxsubinterpreters as xi
    def new_isolated():
        return xi.create(isolated=True)

IMPORT_AND_SAY = '''
import os
try:
    import {module}
    said = "loaded"
except ImportError as exc:
    said = f"{{type(exc).__name__}}: {{exc}}"
os.write({fd}, said.encode())
'''

def in_isolated(module):
    read, write = os.pipe()
    sub = new_isolated()
    try:
        xi.run_string(sub, IMPORT_AND_SAY.format(module=module, fd=write))
    finally:
        xi.destroy(sub)
        os.close(write)
    with os.fdopen(read) as said:
        return said.read()
"""


def test_an_isolated_subinterpreter_refuses_both_modules_before_they_run():
    out = probe(
        ISOLATED,
        """
        refusals = [in_isolated(m) for m in ("vantrel.textops", "vantrel.seqops")]
        # The interpreter's own refusal, of a test module of its own that
        # no isolated interpreter may load either, where it is installed.
        import importlib.util
        has_reference = importlib.util.find_spec("_testsinglephase") is not None
        reference = in_isolated("_testsinglephase") if has_reference else None
        # Neither module ran there, so neither library is claimed.
        import vantrel.seqops, vantrel.textops
        report((refusals, reference, vantrel.textops.reverse_string("ab"), vantrel.seqops.process_list([2, 1])))
        """,
        short="textops",
    )
    refusals, reference, *works = out
    assert len(refusals) == len(SHORTS), refusals
    assert all(r.startswith("ImportError: ") and f"vantrel.{short}" in r for r, short in zip(refusals, SHORTS)), refusals
    if reference is not None:
        assert reference.startswith("ImportError: ") and "_testsinglephase" in reference, reference
        assert refusals == [reference.replace("_testsinglephase", f"vantrel.{short}") for short in SHORTS]
    assert works == ["ba", [1, 2]]


# --- the version check ----------------------------------------------------------

SET_VERSION = """
import warnings
from interpreter import set_py_version
try:
    set_py_version(major, minor, micro, release)
except OSError as exc:
    report(("no mprotect", exc.errno))
    raise SystemExit
"""


def version_probe(code, short, version):
    major, minor, micro, release = version
    out = probe(SET_VERSION, code, short=short, major=major, minor=minor, micro=micro, release=release)
    if isinstance(out, tuple) and out and out[0] == "no mprotect":
        pytest.skip(f"mprotect refused to make Py_Version writable (errno {out[1]})")
    return out


@pytest.mark.parametrize(
    "short, version, warned",
    [
        pytest.param("textops", (*LATER_MINOR, 0, 0xF0), version_warning("textops", LATER_MINOR), id="textops-minor"),
        pytest.param("seqops", (*LATER_MINOR, 0, 0xF0), version_warning("seqops", LATER_MINOR), id="seqops-minor"),
        pytest.param("textops", (*LATER_MAJOR, 1, 0xF0), version_warning("textops", LATER_MAJOR), id="textops-major"),
        # Micro, release level and serial do not count.
        pytest.param("seqops", (*VERSION, 99, 0xA3), None, id="seqops-micro-and-level"),
    ],
)
def test_version_mismatch_warns_and_goes_on(short, version, warned):
    out = version_probe(
        """
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = importlib.import_module(name)
        report(([(w.category.__name__, str(w.message)) for w in caught], smoke(module)))
        """,
        short,
        version,
    )
    assert out == ([("RuntimeWarning", warned)] if warned else [], SMOKE[short][2])


@pytest.mark.parametrize("short", SHORTS)
def test_version_mismatch_as_error_fails_the_import(short):
    out = version_probe(
        """
        warnings.simplefilter("error")
        try:
            importlib.import_module(name)
            failure = None
        except BaseException as exc:
            failure = (type(exc).__name__, str(exc), entries(exc))
        warnings.simplefilter("ignore")
        report((failure, smoke(importlib.import_module(name))))
        """,
        short,
        (*LATER_MINOR, 0, 0xF0),
    )
    assert out == (("RuntimeWarning", version_warning(short, LATER_MINOR), []), SMOKE[short][2])


# --- builtins captured at import (seqops) -----------------------------------------


def test_missing_max_fails_the_import_until_restored():
    out = probe(
        """
        import builtins
        spec = importlib.util.find_spec(name)  # importlib itself needs max
        saved = builtins.max
        del builtins.max
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
            failure = None
        except Exception as exc:
            failure = (type(exc).__name__, str(exc), entries(exc))
        builtins.max = saved
        stays = sys.modules.get(name) is failed
        del sys.modules[name]
        module = importlib.import_module(name)
        report((failure, stays, module is not failed, module.find_max_min([2, 7, 1])))
        """,
        short="seqops",
    )
    assert out == (
        ("NameError", "name 'max' is not defined", [init_entry("seqops")]),
        True,  # registered before the capture, and left there
        True,
        (7, 1),
    )


NORMAL = ([1, 2, 3], (3, 1), 2.25)


@pytest.mark.parametrize(
    "builtin, when, expected",
    [
        ("max", "before", ([1, 2, 3], (100, 1), 2.25)),
        ("min", "before", ([1, 2, 3], (3, 100), 2.25)),
        ("sum", "before", ([1, 2, 3], (3, 1), 25.0)),
        ("sum", "after", NORMAL),
        ("max", "after", NORMAL),
        ("len", "before", NORMAL),
        ("set", "before", NORMAL),
        ("sorted", "before", NORMAL),
    ],
)
def test_builtins_are_captured_at_import(builtin, when, expected):
    out = probe(
        """
        import builtins
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        real = getattr(builtins, builtin)
        fake = lambda *args, **kwargs: 100
        if when == "before":
            setattr(builtins, builtin, fake)
        spec.loader.exec_module(module)
        setattr(builtins, builtin, fake)
        data = [3, 1, 2, 3]
        results = (module.process_list(data), module.find_max_min(data), module.calculate_average(data))
        setattr(builtins, builtin, real)
        report(results)
        """,
        short="seqops",
        builtin=builtin,
        when=when,
    )
    assert out == expected


# --- code records -------------------------------------------------------------------

# Function, local names, code body length, and how many location entries in
# turn each line has: the def line's, then each step's (which pins the
# location table; the lines are the functions' table's).
CODE_RECORDS = [
    ("reverse_string", ("text",), 24, {"def": 1, "work": 4}),
    ("capitalize_words", ("text", "genexpr", "genexpr"), 32, {"def": 1, "work": 5}),
    ("remove_spaces", ("text",), 32, {"def": 1, "work": 6}),
    ("process_list", ("data",), 52, {"def": 1, "truth": 3, "empty": 2, "work": 5}),
    ("find_max_min", ("data",), 64, {"def": 1, "truth": 3, "empty": 3, "work": 7}),
    ("calculate_average", ("data",), 64, {"def": 1, "truth": 3, "empty": 2, "work": 8}),
]


def location_lines(fn, units):
    """The line of each location entry in turn."""
    assert list(units) == ["def", *(step.name for step in fn.steps)], units
    return [fn.line] * units["def"] + [line for step in fn.steps for line in [step.line] * units[step.name]]


_code_cache = {}


def code_records(short):
    if short not in _code_cache:
        _code_cache[short] = probe(
            """
            module = importlib.import_module(name)
            fields = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                      "co_varnames", "co_flags", "co_firstlineno", "co_filename", "co_name",
                      "co_qualname", "co_consts", "co_names", "co_freevars", "co_cellvars",
                      "co_stacksize", "co_exceptiontable")
            records = {}
            for function in functions:
                code = getattr(module, function).__code__
                record = {field: getattr(code, field) for field in fields}
                # RESUME and the raise of AssertionError, in this version's
                # own instructions (as it compiles an assert), then CACHE
                # units that never run.
                import dis
                plain = compile("assert x", "", "exec")
                ins = list(dis.get_instructions(plain))
                at = next(i for i, x in enumerate(ins) if x.opname == "RAISE_VARARGS")
                assert ins[0].opname == "RESUME" and ins[at].arg == 1, ins
                raising = (plain.co_code[: ins[1].offset]
                           + plain.co_code[ins[at - 1].offset : ins[at].offset + 2])
                record["co_code"] = (len(code.co_code), code.co_code.startswith(raising),
                                     set(code.co_code[len(raising):]))
                record["co_lines"] = list(code.co_lines())
                record["co_positions lines"] = [p[0] for p in code.co_positions()]
                records[function] = record
            report(records)
            """,
            short=short,
        )
    return _code_cache[short]


def merged_ranges(lines):
    """co_lines() of a table whose entries each cover one code unit."""
    ranges = []
    for unit, line in enumerate(lines):
        if ranges and ranges[-1][2] == line:
            ranges[-1] = (ranges[-1][0], 2 * unit + 2, line)
        else:
            ranges.append((2 * unit, 2 * unit + 2, line))
    return ranges


@pytest.mark.parametrize(
    "function, varnames, body, units",
    CODE_RECORDS,
    ids=[row[0] for row in CODE_RECORDS],
)
def test_code_record(function, varnames, body, units):
    fn = BY_NAME[function]
    short, lines = fn.short, location_lines(fn, units)
    assert code_records(short)[function] == {
        "co_argcount": 1,
        "co_posonlyargcount": 0,
        "co_kwonlyargcount": 0,
        "co_nlocals": len(varnames),
        "co_varnames": varnames,
        "co_flags": 0x3,
        "co_firstlineno": fn.line,
        "co_filename": f"vantrel/{short}",
        "co_name": function,
        "co_qualname": function,
        "co_consts": (),
        "co_names": (),
        "co_freevars": (),
        "co_cellvars": (),
        "co_stacksize": 1,
        "co_exceptiontable": b"",
        "co_code": (body, True, {0}),
        "co_lines": merged_ranges(lines),
        "co_positions lines": lines,
    }


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("traced", [False, True], ids=["plain", "traced"])
def test_running_a_code_record_raises(short, traced):
    # A function rebuilt from __code__ runs the record's body: it must raise
    # like the interpreter's own empty code, never crash, with or without a
    # tracer instrumenting the body.
    out = probe(
        """
        import types
        module = importlib.import_module(name)
        if traced:
            sys.settrace(lambda *args: None)
        outcomes = []
        for function in functions:
            rebuilt = types.FunctionType(getattr(module, function).__code__, {})
            for argument in ("text", [3, 1, 2], None):
                try:
                    rebuilt(argument)
                except Exception as exc:
                    outcomes.append(type(exc).__name__)
                else:
                    outcomes.append("returned")
        sys.settrace(None)
        report(outcomes)
        """,
        short=short,
        traced=traced,
    )
    assert out == ["AssertionError"] * 9


# --- the shared type registry ---------------------------------------------------------

REGISTRY = """
def registry():
    found = [v for k, v in sys.modules.items() if k.startswith("_vantrel_frame")]
    assert len(found) == 1, [k for k in sys.modules if k.startswith("_vantrel")]
    return found[0]
"""


@pytest.mark.parametrize("order", [("textops", "seqops"), ("seqops", "textops")])
def test_both_modules_share_the_function_type(order):
    out = probe(
        REGISTRY,
        """
        modules = [importlib.import_module("vantrel." + m) for m in order]
        kinds = {type(getattr(m, f)) for m in modules for f in dir(m) if not f.startswith("_")}
        (function_type,) = kinds
        metaclass = type(function_type)
        held = [v for v in vars(registry()).values() if isinstance(v, type)]
        report({
            "one type": len(kinds),
            "metaclass bases": [b.__name__ for b in metaclass.__bases__],
            "registry holds both": function_type in held and metaclass in held,
        })
        """,
        short=order[0],
        order=order,
    )
    assert out == {"one type": 1, "metaclass bases": ["type"], "registry holds both": True}


_layout_cache = {}


def registry_layout(short):
    """The registry's name and its type entries (key: instance size) after
    importing `short` alone."""
    if short not in _layout_cache:
        _layout_cache[short] = probe(
            REGISTRY,
            """
            importlib.import_module(name)
            held = registry()
            report((held.__name__, {k: v.__basicsize__ for k, v in vars(held).items()
                                    if isinstance(v, type)}))
            """,
            short=short,
        )
    return _layout_cache[short]


@pytest.mark.parametrize("short", SHORTS)
def test_registry_holds_each_runtime_type(short):
    # The metaclass and the function type; capitalize_words walks its words
    # in a loop of its own, so textops needs no generator type.
    _, layout = registry_layout(short)
    assert len(layout) == 2, layout


@pytest.mark.parametrize("short", SHORTS)
@pytest.mark.parametrize("flaw", ["not a type", "wrong size"])
def test_a_bad_registry_entry_fails_the_import(short, flaw):
    registry_name, layout = registry_layout(short)
    assert int.__basicsize__ not in layout.values()
    out = probe(
        """
        import types
        bad = {"not a type": object(), "wrong size": int}[flaw]
        results = {}
        for key in keys:
            plant = types.ModuleType(registry_name)
            setattr(plant, key, bad)
            sys.modules[registry_name] = plant
            try:
                importlib.import_module(name)
                results[key] = "imported"
            except Exception as exc:
                results[key] = (type(exc).__name__, entries(exc))
            del sys.modules[registry_name]
        results["then"] = smoke(importlib.import_module(name))
        report(results)
        """,
        short=short,
        flaw=flaw,
        registry_name=registry_name,
        keys=list(layout),
    )
    assert out == {
        **{key: ("TypeError", [init_entry(short)]) for key in layout},
        "then": SMOKE[short][2],
    }
