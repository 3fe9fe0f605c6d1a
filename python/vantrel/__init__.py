"""Native text and sequence operations for CPython 3.12, 3.13, 3.14 and 3.15.

The two modules are imported on their own; importing ``vantrel`` loads
neither. Each function takes one argument, by position or by keyword, and
never checks its type: whatever supports the steps below is accepted.

vantrel.textops, whose argument is ``text``:

reverse_string(text)
    ``text[::-1]``: anything subscriptable with a slice. A str, list,
    tuple, bytes or range comes back reversed as its own kind.
capitalize_words(text)
    ``" ".join(w.capitalize() for w in text.split())``: anything whose
    ``split()`` gives words whose ``capitalize()`` gives a str. For a str
    that is ``str.split()``, so every run of the characters
    ``str.isspace()`` accepts separates words, Unicode whitespace included
    (U+00A0, U+2028, U+3000, ...); the result is always a str.
remove_spaces(text)
    ``text.replace(" ", "")``: anything with a callable ``replace``, whose
    result comes back unchanged. A str loses U+0020 only; tabs, newlines
    and other spaces stay.

vantrel.seqops, whose argument is ``data``; a false ``data`` (None, 0,
an empty container) is not iterated and gives the result in parentheses:

process_list(data)
    ``sorted(set(data))`` (``[]``): an iterable of hashable items that
    compare with ``<``.
find_max_min(data)
    ``(max(data), min(data))`` (``(None, None)``): an iterable of
    comparable items that can be iterated twice.
calculate_average(data)
    ``sum(data) / len(data)`` (the int ``0``): a sized iterable of numbers.

A failing step raises the interpreter's own exception, with a traceback
entry for the function added.
"""

# The one place the version is written: the build reads it from here into
# the distribution's metadata.
__version__ = "0.1.0"
