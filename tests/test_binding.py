"""The call boundary: binding the one argument, both call slots, method
binding, the function type, one-argument calls and traceback entries."""

import ctypes
import functools
import json
import random
import sys
import types
import weakref
import pytest

import vantrel.seqops
import vantrel.textops
from support.calls import raises_with, runtime_name
from support.children import TESTS_DIR, run_child
from support.functions import BY_NAME, Echo, FUNCTIONS, GENEXPR, NAMES, SOURCES, entries, init_entry
from support.leaks import SHORT_LEAK_RUN, assert_no_leak, swallow
from support.plain import PLAIN
from support.shapes import BINDS, COUNT, FAILS, UNEXPECTED, call_classic, fail_message
from support.shapes import CALLERS as SHAPE_CALLERS
from interpreter import TP_DESCR_GET, failure_of, hash_forged, type_slot


def make_text():
    return "".join(["hello", " ", "world"])


def make_data():
    return [3, 1, 2, 3]


def make_arg(fn):
    """A fresh, mortal argument for `fn`."""
    return make_text() if fn.param == "text" else make_data()


def result(fn):
    """What the argument gives: the plain expression's result."""
    return PLAIN[fn.name](make_arg(fn))


by_function = pytest.mark.parametrize("fn", FUNCTIONS, ids=NAMES)


class KeyCompareError(Exception):
    pass


class RaisingKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise KeyCompareError(str(self))


CALLERS = pytest.mark.parametrize("call", list(SHAPE_CALLERS.values()), ids=list(SHAPE_CALLERS))


# -- binding -----------------------------------------------------------------


@by_function
@CALLERS
@pytest.mark.parametrize("shape", BINDS, ids=list(BINDS))
def test_binds(fn, call, shape):
    arg = make_arg(fn)
    assert call(fn.func, *BINDS[shape](fn.param, arg)) == result(fn)
    assert arg == make_arg(fn)


@by_function
@CALLERS
@pytest.mark.parametrize("shape", FAILS, ids=list(FAILS))
def test_binding_failure(fn, call, shape):
    build, template, fields = FAILS[shape]
    exc = raises_with(TypeError, call, fn.func, *build(fn.param, make_arg(fn)))
    assert str(exc) == fail_message(fn, template, fields)
    assert entries(exc) == [fn.entry()]


@by_function
@CALLERS
@pytest.mark.parametrize(
    "shape",
    [
        lambda p, a: ((), {1: a}),
        lambda p, a: ((a,), {1: a}),
        lambda p, a: ((), {p: a, 1: a}),
    ],
    ids=["key 1 alone", "positional and key 1", "the keyword and key 1"],
)
def test_non_str_key_in_a_dict_is_refused_before_binding(fn, call, shape):
    exc = raises_with(TypeError, call, fn.func, *shape(fn.param, make_arg(fn)))
    assert str(exc) == "keywords must be strings"
    assert entries(exc) == []


@by_function
@CALLERS
@pytest.mark.parametrize("positional", [0, 1], ids=["open", "filled"])
def test_key_equality_that_raises(fn, call, positional):
    arg = make_arg(fn)
    exc = raises_with(KeyCompareError, call, fn.func, (arg,) * positional, {RaisingKey("zz"): arg})
    assert str(exc) == "zz"
    assert entries(exc) == [fn.entry()]


# Each a name with the parameter's hash that is not the parameter name.
COLLIDING = {
    "longer": lambda p: p + "x",
    "same length, wider": lambda p: p[:-1] + "\u0100",
    "same length and width": lambda p: p[:-1] + ("y" if p[-1] != "y" else "z"),
}


@by_function
@pytest.mark.parametrize("positional", [0, 1], ids=["open", "filled"])
@pytest.mark.parametrize("colliding", COLLIDING, ids=list(COLLIDING))
def test_equal_hash_is_not_equal_name(fn, positional, colliding):
    arg = make_arg(fn)
    key = hash_forged(COLLIDING[colliding](fn.param), fn.param)
    exc = raises_with(TypeError, fn.func, *(arg,) * positional, **{key: arg})
    assert str(exc) == UNEXPECTED.format(name=fn.name, key=key)
    assert entries(exc) == [fn.entry()]


# -- the fast call entry reached from native code -----------------------------

OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)  # PY_VECTORCALL_ARGUMENTS_OFFSET
_vectorcall = ctypes.PYFUNCTYPE(
    ctypes.py_object,
    ctypes.py_object,
    ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t,
    ctypes.py_object,
)(("PyObject_Vectorcall", ctypes.pythonapi))


def vectorcall(f, positional, kwnames, values, offset=False):
    """PyObject_Vectorcall with a names tuple that the interpreter never
    builds itself. Slot 0 of the array is scratch space for the callee."""
    items = (None, *positional, *values)
    array = (ctypes.py_object * len(items))(*items)
    vector = ctypes.cast(ctypes.byref(array, ctypes.sizeof(ctypes.py_object)), ctypes.POINTER(ctypes.py_object))
    return _vectorcall(f, vector, len(positional) | (OFFSET if offset else 0), tuple(kwnames))


@by_function
@pytest.mark.parametrize("positional", [0, 1], ids=["open", "filled"])
def test_fast_call_entry_refuses_a_non_str_name(fn, positional):
    arg = make_arg(fn)
    exc = raises_with(TypeError, vectorcall, fn.func, (arg,) * positional, (1,), (arg,))
    assert str(exc) == f"{fn.name}() keywords must be strings"
    assert entries(exc) == [fn.entry()]


@by_function
@pytest.mark.parametrize("offset", [False, True], ids=["plain count", "offset flag"])
def test_fast_call_entry_binds(fn, offset):
    arg = make_arg(fn)
    assert vectorcall(fn.func, (arg,), (), (), offset=offset) == result(fn)
    # a fresh name has no cached hash yet
    assert vectorcall(fn.func, (), (runtime_name(fn.param),), (arg,), offset=offset) == result(fn)


@by_function
def test_fast_call_entry_repeated_name(fn):
    # only native code can repeat a name; once a keyword has filled the
    # parameter, the same name again matches nothing
    arg = make_arg(fn)
    exc = raises_with(TypeError, vectorcall, fn.func, (), (fn.param, fn.param), (arg, arg))
    assert str(exc) == UNEXPECTED.format(name=fn.name, key=fn.param)
    assert entries(exc) == [fn.entry()]


# -- method binding ----------------------------------------------------------


@by_function
def test_stored_on_a_class(fn):
    arg = make_arg(fn)
    host = type("Host", (type(arg),), {"f": fn.func})
    obj = host(arg)
    assert host.f is fn.func
    assert fn.func.__get__(None, host) is fn.func
    assert obj.f() == result(fn)

    exc = raises_with(TypeError, obj.f, arg)
    assert str(exc) == COUNT.format(name=fn.name, n=2)
    assert entries(exc) == [fn.entry()]

    bound = fn.func.__get__(obj)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is obj and bound.__func__ is fn.func
    assert bound() == result(fn)
    assert fn.func.__get__(obj, host).__self__ is obj


_descr_get = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)


def test_binding_slot_called_from_c():
    # Python's __get__ turns a None instance into none at all; C code can
    # pass None itself, which must mean "no instance" too.
    f = vantrel.textops.reverse_string
    get = _descr_get(type_slot(type(f), TP_DESCR_GET))
    assert get(f, None, str) is f
    bound = get(f, "abc", str)
    assert isinstance(bound, types.MethodType) and bound.__self__ == "abc"
    assert bound() == "cba"


def test_instance_itself_is_the_argument():
    class Echo:
        reverse = vantrel.textops.reverse_string

        def __getitem__(self, key):
            return self

    obj = Echo()
    assert obj.reverse() is obj


# -- the function type -------------------------------------------------------


def test_one_type_for_both_modules():
    assert len({type(fn.func) for fn in FUNCTIONS}) == 1


def test_type_makes_no_instances():
    function_type = type(vantrel.textops.reverse_string)
    raises_with(TypeError, function_type)
    # a subclass must not let an empty instance come into being either
    out = run_child(
        """
        import vantrel.textops
        class S(type(vantrel.textops.reverse_string)):
            pass
        for make in (lambda: S(), lambda: object.__new__(S)):
            try:
                obj = make()
            except TypeError:
                print("refused")
            else:
                print("made", type(obj).__name__)
        """
    ).stdout.split()
    assert out == ["refused"] * 2


def test_weak_references():
    for fn in FUNCTIONS:
        assert weakref.ref(fn.func)() is fn.func


# -- one-argument calls ------------------------------------------------------


REVERSING = vantrel.textops.reverse_string(Echo())


class CallableObject:
    def __call__(self, key):
        return ("called", key)


class Box:
    def __init__(self, key):
        self.key = key

    def __eq__(self, other):
        return type(other) is Box and other.key is self.key


def with_class_getitem(value):
    return type("Generic", (), {"__class_getitem__": value})


def tagged(tag, key):
    return (tag, key)


def test_reversing_slice():
    assert REVERSING == slice(None, None, -1)
    assert vantrel.textops.reverse_string(Echo()) is REVERSING


@pytest.mark.parametrize(
    "value, expected",
    [
        (id, lambda cls: id(REVERSING)),
        (staticmethod(lambda key: ("static", key)), lambda cls: ("static", REVERSING)),
        (classmethod(lambda cls, key: (cls, key)), lambda cls: (cls, REVERSING)),
        (lambda cls, key: ("implicit", cls, key), lambda cls: ("implicit", cls, REVERSING)),
        (functools.partial(tagged, "partial"), lambda cls: ("partial", REVERSING)),
        (CallableObject(), lambda cls: ("called", REVERSING)),
        (Box, lambda cls: Box(REVERSING)),
    ],
    ids=[
        "METH_O builtin",
        "staticmethod",
        "classmethod",
        "plain function",
        "vectorcall object",
        "object with __call__",
        "class",
    ],
)
def test_class_getitem_callables(value, expected):
    cls = with_class_getitem(value)
    result = vantrel.textops.reverse_string(cls)
    assert result == expected(cls)
    if isinstance(result, tuple):
        assert result[-1] is REVERSING


def test_class_getitem_bound_builtin():
    store = []
    assert vantrel.textops.reverse_string(with_class_getitem(store.append)) is None
    assert len(store) == 1 and store[0] is REVERSING


class CallFailed(Exception):
    pass


def raise_call_failed(*args):
    raise CallFailed(*args)


class RaisingCallable:
    def __call__(self, key):
        raise CallFailed("object")


@pytest.mark.parametrize(
    "value, exc_type",
    [
        (len, TypeError),
        (tuple, TypeError),
        (staticmethod(raise_call_failed), CallFailed),
        (RaisingCallable(), CallFailed),
        (None, TypeError),
    ],
    ids=["METH_O builtin", "builtin type", "vectorcall", "object with __call__", "None"],
)
def test_class_getitem_failures(value, exc_type):
    # What calling the value with the slice raises, unchanged.
    exc = raises_with(exc_type, vantrel.textops.reverse_string, with_class_getitem(value))
    assert (type(exc), str(exc)) == failure_of(value, REVERSING)
    assert entries(exc) == [BY_NAME["reverse_string"].step_entry("work")]


def test_captured_builtins_of_every_kind():
    # the sequence module's own copy of the one-argument call, fed with a
    # METH_O builtin, an object without vectorcall and a Python function
    out = run_child(
        f"""
        import builtins, importlib.util, json, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from support.functions import entries
        import vantrel

        class Min:
            def __call__(self, data):
                return ("min", data)

        seen = []
        def fake_sum(data):
            seen.append(data)
            return 12

        spec = importlib.util.find_spec("vantrel.seqops")
        saved = builtins.max, builtins.min, builtins.sum
        builtins.max, builtins.min, builtins.sum = len, Min(), fake_sum
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        builtins.max, builtins.min, builtins.sum = saved

        data = [5, 6, 7]
        pair = module.find_max_min(data)
        average = module.calculate_average(data)
        try:
            module.find_max_min(5)
        except TypeError as exc:
            failure = [str(exc), entries(exc)]
        print(json.dumps({{
            "max": pair[0], "min": [pair[1][0], pair[1][1] is data],
            "average": average, "sum saw data": len(seen) == 1 and seen[0] is data,
            "failure": failure,
        }}))
        """
    )
    assert json.loads(out.stdout) == {
        "max": 3,
        "min": ["min", True],
        "average": 4.0,
        "sum saw data": True,
        "failure": ["object of type 'int' has no len()", [list(BY_NAME["find_max_min"].step_entry("work"))]],
    }


# -- traceback entries -------------------------------------------------------


class SplitsTo:
    def __init__(self, result):
        self.result = result

    def split(self):
        return self.result


class CapitalizeFails:
    def capitalize(self):
        raise ValueError("capitalize")


class BadBool:
    def __bool__(self):
        raise ValueError("bool")


def _failures():
    rs, cw, rsp = (BY_NAME[n] for n in ("reverse_string", "capitalize_words", "remove_spaces"))
    pl, fmm, ca = (BY_NAME[n] for n in ("process_list", "find_max_min", "calculate_average"))
    return [
        (lambda: rs.func(), [rs.entry()]),
        (lambda: rs.func(42), [rs.step_entry("work")]),
        (lambda: cw.func(), [cw.entry()]),
        (lambda: cw.func(None), [cw.step_entry("work")]),
        (lambda: cw.func(SplitsTo(5)), [cw.step_entry("work"), GENEXPR]),
        (lambda: cw.func(b"ab cd"), [cw.step_entry("work")]),
        (lambda: cw.func(SplitsTo([CapitalizeFails()])), [cw.step_entry("work"), GENEXPR]),
        (lambda: rsp.func(), [rsp.entry()]),
        (lambda: rsp.func(None), [rsp.step_entry("work")]),
        (lambda: pl.func(), [pl.entry()]),
        (lambda: pl.func(BadBool()), [pl.step_entry("truth")]),
        (lambda: pl.func(5), [pl.step_entry("work")]),
        (lambda: fmm.func(), [fmm.entry()]),
        (lambda: fmm.func(BadBool()), [fmm.step_entry("truth")]),
        (lambda: fmm.func(5), [fmm.step_entry("work")]),
        (lambda: ca.func(), [ca.entry()]),
        (lambda: ca.func(BadBool()), [ca.step_entry("truth")]),
        (lambda: ca.func("ab"), [ca.step_entry("work")]),
    ]


def check_failures_in_order(seed):
    """Reports every failure twice in a shuffled order; each must carry its
    own entries however the record caches were filled before it."""
    failures = _failures() * 2
    random.Random(seed).shuffle(failures)
    for call, expected in failures:
        try:
            call()
        except Exception as exc:  # noqa: BLE001 - each kind is checked by its entries
            assert entries(exc) == expected, (seed, expected)
        else:
            raise AssertionError(f"no failure, expected {expected}")


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_entries_keep_their_names_in_a_fresh_process(seed):
    run_child(
        f"""
        import sys
        sys.path.insert(0, {TESTS_DIR!r})
        import test_binding
        test_binding.check_failures_in_order({seed})
        """
    )


def test_entries_keep_their_names_here():
    check_failures_in_order(4)


def test_genexpr_and_function_share_the_work_line():
    cw = BY_NAME["capitalize_words"]
    for arg, exc_type, expected in [
        (None, AttributeError, [cw.step_entry("work")]),
        (SplitsTo(5), TypeError, [cw.step_entry("work"), GENEXPR]),
        (None, AttributeError, [cw.step_entry("work")]),
        (SplitsTo([CapitalizeFails()]), ValueError, [cw.step_entry("work"), GENEXPR]),
    ]:
        assert entries(raises_with(exc_type, cw.func, arg)) == expected


def test_own_name_after_other_failures_at_the_first_line():
    # the sequence module's init failure and binding failures are all at
    # line 1 (or another library's); the text module must not borrow them
    out = run_child(
        f"""
        import builtins, importlib.util, json, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from support.functions import entries
        import vantrel.textops

        def failure(call):
            try:
                call()
            except Exception as exc:
                return [type(exc).__name__, entries(exc)]

        spec = importlib.util.find_spec("vantrel.seqops")
        saved = builtins.max
        del builtins.max
        module = importlib.util.module_from_spec(spec)
        report = [failure(lambda: spec.loader.exec_module(module))]
        builtins.max = saved
        sys.modules.pop("vantrel.seqops", None)  # as a failed import leaves it
        import vantrel.seqops
        report.append(failure(vantrel.seqops.process_list))
        report.append(failure(vantrel.seqops.calculate_average))
        report.append(failure(vantrel.textops.reverse_string))
        report.append(failure(vantrel.seqops.process_list))
        print(json.dumps(report))
        """
    )
    pl, ca, rs = (list(BY_NAME[n].entry()) for n in ("process_list", "calculate_average", "reverse_string"))
    assert json.loads(out.stdout) == [
        ["NameError", [list(init_entry("seqops"))]],
        ["TypeError", [pl]],
        ["TypeError", [ca]],
        ["TypeError", [rs]],
        ["TypeError", [pl]],
    ]


def our_tracebacks(exc):
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in SOURCES:
            yield tb
        tb = tb.tb_next


@by_function
def test_entry_frames_have_the_module_globals(fn):
    exc = raises_with(TypeError, fn.func)
    (tb,) = our_tracebacks(exc)
    assert tb.tb_frame.f_globals is vars(fn.module)
    assert tb.tb_lineno == fn.line


def test_body_entry_frame_has_the_module_globals():
    exc = raises_with(TypeError, vantrel.textops.reverse_string, 42)
    (tb,) = our_tracebacks(exc)
    assert tb.tb_frame.f_globals is vars(vantrel.textops)


def test_entry_added_without_module_builtins():
    out = run_child(
        f"""
        import json, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from support.functions import entries
        import vantrel.seqops, vantrel.textops

        def failure(call, *args):
            try:
                call(*args)
            except Exception as exc:
                return [type(exc).__name__, entries(exc)]

        del vars(vantrel.textops)["__builtins__"]
        del vars(vantrel.seqops)["__builtins__"]
        report = []
        for _ in range(2):  # the record is built, then found in the cache
            report.append(failure(vantrel.textops.reverse_string))
            report.append(failure(vantrel.textops.reverse_string, 42))
            report.append(failure(vantrel.seqops.process_list))
        print(json.dumps(report))
        """
    )
    rs, pl = BY_NAME["reverse_string"], BY_NAME["process_list"]
    assert json.loads(out.stdout) == [
        ["TypeError", [list(rs.entry())]],
        ["TypeError", [list(rs.step_entry("work"))]],
        ["TypeError", [list(pl.entry())]],
    ] * 2


def test_entry_keeps_the_traceback_a_frame_lookup_changes():
    # A key of the module's dict that collides with "__builtins__" and comes
    # first in its probe sequence runs its __eq__ while an entry's frame is
    # made; here it changes the traceback of the exception being reported,
    # which must get its entry on the traceback it had.
    out = run_child(
        f"""
        import gc, json, sys, traceback
        sys.path.insert(0, {TESTS_DIR!r})
        from support.functions import entries
        import vantrel.textops

        raised = LookupError("from __getitem__")

        class Raising:
            def __getitem__(self, key):
                raise raised

        try:
            raise KeyError("elsewhere")
        except KeyError as other:
            elsewhere = other.__traceback__

        def drop_it():
            raised.__traceback__ = None

        def give_one():
            for found in gc.get_objects():
                if type(found) is TypeError and "positional argument" in str(found):
                    found.__traceback__ = elsewhere

        class Collides:
            action = staticmethod(lambda: None)
            calls = 0

            def __hash__(self):
                return hash("__builtins__")

            def __eq__(self, other):
                Collides.calls += 1
                Collides.action()
                return False

        namespace = vars(vantrel.textops)
        builtins = namespace.pop("__builtins__")
        namespace[Collides()] = None  # takes the slot "__builtins__" left
        namespace["__builtins__"] = builtins

        report = []
        for action, args in ((drop_it, (Raising(),)), (give_one, ())):
            Collides.action, Collides.calls = action, 0
            try:
                vantrel.textops.reverse_string(*args)
            except Exception as exc:
                names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
                report.append([Collides.calls > 0, names[1:], entries(exc)])
        print(json.dumps(report))
        """
    )
    rs = BY_NAME["reverse_string"]
    assert json.loads(out.stdout) == [
        [True, [rs.qualified, "__getitem__"], [list(rs.step_entry("work"))]],
        [True, [rs.qualified], [list(rs.entry())]],
    ]


def test_entry_lines_on_both_paths_of_the_cache():
    # In a fresh process the first failure builds the entry's code and the
    # second finds it cached; the traceback and its frame show the line on both.
    out = run_child(
        """
        import json, traceback
        import vantrel.seqops, vantrel.textops

        def lines(call, *args):
            try:
                call(*args)
            except Exception as exc:
                tb = exc.__traceback__.tb_next
                return [tb.tb_lineno, tb.tb_frame.f_lineno, tb.tb_frame.f_code.co_firstlineno]

        report = []
        for _ in range(2):
            report.append(lines(vantrel.textops.capitalize_words, 1))
            report.append(lines(vantrel.seqops.calculate_average, iter([1])))
            report.append(lines(vantrel.seqops.find_max_min, 1, 2))
        print(json.dumps(report))
        """
    )
    # a body failure of each module, then a binding failure
    lines = [BY_NAME["capitalize_words"].work_line, BY_NAME["calculate_average"].work_line, BY_NAME["find_max_min"].line]
    assert json.loads(out.stdout) == [[line] * 3 for line in lines] * 2


# -- leaks -------------------------------------------------------------------


def leak_cases():
    """(case id, builder) where builder(fn, arg) gives the repeated call."""
    cases = []
    for caller_id, caller in SHAPE_CALLERS.items():
        for shape, build in BINDS.items():
            cases.append(
                (
                    f"{caller_id}: {shape}",
                    lambda fn, arg, c=caller, b=build: functools.partial(c, fn.func, *b(fn.param, arg)),
                )
            )
        for shape, (build, _, _) in FAILS.items():
            cases.append(
                (
                    f"{caller_id}: {shape}",
                    lambda fn, arg, c=caller, b=build: swallow(TypeError, c, fn.func, *b(fn.param, arg)),
                )
            )
        cases.append(
            (
                f"{caller_id}: key 1",
                lambda fn, arg, c=caller: swallow(TypeError, c, fn.func, (arg,), {1: arg}),
            )
        )
        cases.append(
            (
                f"{caller_id}: raising key",
                lambda fn, arg, c=caller: swallow(KeyCompareError, c, fn.func, (), {RaisingKey("zz"): arg}),
            )
        )
    cases += [
        ("classic slot: empty dict", lambda fn, arg: functools.partial(call_classic, fn.func, (arg,), {})),
        ("native: non-str name", lambda fn, arg: swallow(TypeError, vectorcall, fn.func, (arg,), (1,), (arg,))),
        (
            "native: fresh name",
            lambda fn, arg: functools.partial(vectorcall, fn.func, (), (runtime_name(fn.param),), (arg,)),
        ),
        ("bound method: no argument", lambda fn, arg: fn.func.__get__(arg)),
        ("bound method: one argument", lambda fn, arg: swallow(TypeError, fn.func.__get__(arg), arg)),
    ]
    return cases


LEAK_CASES = leak_cases()


@by_function
@pytest.mark.parametrize("build", [b for _, b in LEAK_CASES], ids=[i for i, _ in LEAK_CASES])
def test_no_leak(fn, build):
    arg = make_arg(fn)
    assert sys.getrefcount(arg) < 1000  # mortal, so its count can move
    assert_no_leak(build(fn, arg), watch=[arg], **SHORT_LEAK_RUN)


@by_function
def test_no_leak_through_an_instance(fn):
    obj = type("Host", (type(make_arg(fn)),), {"f": fn.func})(make_arg(fn))
    assert_no_leak(lambda: obj.f(), rounds=2000, watch=[obj])
    assert_no_leak(swallow(TypeError, lambda: obj.f(obj)), rounds=2000, watch=[obj])
