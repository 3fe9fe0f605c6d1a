"""What the tests take from the interpreter they run on, in one place: the
names the build gives the libraries and the wheel, the version the
libraries were built for and versions they were not (and a way to make the
interpreter report one), the interpreter's own error messages, where a str
keeps its cached hash, a shared-GIL subinterpreter, and the C recursion
check (a budget, or from 3.14 the stack's depth) with a thread whose stack
is made for reaching it.

The suite builds and installs the libraries with the interpreter that runs
it, so the running version is the built one; tests/test_build.py checks that
the installed libraries carry its suffix. Children import this module too
(with the tests directory on their path).
"""

import ctypes
import functools
import mmap
import os
import re
import sys
import threading

from support.calls import runtime_name

VERSION = sys.version_info[:2]
# The version the libraries were built for, as the version warning writes it.
BUILT_FOR = "%d.%d" % VERSION
# Runtime versions that do not match the build: the next minor release, and
# the same minor number under the next major.
LATER_MINOR = (VERSION[0], VERSION[1] + 1)
LATER_MAJOR = (VERSION[0] + 1, VERSION[1])

SUFFIX = f".cpython-{VERSION[0]}{VERSION[1]}-x86_64-linux-gnu.so"
TAG = f"cp{VERSION[0]}{VERSION[1]}"
# The suite runs under AddressSanitizer's preloaded runtime (make sanitize),
# whose allocator every object then goes through (PYTHONMALLOC=malloc).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# How many list iterators the interpreter keeps for reuse once freed: from
# 3.14 a free list serves them, so the iterator that max(), min() and sum()
# take from a list is allocated only when that free list is empty (measured:
# 10 on 3.14 and 3.15).
LIST_ITERATORS_KEPT = 10 if VERSION >= (3, 14) else 0

# 3.13.0's import of unicodedata crashes at some failing allocations, so the
# text module imports it at its execution only on other versions; on 3.13 it
# takes unicodedata only when something imported it before.
IMPORTS_UNICODEDATA = VERSION != (3, 13)


# Empties the type attribute cache (from 3.13 among the interpreter's other
# caches). 3.14 deprecates sys._clear_type_cache: its warning, which pytest
# records afresh on every call, would itself be blocks kept by each run.
clear_type_cache = sys._clear_internal_caches if VERSION >= (3, 13) else sys._clear_type_cache


def version_warning(short, runtime):
    """The warning a library built for this interpreter gives when the
    interpreter says it is `runtime` (major, minor)."""
    return (
        f"compile time Python version {BUILT_FOR} of module 'vantrel.{short}' "
        f"does not match runtime version {runtime[0]}.{runtime[1]}"
    )


def set_py_version(major, minor, micro=None, release=None):
    """Makes the interpreter's Py_Version word, which the libraries compare
    at import with the version they were built for, say major.minor (and
    micro and the release byte, level and serial, where given; otherwise
    they are kept). Returns the (major, minor, micro, release) it said
    before. The word is constant data: raises OSError when mprotect refuses
    to make its page writable."""
    word = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    page = ctypes.addressof(word) & ~(mmap.PAGESIZE - 1)
    if libc.mprotect(page, mmap.PAGESIZE, 3) != 0:  # PROT_READ | PROT_WRITE
        errno = ctypes.get_errno()
        raise OSError(errno, "mprotect refused to make Py_Version writable")
    old = word.value
    was = (old >> 24 & 0xFF, old >> 16 & 0xFF, old >> 8 & 0xFF, old & 0xFF)
    micro = was[2] if micro is None else micro
    release = was[3] if release is None else release
    word.value = major << 24 | minor << 16 | micro << 8 | release
    return was


def failure_of(call, *args):
    """The exception type and message that the running interpreter gives for
    call(*args), which must fail: what a test expects when a function
    passes on the interpreter's own error unchanged."""
    try:
        call(*args)
    except Exception as exc:  # noqa: BLE001 - handed back
        return type(exc), str(exc)
    raise AssertionError(f"{call} did not fail")


def hash_forged(text, like):
    """A fresh `text` whose cached hash is that of `like`: a collision made to
    order, so that only length, width and bytes can tell the two apart."""
    built = runtime_name(text)
    # PyASCIIObject: refcount, type, length, then the cached hash
    slot = id(built) + 3 * ctypes.sizeof(ctypes.c_ssize_t)
    ctypes.c_ssize_t.from_address(slot).value = hash(like)
    assert hash(built) == hash(like)
    return built


# How a str is stored, read from sys.__sizeof__'s arithmetic (3.12 to 3.15):
# an ASCII string is a short header and a byte a character, any other a
# longer header and 1, 2 or 4 bytes a character, one more for the NUL. A
# string with a cached UTF-8 form counts it too: ask only of fresh results.
ASCII_HEADER = sys.getsizeof("") - 1
COMPACT_HEADER = sys.getsizeof("\xe9".join("ab")) - 4  # fresh: no UTF-8 form cached
_MAX_CHAR = {1: 0xFF, 2: 0xFFFF, 4: 0x10FFFF}


def str_storage(text):
    """(bytes a character, the ASCII flag) of an exact str."""
    size, units = sys.getsizeof(text), len(text) + 1
    if size == ASCII_HEADER + units:
        return 1, True
    kind, rest = divmod(size - COMPACT_HEADER, units)
    assert rest == 0 and kind in _MAX_CHAR, (text, size)
    return kind, False


_new_str = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_uint32)(("PyUnicode_New", ctypes.pythonapi))
_release = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(("Py_DecRef", ctypes.pythonapi))


def stored_wide(text, kind):
    """A str of the characters of `text` stored with `kind` bytes a character (1 meaning
    Latin-1, not ASCII), however narrow its characters: a string the
    interpreter itself never makes, which the C API allows."""
    # (PyUnicode_New gives the shared empty string for no characters)
    assert text and max(map(ord, text)) <= _MAX_CHAR[kind]
    address = _new_str(len(text), _MAX_CHAR[kind])
    encoding = {1: "latin-1", 2: "utf-16-le", 4: "utf-32-le"}[kind]
    ctypes.memmove(address + COMPACT_HEADER, text.encode(encoding), len(text) * kind)
    made = ctypes.cast(address, ctypes.py_object).value
    _release(address)
    # (== is False against `text` itself: str compares the storage kinds first)
    assert list(map(ord, made)) == list(map(ord, text)) and str_storage(made) == (kind, False)
    return made


# A type's slot by its number in typeslots.h, as an address (None if empty).
TP_DESCR_GET = 54
TP_GETATTRO = 58
type_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(("PyType_GetSlot", ctypes.pythonapi))


try:
    import _interpreters as _subinterpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as _subinterpreters  # 3.12

_FAILED_312 = re.compile(r"<class '(?:\w+\.)*(\w+)'>: (.*)", re.S)


class SharedGilInterpreter:
    """A subinterpreter in the legacy configuration, which shares the main
    interpreter's GIL: an isolated one refuses the libraries before their
    own one-interpreter check is reached.

    run(code) gives "ok", or the failure as (type name, message): 3.12
    raises it as RunFailedError, 3.13 returns a description of it."""

    def __init__(self):
        if hasattr(_subinterpreters, "RunFailedError"):
            self.id = _subinterpreters.create(isolated=False)
        else:
            self.id = _subinterpreters.create("legacy")

    def run(self, code):
        try:
            failure = _subinterpreters.run_string(self.id, code)
        except getattr(_subinterpreters, "RunFailedError", ()) as exc:
            match = _FAILED_312.fullmatch(str(exc))
            assert match, str(exc)
            return (match.group(1), match.group(2))
        if failure is None:
            return "ok"
        return (failure.type.__name__, failure.msg)


# -- the C recursion check ---------------------------------------------------------
#
# Py_EnterRecursiveCall draws, on 3.12 and 3.13, on a budget of its own,
# which sys.setrecursionlimit does not change: 1500 units on 3.12, far more on
# 3.13, where a recursion that spends it overflows the default 8 MB thread
# stack first. Tests that spend it run in a thread with a stack of its own.
# From 3.14 the guard compares the stack pointer with a limit kept in the
# thread state: entering it spends nothing, so the limit is met by depth of
# C stack alone, which a nesting of list reprs (one guard and about 140 bytes
# a level) reaches; the thread gets a small stack, so that it is reached in a
# few thousand levels. A "unit" there is one level of that nesting.

GUARDS_MEASURE_STACK = VERSION >= (3, 14)

BIG_STACK = (1 << 19) if GUARDS_MEASURE_STACK else 1 << 30
# Levels from the edge that a window of tests at the edge spans: on 3.14 and
# later more than the 8 KB below its frame at which a fast way tries a guard
# before it goes its own way.
EDGE_WINDOW = 100 if GUARDS_MEASURE_STACK else 5
# The most units one level of a chain of our call and a Python method spends.
UNITS_PER_LEVEL = 24 if GUARDS_MEASURE_STACK else 4
# What a refused guard says (as guard_message gives it), before the `where`
# of its caller.
_REFUSED = r"Stack overflow \(used some kB\)" if GUARDS_MEASURE_STACK else "maximum recursion depth exceeded"


def guard_message(message):
    """A RecursionError's message without what, from 3.14, it says of the
    stack in use: that differs with the interpreter's own path to the guard
    (a subclass's, in plain Python too)."""
    return re.sub(r"\(used \d+ kB\)", "(used some kB)", message) if GUARDS_MEASURE_STACK else message


def refused_guard(where):
    """A pattern of the message (from guard_message) of a guard refused at
    `where`."""
    return re.compile(_REFUSED + re.escape(where))


enter_recursive_call = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_char_p)(("Py_EnterRecursiveCall", ctypes.pythonapi))
leave_recursive_call = ctypes.PYFUNCTYPE(None)(("Py_LeaveRecursiveCall", ctypes.pythonapi))


class _Bottom:
    """At the bottom of a nesting of lists: its repr calls `call`, keeps the
    outcome and ends the repr, so that no string is built."""

    def __init__(self, call):
        self.call, self.outcome = call, None
        self.stop = LookupError("bottom reached")

    def __repr__(self):
        try:
            self.outcome = ("result", self.call())
        except BaseException as exc:  # noqa: BLE001 - handed back
            self.outcome = ("error", exc)
        raise self.stop


def nested(depth, call, wrap=lambda item: [item]):
    """("result", value) or ("error", exception) of call() made at the bottom
    of `depth` nested reprs (of lists, or what `wrap` makes); None when the
    repr cannot reach the bottom."""
    bottom = _Bottom(call)
    item = bottom
    for _ in range(depth):
        item = wrap(item)
    try:
        repr(item)
    except (LookupError, RecursionError):
        pass
    return bottom.outcome


def _unwrapped(outcome):
    kind, value = outcome
    if kind == "error":
        raise value
    return value


def spending(units, call):
    """call() with `units` of the C recursion budget spent (from 3.14: with
    that many more levels of C stack in use); its result, or its exception
    raised here."""
    if GUARDS_MEASURE_STACK:
        outcome = nested(units, call)
        assert outcome is not None, "the nesting did not reach its bottom"
        return _unwrapped(outcome)
    entered = 0
    try:
        for _ in range(units):
            enter_recursive_call(b"")
            entered += 1
        return call()
    finally:
        for _ in range(entered):
            leave_recursive_call()


def deepest_nesting(wrap=lambda item: [item]):
    """The deepest nesting of reprs at whose bottom a Python callee runs."""
    depth = 64
    while nested(depth, int, wrap) is not None:
        depth *= 2
    low, high = depth // 2, depth  # reached, not reached
    while low + 1 < high:
        middle = (low + high) // 2
        low, high = (middle, high) if nested(middle, int, wrap) is not None else (low, middle)
    return low


def with_guard_spent(work):
    """work(give_back) with the C recursion guard entered until it refuses;
    give_back(units) leaves it `units` times, each giving one unit back, and
    the entries still held are left afterwards. (Before 3.14 only: from then
    on entering the guard spends nothing.) The guard is entered here and
    work called from here, Python to Python: a frame that a C call runs (a
    generator's, __enter__'s) gets back, as that call returns, units spent
    for it, and the budget would not stay spent."""
    entered = 0

    def give_back(units):
        nonlocal entered
        for _ in range(units):
            leave_recursive_call()
            entered -= 1

    try:
        while True:
            enter_recursive_call(b"")
            entered += 1
    except RecursionError:
        pass
    try:
        return work(give_back)
    finally:
        give_back(entered)


def _outcome(call):
    try:
        return ("result", call())
    except BaseException as exc:  # noqa: BLE001 - handed back
        return ("error", exc)


def _at_levels(call, levels):
    if GUARDS_MEASURE_STACK:
        deepest = deepest_nesting()
        return [nested(deepest - level, call) for level in levels]

    def at(level, give_back):
        give_back(level)
        return _outcome(call)

    # (a lambda, not a partial: a Python callee, see with_guard_spent)
    return [with_guard_spent(lambda give_back, level=level: at(level, give_back)) for level in levels]


def at_levels(call, levels):
    """The outcome, ("result", value) or ("error", exception), of call() at
    each of `levels`: level 0 leaves nothing for a guard of call's own (on
    3.12 and 3.13 every guard refuses; from 3.14 a Python callee just runs
    there), and each level leaves one unit more. Nothing that guards may run
    inside call() but what is measured."""
    return in_big_stack_thread(_at_levels, call, levels)


def in_big_stack_thread(call, *args, **kwargs):
    """Runs call(*args, **kwargs) in a new thread with a stack of BIG_STACK
    bytes and the Python frame limit raised past what the C check allows, so
    that the C check is what a deep recursion meets; returns its result or
    raises its exception here."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call(*args, **kwargs)
        except BaseException as exc:  # noqa: BLE001 - raised again below
            outcome["error"] = exc

    old_stack, old_limit = threading.stack_size(BIG_STACK), sys.getrecursionlimit()
    sys.setrecursionlimit(max(old_limit, 1_000_000))
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old_stack)
        sys.setrecursionlimit(old_limit)
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["result"]


@functools.cache
def c_recursion_budget():
    """The units of the C recursion budget a new thread can spend (from 3.14,
    the levels of list reprs its stack holds), measured once (to within the
    few units the measuring frames take)."""
    budget = in_big_stack_thread(deepest_nesting)
    assert 1000 <= budget < 1 << 17, budget
    return budget
