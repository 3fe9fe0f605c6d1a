"""reverse_string on a class: how its __class_getitem__ is fetched (through
the metaclass's own attribute lookup, the generic one included) and called
(the one-argument call, for every kind of callable it takes its own way
for), each compared with the plain subscription `cls[::-1]`."""

import array
import ctypes

import pytest

import vantrel.seqops as seqops
import vantrel.textops as textops
from support.calls import raises_with
from support.functions import BY_NAME, Echo, entries

_testcapi = pytest.importorskip("_testcapi")

REVERSE = BY_NAME["reverse_string"].step_entry("work")
THE_SLICE = slice(None, None, -1)


def with_class_getitem(value, metaclass=type):
    return metaclass("Holder", (), {"__class_getitem__": value})


class GenericLookup(type):
    """A metaclass whose attribute lookup is the generic one: the class's
    own dict is then read as an instance dict, its values not bound."""

    __getattribute__ = object.__getattribute__


def plain(cls):
    try:
        return ("returned", cls[::-1])
    except Exception as exc:  # noqa: BLE001 - compared below
        return ("raised", type(exc), str(exc))


def ours(cls):
    try:
        return ("returned", textops.reverse_string(cls))
    except Exception as exc:  # noqa: BLE001 - compared below
        return ("raised", type(exc), str(exc))


CALLABLES = [
    # METH_O with a module as self, and bound to an instance
    pytest.param(staticmethod(repr), ("returned", repr(THE_SLICE)), id="METH_O builtin"),
    pytest.param(_testcapi.MethInstance().meth_o, None, id="METH_O bound method"),
    # METH_O | METH_STATIC: called without its self
    pytest.param(_testcapi.MethStatic.meth_o, ("returned", (None, THE_SLICE)), id="METH_O static method"),
    # a builtin method of a subclass of the builtin function type, not METH_O
    pytest.param(array.array("b").__reduce_ex__, None, id="builtin method of a subclass type"),
    # a vantrel function: the same method head, called through its fast entry
    pytest.param(seqops.find_max_min, None, id="vantrel function"),
    pytest.param(classmethod(lambda cls, key: (cls.__name__, key)), ("returned", ("Holder", THE_SLICE)), id="classmethod"),
]


@pytest.mark.parametrize("value, expected", CALLABLES)
def test_each_kind_of_callable_agrees_with_plain_subscription(value, expected):
    cls = with_class_getitem(value)
    got = ours(cls)
    assert got == plain(cls)
    if expected is not None:
        assert got == expected


def test_a_vantrel_function_adds_its_own_entry_inside_ours():
    cls = with_class_getitem(textops.reverse_string)
    exc = raises_with(TypeError, textops.reverse_string, cls)
    assert str(exc) == "'slice' object is not subscriptable"
    # the inner call failed first; ours then added its entry
    assert entries(exc) == [REVERSE, REVERSE]


@pytest.mark.parametrize(
    "namespace, expected",
    [
        # staticmethod objects are callable; read unbound, it is called as it is
        ({"__class_getitem__": staticmethod(lambda key: ("static", key))}, ("returned", ("static", THE_SLICE))),
        # a classmethod read unbound is not callable
        ({"__class_getitem__": classmethod(lambda cls, key: key)}, ("raised", TypeError, "'classmethod' object is not callable")),
        ({"__class_getitem__": len}, ("raised", TypeError, "object of type 'slice' has no len()")),
    ],
    ids=["staticmethod", "classmethod", "len"],
)
def test_the_generic_lookup_of_a_metaclass(namespace, expected):
    cls = GenericLookup("Holder", (), namespace)
    assert ours(cls) == plain(cls) == expected


def test_the_generic_lookup_finding_nothing():
    cls = GenericLookup("Holder", (), {})
    exc = raises_with(TypeError, textops.reverse_string, cls)
    assert str(exc) == "'GenericLookup' object is not subscriptable"
    assert entries(exc) == [REVERSE]


class MethodDef(ctypes.Structure):
    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_char_p),
    ]


METH_O = 0x0008
BINARY = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


SEEN = []


@BINARY
def _silent(self, argument):
    SEEN.append(ctypes.cast(argument, ctypes.py_object).value)
    return None


# The function object reads its method definition until it is freed, so it
# holds the definition as its self, and the definition holds the callback.
_DEFINITION = MethodDef(b"silent", ctypes.cast(_silent, ctypes.c_void_p).value, METH_O, None)
_DEFINITION.callback = _silent
_new = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.py_object, ctypes.py_object)(
    ("PyCFunction_NewEx", ctypes.pythonapi)
)
# A METH_O builtin that returns NULL without setting an exception, which no
# Python code can be; SEEN records the arguments it got.
SILENT = _new(ctypes.addressof(_DEFINITION), _DEFINITION, None)


def test_a_null_result_without_an_error_becomes_system_error():
    SEEN.clear()
    cls = with_class_getitem(staticmethod(SILENT))
    # the interpreter's own call path words it differently
    with pytest.raises(SystemError, match="returned NULL without setting an exception"):
        cls[::-1]
    exc = raises_with(SystemError, textops.reverse_string, cls)
    assert str(exc) == "NULL result without error in PyObject_Call"
    assert entries(exc) == [REVERSE]
    # ours hands it the module's one reversing slice
    assert SEEN == [THE_SLICE, THE_SLICE] and SEEN[1] is textops.reverse_string(Echo())


METH_FASTCALL = 0x0080
FAST = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t)


@FAST
def _silent_fast(self, args, nargs):
    SEEN.append(nargs)
    return None


_FAST_DEFINITION = MethodDef(
    b"silent_fast", ctypes.cast(_silent_fast, ctypes.c_void_p).value, METH_FASTCALL, None
)
_FAST_DEFINITION.callback = _silent_fast
# The same, reached through its vectorcall entry: a fast-call builtin's entry
# hands back whatever its function returned.
SILENT_FAST = _new(ctypes.addressof(_FAST_DEFINITION), _FAST_DEFINITION, None)


def test_a_null_result_through_a_vectorcall_entry_becomes_the_interpreters_system_error():
    SEEN.clear()
    cls = with_class_getitem(staticmethod(SILENT_FAST))
    with pytest.raises(SystemError) as plain:
        cls[::-1]
    exc = raises_with(SystemError, textops.reverse_string, cls)
    assert str(exc) == str(plain.value)
    assert str(exc).endswith("returned NULL without setting an exception")
    assert entries(exc) == [REVERSE]
    assert SEEN == [1, 1]
