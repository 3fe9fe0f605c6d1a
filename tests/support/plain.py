"""The plain-Python side of every comparison.

The six functions below are what a user would write in Python: the
expressions the native bodies compute. The benchmarks measure them as the
Python variant (bench/cases.py); PLAIN gives them by name.

NOTING gives the same steps by name, each noting on a failing exception the
traceback entries ours adds at that step (`exc._expected`, outermost
first), for the comparisons that check entries as well as results.
"""

import functools
import sys

from .functions import BY_NAME, GENEXPR, NAMES


@functools.cache
def whitespace():
    """Every character at which str.split() separates words (made on first
    use: children importing this module need not pay for the scan)."""
    return [c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace()]


def reverse_string(text):
    return text[::-1]


def capitalize_words(text):
    return " ".join(word.capitalize() for word in text.split())


def remove_spaces(text):
    return text.replace(" ", "")


def process_list(data):
    if not data:
        return []
    return sorted(set(data))


def find_max_min(data):
    if not data:
        return (None, None)
    return (max(data), min(data))


def calculate_average(data):
    if not data:
        return 0
    return sum(data) / len(data)


PLAIN = {name: globals()[name] for name in NAMES}


# -- the same steps, noting entries ---------------------------------------------
# Each notes on a failing exception the entries that ours adds at that step,
# in front of those already noted by calls nested inside it.


def note(exc, own):
    exc._expected = own + getattr(exc, "_expected", [])


def work(name):
    """The entries ours adds when the work line of `name` fails."""
    fn = BY_NAME[name]
    return [fn.entry(fn.work_line)]


THE_SLICE = slice(None, None, -1)
MISSING = object()


def noting_reverse_string(text):
    """text[::-1], but for a class the dispatch of ours: the metaclass's
    subscript, else __class_getitem__, any failure to fetch it discarded
    (Python lets a failure other than AttributeError through, and words
    "not subscriptable" otherwise). On classes this re-derives ours and can
    only agree with it; test_textops.py pins that behaviour with fixed
    cases: test_type_objects_dispatch, test_list_class_gives_a_generic_alias
    and the class rows of test_reverse_failures."""
    try:
        if isinstance(text, type) and not hasattr(type(text), "__getitem__"):
            try:
                fetched = getattr(text, "__class_getitem__")
            except BaseException:
                fetched = MISSING
            if fetched is MISSING:
                raise TypeError(f"'{type(text).__name__}' object is not subscriptable")
            return fetched(THE_SLICE)
        return text[::-1]
    except BaseException as exc:
        note(exc, work("reverse_string"))
        raise


def _walk(parts):
    # A generator function: the iterator is asked for inside it, so a
    # StopIteration from that request, as from capitalize, becomes
    # RuntimeError here as it does in ours.
    for word in parts:
        yield word.capitalize()


def noting_capitalize_words(text):
    line = work("capitalize_words")
    try:
        parts = text.split()
    except BaseException as exc:
        note(exc, line)
        raise
    try:
        words = list(_walk(parts))
    except BaseException as exc:
        note(exc, line + [GENEXPR])
        raise
    del parts
    try:
        return " ".join(words)
    except BaseException as exc:
        note(exc, line)
        raise


def noting_remove_spaces(text):
    try:
        return text.replace(" ", "")
    except BaseException as exc:
        note(exc, work("remove_spaces"))
        raise


def _truth(name, data):
    try:
        return not data
    except BaseException as exc:
        fn = BY_NAME[name]
        note(exc, [fn.step_entry("truth")])
        raise


def noting_process_list(data):
    if _truth("process_list", data):
        return []
    try:
        return sorted(set(data))
    except BaseException as exc:
        note(exc, work("process_list"))
        raise


def noting_find_max_min(data):
    if _truth("find_max_min", data):
        return (None, None)
    try:
        return (max(data), min(data))
    except BaseException as exc:
        note(exc, work("find_max_min"))
        raise


def noting_calculate_average(data):
    if _truth("calculate_average", data):
        return 0
    try:
        return sum(data) / len(data)
    except BaseException as exc:
        note(exc, work("calculate_average"))
        raise


NOTING = {name: globals()[f"noting_{name}"] for name in NAMES}
