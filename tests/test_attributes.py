"""What a caller sees when inspecting the function objects instead of calling
them: attributes, the defaults warning, pickling, repr and introspection."""

import asyncio
import copy
import inspect
import pickle
import re
import sys
import types
import warnings
import weakref

import pytest

import vantrel.seqops
import vantrel.textops
from support.calls import raises_with
from support.children import run_child
from support.functions import FUNCTIONS, NAMES, entries
from support.leaks import assert_no_leak, swallow

WRITABLE = ("__name__", "__qualname__", "__module__", "__doc__",
            "__defaults__", "__kwdefaults__", "__annotations__")

DEFAULTS_WARNING = ("changes to function.{} do not currently affect "
                    "the values used in function calls")


def snapshot(f):
    return {name: getattr(f, name) for name in WRITABLE}, f.__dict__, dict(f.__dict__)


def restore(f, state):
    values, instance_dict, content = state
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in values.items():
            setattr(f, name, value)
    instance_dict.clear()
    instance_dict.update(content)
    f.__dict__ = instance_dict


@pytest.fixture(params=FUNCTIONS, ids=NAMES)
def case(request):
    """One of the six functions, put back as it was after the test: the
    function objects are shared by the whole process."""
    fn = request.param
    f = fn.func
    state = snapshot(f)
    yield types.SimpleNamespace(f=f, fn=fn, name=fn.name, param=fn.param)
    restore(f, state)


def child_prelude(module, name):
    return f"""
import sys, gc, collections, traceback, warnings
import vantrel.textops, vantrel.seqops
mod = sys.modules[{module!r}]
f = getattr(mod, {name!r})
"""


@pytest.mark.parametrize("fn", FUNCTIONS, ids=NAMES)
def test_fresh_values(fn):
    run_child(child_prelude(fn.module_name, fn.name) + f"""
assert f.__name__ == {fn.name!r} and type(f.__name__) is str
assert sys.intern(f.__name__) is f.__name__
assert f.__qualname__ == {fn.name!r} and type(f.__qualname__) is str
assert f.__module__ == {fn.module_name!r}
assert f.__doc__ == {fn.doc!r} and type(f.__doc__) is str
assert f.__globals__ is vars(mod)
assert f.__defaults__ is None
assert f.__kwdefaults__ is None
assert f.__closure__ is None
assert f._is_coroutine is False

annotations, instance_dict = f.__annotations__, f.__dict__
assert type(annotations) is dict and annotations == {{}}
assert type(instance_dict) is dict and instance_dict == {{}}
assert annotations is not instance_dict
assert f.__annotations__ is annotations and f.__dict__ is instance_dict
assert f.__doc__ is f.__doc__ and f.__name__ is f.__name__

code = f.__code__
assert code is f.__code__
assert (code.co_name, code.co_filename, code.co_firstlineno) == ({fn.name!r}, {fn.source!r}, {fn.line})
assert (code.co_argcount, code.co_varnames[0]) == (1, {fn.param!r})
""")


ALIASES = [
    ("func_doc", "__doc__"),
    ("func_name", "__name__"),
    ("func_dict", "__dict__"),
    ("func_globals", "__globals__"),
    ("func_closure", "__closure__"),
    ("func_code", "__code__"),
    ("func_defaults", "__defaults__"),
]
ALIAS_OPERATIONS = {
    "__doc__": [("set", "another doc"), ("set", 42), ("del", None)],
    "__name__": [("set", "renamed"), ("set", 3), ("del", None)],
    "__dict__": [("set", {"a": 1}), ("set", []), ("del", None)],
    "__globals__": [("set", {}), ("del", None)],
    "__closure__": [("set", None), ("del", None)],
    "__code__": [("set", None), ("del", None)],
    "__defaults__": [("set", (1,)), ("set", None), ("set", [1]), ("del", None)],
}


def outcome(f, op, attr, value, spelled):
    """What one assignment or deletion does, with `spelled` written for
    `attr` in every message so that the two spellings compare."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if op == "set":
                setattr(f, spelled, value)
            else:
                delattr(f, spelled)
            error = None
        except (TypeError, AttributeError) as exc:
            error = (type(exc), str(exc).replace(spelled, attr))
    read = getattr(f, attr)
    assert getattr(f, spelled) is read
    return error, type(read), read, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("alias, attr", ALIASES, ids=[a for a, _ in ALIASES])
def test_func_alias_behaves_like_its_dunder(case, alias, attr):
    f = case.f
    assert getattr(f, alias) is getattr(f, attr)
    for op, value in ALIAS_OPERATIONS[attr]:
        state = snapshot(f)
        through_dunder = outcome(f, op, attr, value, attr)
        restore(f, state)
        through_alias = outcome(f, op, attr, value, alias)
        restore(f, state)
        assert through_alias == through_dunder, (op, value)


# Subclasses of the accepted types, which are accepted as well.
class Text(str):
    pass


class Mapping(dict):
    pass


class Values(tuple):
    pass


@pytest.mark.parametrize("attr, value", [
    ("__name__", Text("renamed")),
    ("__qualname__", Text("Outer.renamed")),
    ("__doc__", 42),
    ("__doc__", None),
    ("__module__", 7),
    ("__dict__", Mapping(extra=1)),
    ("__annotations__", Mapping(text=str)),
])
def test_assignment_holds_the_object(case, attr, value):
    setattr(case.f, attr, value)
    assert getattr(case.f, attr) is value


@pytest.mark.parametrize("attr, value, message", [
    ("__name__", b"renamed", "__name__ must be set to a string object"),
    ("__name__", None, "__name__ must be set to a string object"),
    ("__qualname__", 1, "__qualname__ must be set to a string object"),
    ("__dict__", None, "setting function's dictionary to a non-dict"),
    ("__dict__", [("a", 1)], "setting function's dictionary to a non-dict"),
    ("__annotations__", [], "__annotations__ must be set to a dict object"),
    ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
    ("__defaults__", {}, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
])
def test_refused_assignment(case, attr, value, message):
    before = getattr(case.f, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exc = raises_with(TypeError, setattr, case.f, attr, value)
    assert str(exc) == message
    assert caught == []
    assert entries(exc) == []
    assert getattr(case.f, attr) is before


@pytest.mark.parametrize("attr, message", [
    ("__name__", "__name__ must be set to a string object"),
    ("__qualname__", "__qualname__ must be set to a string object"),
    ("__dict__", "function's dictionary may not be deleted"),
])
def test_refused_deletion(case, attr, message):
    before = getattr(case.f, attr)
    exc = raises_with(TypeError, delattr, case.f, attr)
    assert str(exc) == message
    assert entries(exc) == []
    assert getattr(case.f, attr) is before


READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure",
             "__code__", "func_code", "_is_coroutine"]


@pytest.mark.parametrize("attr", READ_ONLY)
def test_read_only(case, attr):
    before = getattr(case.f, attr)
    raises_with(AttributeError, setattr, case.f, attr, before)
    raises_with(AttributeError, setattr, case.f, attr, None)
    raises_with(AttributeError, delattr, case.f, attr)
    assert getattr(case.f, attr) is before
    assert attr not in case.f.__dict__


def test_deleting_doc_reads_none_not_the_docstring(case):
    del case.f.__doc__
    assert case.f.__doc__ is None
    del case.f.__doc__
    assert case.f.__doc__ is None


def test_deleting_module_reads_none(case):
    del case.f.__module__
    assert case.f.__module__ is None
    case.f.__module__ = "elsewhere"
    assert case.f.__module__ == "elsewhere"


@pytest.mark.parametrize("empty", ["assign None", "delete"])
def test_emptied_annotations_come_back_new_and_empty(case, empty):
    old = case.f.__annotations__
    case.f.__annotations__ = {"text": str}
    if empty == "delete":
        del case.f.__annotations__
    else:
        case.f.__annotations__ = None
    fresh = case.f.__annotations__
    assert type(fresh) is dict and fresh == {}
    assert fresh is not old
    assert case.f.__annotations__ is fresh


def test_other_names_live_in_the_instance_dict(case):
    f = case.f
    f.marker = 1
    assert f.__dict__ == {"marker": 1}
    assert vars(f) is f.__dict__
    replacement = Mapping(other=2)
    f.__dict__ = replacement
    assert f.other == 2
    assert not hasattr(f, "marker")
    f.marker = 3
    assert replacement == {"other": 2, "marker": 3}
    del f.other
    assert "other" not in replacement
    raises_with(AttributeError, delattr, f, "other")
    raises_with(AttributeError, getattr, f, "missing")


@pytest.mark.parametrize("fn", FUNCTIONS, ids=NAMES)
def test_lazy_values_are_made_on_first_read_only(fn):
    # tp_traverse visits exactly what the object holds, so its referents
    # show whether a value has been made yet.
    run_child(child_prelude(fn.module_name, fn.name) + f"""
def held():
    return collections.Counter(map(id, gc.get_referents(f)))

argument = {fn.smoke[0]!r}
for _ in range(3):
    f(argument)
    f(**{{{fn.param!r}: argument}})
    for bad in ((), (argument, argument)):
        try:
            f(*bad)
        except TypeError:
            pass
    try:
        f(5)
    except (TypeError, AttributeError):
        pass

eager = [f.__module__, f.__qualname__, f.__globals__, f.__code__]
assert held() == collections.Counter(map(id, eager)), gc.get_referents(f)

# reading what is held from creation, or nothing, makes nothing
for attr in ("__module__", "__qualname__", "__globals__", "__code__", "__closure__",
             "__defaults__", "__kwdefaults__", "func_defaults", "func_code"):
    getattr(f, attr)
repr(f); f.__reduce__()
assert held() == collections.Counter(map(id, eager)), gc.get_referents(f)

for attr in ("__name__", "__doc__", "__dict__", "__annotations__", "_is_coroutine"):
    before = held()
    value = getattr(f, attr)
    after = held()
    assert after - before == collections.Counter({{id(value): 1}}), attr
    assert before - after == collections.Counter(), attr
    assert getattr(f, attr) is value
    f(argument)
    assert held() == after, attr

# a value made on first read is released when replaced
for attr in ("__doc__", "__dict__", "__annotations__"):
    made = getattr(f, attr)
    count = sys.getrefcount(made)
    setattr(f, attr, {{}})
    assert sys.getrefcount(made) == count - 1, attr
""")


class TestDefaultsWarning:
    @pytest.mark.parametrize("attr, value", [
        ("__defaults__", (1,)),
        ("__defaults__", Values(("x",))),
        ("__kwdefaults__", {"text": "x", "data": [1]}),
        ("__kwdefaults__", Mapping()),
    ])
    def test_one_warning_then_the_value_reads_back(self, case, attr, value):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = sys._getframe().f_lineno + 1
            setattr(case.f, attr, value)
        assert len(caught) == 1
        warning = caught[0]
        assert warning.category is RuntimeWarning
        assert str(warning.message) == DEFAULTS_WARNING.format(attr)
        assert (warning.filename, warning.lineno) == (__file__, line)
        assert getattr(case.f, attr) is value

        # the stored value is only reported back, never used
        exc = raises_with(TypeError, case.f)
        assert str(exc) == f"{case.name}() takes exactly 1 positional argument (0 given)"
        assert entries(exc) == [case.fn.entry()]

    @pytest.mark.parametrize("attr, value", [("__defaults__", (1,)), ("__kwdefaults__", {"a": 1})])
    def test_none_and_deletion_warn_too(self, case, attr, value):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            setattr(case.f, attr, value)
            delattr(case.f, attr)
            assert getattr(case.f, attr) is None
            setattr(case.f, attr, value)
            setattr(case.f, attr, None)
            assert getattr(case.f, attr) is None
        assert [str(w.message) for w in caught] == [DEFAULTS_WARNING.format(attr)] * 4

    @pytest.mark.parametrize("attr, old, new", [
        ("__defaults__", None, (1,)),
        ("__defaults__", (1,), (2,)),
        ("__kwdefaults__", {"a": 1}, {"b": 2}),
    ])
    def test_warning_as_error_keeps_the_old_value(self, case, attr, old, new):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            setattr(case.f, attr, old)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            exc = raises_with(RuntimeWarning, setattr, case.f, attr, new)
            assert str(exc) == DEFAULTS_WARNING.format(attr)
            assert getattr(case.f, attr) is old
            raises_with(RuntimeWarning, delattr, case.f, attr)
            assert getattr(case.f, attr) is old
            # a wrong type is refused before the warning is issued
            raises_with(TypeError, setattr, case.f, attr, [])
        assert getattr(case.f, attr) is old


def test_pickling_gives_the_same_object(case):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(case.f, protocol)
        assert case.name.encode() in data
        assert pickle.loads(data) is case.f
        assert pickle.loads(pickle.dumps([case.f, case.f], protocol)) == [case.f, case.f]
    assert copy.copy(case.f) is case.f
    assert copy.deepcopy(case.f) is case.f
    assert copy.deepcopy({"f": case.f})["f"] is case.f


def test_reduce_returns_the_qualified_name(case):
    assert case.f.__reduce__() == case.name
    assert case.f.__reduce__(1, 2) == case.name
    assert type(case.f.__reduce__()) is str


def test_repr(case):
    assert re.fullmatch(r"<function \w+ at 0x[0-9a-f]+>", repr(case.f))
    assert repr(case.f) == f"<function {case.name} at {hex(id(case.f))}>"


def test_repr_and_reduce_follow_the_qualified_name(case):
    qualname = Text("Outer.renamed")
    case.f.__qualname__ = qualname
    assert repr(case.f) == f"<function Outer.renamed at {hex(id(case.f))}>"
    assert case.f.__reduce__() is qualname
    assert case.f.__reduce__(4) is qualname
    # pickling looks the new name up and finds nothing there
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(case.f)


def test_pickling_follows_the_module(case):
    elsewhere = types.ModuleType("elsewhere_for_pickling")
    setattr(elsewhere, case.name, case.f)
    sys.modules[elsewhere.__name__] = elsewhere
    try:
        case.f.__module__ = elsewhere.__name__
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            data = pickle.dumps(case.f, protocol)
            assert elsewhere.__name__.encode() in data
            assert case.fn.module_name.encode() not in data
            assert pickle.loads(data) is case.f
    finally:
        del sys.modules[elsewhere.__name__]


def test_signature(case):
    assert str(inspect.signature(case.f)) == f"({case.param})"


def test_not_a_coroutine_function(case):
    # asyncio's check reads _is_coroutine; deprecated from 3.14, its warning
    # would be recorded anew on every run.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert asyncio.iscoroutinefunction(case.f) is False
    assert inspect.iscoroutinefunction(case.f) is False


def test_the_type():
    f = vantrel.textops.reverse_string
    kind = type(f)
    assert (kind.__module__, kind.__qualname__) == ("vantrel", "function")
    assert type(vantrel.seqops.calculate_average) is kind
    assert weakref.ref(f)() is f
    with pytest.raises(TypeError):
        kind.extra = 1


@pytest.mark.parametrize("fn", FUNCTIONS, ids=NAMES)
def test_messages_and_entries_never_follow_assigned_names(fn):
    name, param, entry = fn.name, fn.param, fn.qualified
    run_child(child_prelude(fn.module_name, fn.name) + f"""
f.__name__ = "renamed"
f.__qualname__ = "Outer.renamed"
f.__module__ = "elsewhere"

def failure(*args, **kwargs):
    try:
        f(*args, **kwargs)
    except Exception as exc:
        return exc
    raise AssertionError("no failure")

def ours(exc):
    return [(t.filename, t.lineno, t.name) for t in traceback.extract_tb(exc.__traceback__)
            if t.filename == {fn.source!r}]

binding = [
    ((), {{}}, "{name}() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {{}}, "{name}() takes exactly 1 positional argument (2 given)"),
    ((), {{"txt": 1}}, "{name}() got an unexpected keyword argument 'txt'"),
    ((1,), {{{param!r}: 1}}, "{name}() got multiple values for keyword argument '{param}'"),
]
for args, kwargs, message in binding:
    exc = failure(*args, **kwargs)
    assert type(exc) is TypeError and str(exc) == message, exc
    assert ours(exc) == [{fn.entry()!r}], ours(exc)

exc = failure(5)
names = [name for _, _, name in ours(exc)]
assert names[0] == {entry!r}, names
assert not any("renamed" in name or "elsewhere" in name for name in names), names
""")


def test_no_leak_reading_attributes(case):
    f = case.f

    def read():
        return (f.__name__, f.func_name, f.__qualname__, f.__module__, f.__doc__,
                f.__dict__, f.__annotations__, f._is_coroutine, f.__code__,
                f.__globals__, f.__closure__, f.__defaults__, f.__kwdefaults__,
                repr(f), f.__reduce__(), f.__reduce__(1, 2))

    assert_no_leak(read, watch=(f, f.__dict__, f.__annotations__, f.__code__))


def test_no_leak_assigning_attributes(case):
    f = case.f
    name, qualname = "".join(["re", "named"]), Text("Outer.renamed")
    doc, module = "".join(["a ", "doc"]), "".join(["else", "where"])
    instance_dict, annotations = Mapping(a=1), {"text": str}
    defaults, kwdefaults = (object(),), {"a": object()}
    original = snapshot(f)

    def assign():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f.__name__, f.__qualname__ = name, qualname
            f.__doc__, f.__module__ = doc, module
            f.__dict__, f.__annotations__ = instance_dict, annotations
            f.__defaults__, f.__kwdefaults__ = defaults, kwdefaults
            f.extra = doc
            del f.extra
            del f.__doc__, f.__module__, f.__annotations__, f.__defaults__, f.__kwdefaults__
        restore(f, original)

    watch = (name, qualname, doc, module, instance_dict, annotations, defaults, kwdefaults)
    assert_no_leak(assign, watch=watch)


@pytest.mark.parametrize("attr, make", [
    ("__name__", list), ("__qualname__", object), ("__dict__", list),
    ("__annotations__", lambda: (object(),)), ("__defaults__", list),
    ("__kwdefaults__", lambda: (object(),)), ("__code__", object), ("_is_coroutine", object),
], ids=lambda p: p if isinstance(p, str) else "")
def test_no_leak_refused_assignment(case, attr, make):
    value = make()  # mortal, so its count can be watched
    error = AttributeError if attr in READ_ONLY else TypeError
    assert_no_leak(swallow(error, setattr, case.f, attr, value), watch=(value, case.f))


def test_no_leak_defaults_warning_as_error(case):
    value = (object(),)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_no_leak(swallow(RuntimeWarning, setattr, case.f, "__defaults__", value),
                       warmup=50, rounds=1000, watch=(value, case.f))


@pytest.mark.parametrize("attr", ["__dict__", "__annotations__", "__doc__"])
def test_an_assigned_value_dies_when_replaced(case, attr):
    value = Mapping()
    alive = weakref.ref(value)
    setattr(case.f, attr, value)
    del value
    assert alive() is not None
    setattr(case.f, attr, {})
    assert alive() is None


@pytest.mark.parametrize("attr, make", [("__defaults__", lambda: Values((1,))),
                                        ("__kwdefaults__", Mapping),
                                        ("__module__", Mapping),
                                        ("__doc__", Mapping)])
def test_an_assigned_value_dies_when_emptied(case, attr, make):
    value = make()
    count = sys.getrefcount(value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        setattr(case.f, attr, value)
        assert sys.getrefcount(value) == count + 1
        delattr(case.f, attr)
    assert sys.getrefcount(value) == count
