"""What the benchmarks measure, shared by bench.py and callgrind.py.

For each of the six functions: small and large inputs (ASCII and non-ASCII
text, lists of ints and of floats, and an empty list), the function as a
user would write it in Python, and the floor, the bare expression inline.
Every statement is written against two names that the setup binds as locals:
``f`` (the function under test) and ``s`` or ``d`` (the argument).
"""

import os
import random
import sys

# The Python versions, as a user would write them: the plain-Python
# functions that the tests compare ours with, defined once in the suite.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from support.plain import (  # noqa: E402, F401 - measured by name
    calculate_average,
    capitalize_words,
    find_max_min,
    process_list,
    remove_spaces,
    reverse_string,
)

LARGE = 100_000

_WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod "
          "tempor incididunt ut labore et dolore magna aliqua").split()

# Accented Latin, Greek and CJK mixed: the text is not ASCII, and the CJK
# words make it two bytes a character throughout.
_WORDS_U = ("élan café naïve über straße façade mañana déjà smörgåsbord "
            "λόγος κόσμος θάλασσα ψυχή 東京 漢字 日本語 中文 ёлка").split()


def make_text(size, words=_WORDS):
    """Words of `words` separated by single spaces, `size` characters."""
    out = []
    length = -1
    i = 0
    while length < size:
        word = words[(i * 7) % len(words)]
        out.append(word)
        length += len(word) + 1
        i += 1
    return " ".join(out)[:size]


def make_data(size):
    """`size` ints in a scrambled order, about half of them distinct."""
    return [(i * 7919) % (size // 2 + 21) for i in range(size)]


def make_floats(size):
    """make_data's values as floats with a fractional part: as many distinct."""
    return [x / 4 + 0.1 for x in make_data(size)]


def make_random_ints(size):
    """`size` ints drawn from the whole of a machine word: nearly all distinct."""
    rng = random.Random(size)
    return [rng.randrange(-(2**62), 2**62) for _ in range(size)]


def make_random_floats(size):
    """`size` floats drawn from [0, 1): nearly all distinct."""
    rng = random.Random(size)
    return [rng.random() for _ in range(size)]


_MAKERS = {
    ("text", "small"): lambda: "hello big world",
    ("text", "large"): lambda: make_text(LARGE),
    ("text", "small-u"): lambda: "élan κόσμε 東京",
    ("text", "large-u"): lambda: make_text(LARGE, _WORDS_U),
    ("data", "small"): lambda: [3, 1, 4, 1, 5],
    ("data", "large"): lambda: make_data(LARGE),
    ("data", "small-f"): lambda: [3.5, 1.25, 4.5, 1.25, 5.75],
    ("data", "large-f"): lambda: make_floats(LARGE),
    ("data", "false"): lambda: [],
}
KINDS = ("text", "data")
_made = {}


def argument(kind, size):
    """The input of that kind and size, made on first use."""
    if (kind, size) not in _made:
        _made[kind, size] = _MAKERS[kind, size]()
    return _made[kind, size]


class Case:
    def __init__(self, name, module, kind, floor):
        self.name = name
        self.module = module
        self.kind = kind          # "text" or "data": which input
        self.arg = "s" if kind == "text" else "d"
        self.floor = floor        # the bare expression, in terms of `arg`


CASES = [
    Case("reverse_string", "textops", "text", "s[::-1]"),
    Case("capitalize_words", "textops", "text",
         '" ".join([w.capitalize() for w in s.split()])'),
    Case("remove_spaces", "textops", "text", 's.replace(" ", "")'),
    Case("process_list", "seqops", "data", "sorted(set(d))"),
    Case("find_max_min", "seqops", "data", "(max(d), min(d))"),
    Case("calculate_average", "seqops", "data", "sum(d) / len(d)"),
]

# The inputs of each kind. A small input shows the call's overhead, a large
# one the cost per item; "-u" is non-ASCII text, "-f" a list of floats, and
# "false" the empty list, which the Python functions answer before any work.
SIZES = {
    "text": ("small", "large", "small-u", "large-u"),
    "data": ("small", "large", "small-f", "large-f", "false"),
}
SCALES = ("small", "large")
VARIANTS = ("vantrel", "python", "floor")


def sizes(case):
    return SIZES[case.kind]


def scale(size):
    """"small" or "large": how many iterations a measurement of it needs."""
    return "large" if size.startswith("large") else "small"


def is_large(size):
    return scale(size) == "large"


def variants(size):
    """The statements measured for an input. The floor is the bare expression
    of a function's work; a false argument skips that work, so it has none."""
    return ("vantrel", "python") if size == "false" else VARIANTS


# The cheapest call CPython has for a one-argument C builtin: `len`, which
# the interpreter specialises into the call instruction itself (3.12 and
# 3.13 both). Its overhead is the call minus the bare load of its argument.
BUILTIN_CALL = "f(x)"       # f = len
BUILTIN_BASE = "x"


def setup_lines(case, size, variant):
    """Setup statements that bind `f` and the argument as locals."""
    lines = [f"import cases as _c",
             f"{case.arg} = _c.argument({case.kind!r}, {size!r})"]
    if variant == "vantrel":
        lines.insert(0, f"from vantrel.{case.module} import {case.name} as f")
    elif variant == "python":
        lines.append(f"f = _c.{case.name}")
    return lines


def statement(case, variant):
    return case.floor if variant == "floor" else f"f({case.arg})"


def builtin_setup(kind, size="small"):
    return ["import cases as _c", "f = len",
            f"x = _c.argument({kind!r}, {size!r})"]


def bench_name(case_name, size, variant):
    return f"{case_name}/{size}/{variant}"


def builtin_name(kind, which):
    """which: "call" for len(x), "bare" for x alone."""
    return f"len/{kind}/{which}"


def loop_name(size):
    """The empty loop measured beside the inputs of that size's scale."""
    return f"loop/{scale(size)}/empty"


# Each interpreter's figures stand side by side: the reference version's at
# the top of bench/results (the README shows them), another's in
# bench/results/X.Y/. A quick run's go to quick/ below either, apart from
# real figures.
REFERENCE_VERSION = "3.12"
RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")


def version_of(version_info):
    return "%d.%d" % tuple(version_info[:2])


def results_dir(version, quick=False):
    """Where the figures of interpreter `version` ("X.Y") go."""
    base = RESULTS if version == REFERENCE_VERSION else os.path.join(RESULTS, version)
    return os.path.join(base, "quick") if quick else base
