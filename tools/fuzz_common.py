"""What the two fuzz targets share: the fuzzer's bytes read as one call of
one of a module's functions, and the comparison of its outcome with the
plain-Python expression.

The bytes are read as choices (past their end every choice is the first),
so every input is a valid call. A call is a function, a call shape (by
position or keyword, the classic call slot, a bound method, or one of the
binding failures) and a description of the argument in the grammar of
tests/test_hostile.py: text of every kind and width, lists and tuples of
ints, floats and strings, hostile objects whose protocol methods follow a
plan (raise, return the wrong thing, mutate their container, re-enter our
functions, drop references, run the collector), __class_getitem__ classes.
The description is built twice, once wired to our functions and once to
the plain ones; the two outcomes (value and type, or exception type,
message and our traceback entries) and the hostile budgets spent must be
the same. Any difference raises AssertionError.

Used by tools/fuzz_textops.py and tools/fuzz_seqops.py under the fuzzer, and
by tests/test_fuzz_regressions.py, which replays the corpus and any saved
crash input against the normal build.
"""

import math
import os
import struct
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

import test_binding as binding  # noqa: E402
import test_hostile as hostile  # noqa: E402

MODULE_FUNCTIONS = {"textops": hostile.NAMES[:3], "seqops": hostile.NAMES[3:]}


class Reader:
    """The fuzzer's bytes as a stream of choices."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += len(chunk)
        return chunk.ljust(n, b"\0")

    def below(self, n):
        if n <= 256:
            return self.byte() % n
        return int.from_bytes(self.take(3), "little") % n

    def pick(self, options):
        return options[self.below(len(options))]

    def chance(self, in_256):
        return self.byte() < in_256


# -- scalars ----------------------------------------------------------------------

FLOATS = [0.0, -0.0, 0.5, -2.5, 0.1, 1e16, 1e308, -1e308, 5e-324, 2.0**53, 2.0**63,
          math.inf, -math.inf, math.nan]


def integer(r):
    kind = r.below(5)
    if kind == 0:
        return r.byte() - 128
    if kind == 1:
        return int.from_bytes(r.take(8), "little", signed=True)
    # near a power of two: the edges of small ints, words and doubles
    value = 2 ** r.below(131) + r.below(5) - 2
    return -value if r.byte() & 1 else value


def floating(r):
    if r.byte() & 1:
        return r.pick(FLOATS)
    return struct.unpack("<d", r.take(8))[0]


# Palettes: ASCII with every ASCII separator, Latin-1, two-byte and
# four-byte characters, among them every whitespace character of str.split
# and letters whose capitalize changes the length or is a titlecase.
WHITESPACE = "".join(c for c in map(chr, range(0x3001)) if c.isspace())
PALETTES = [
    " \t\n\x0b\x0c\r\x1c\x1d\x1e\x1faBcDzZ09'-_",
    " a\xa0\xe9\xdf\xff\xb5\x85",
    " a\u3000\u2028\u0130\u01c5\u1e9e\u2000\u200b\u0149\ufb00\u0345" + WHITESPACE,
    " a\U0001F600\U00010400\U0001D400\u00e9",
]


def text(r, limit=24):
    chars = []
    palette = r.pick(PALETTES)
    for _ in range(r.below(limit + 1)):
        if r.chance(24):
            palette = r.pick(PALETTES)  # widths mixed within one string
        if r.chance(8):
            chars.append(chr(r.below(0x110000)))
        else:
            chars.append(r.pick(palette))
    return "".join(chars)


def scalar(r):
    kind = r.below(4)
    if kind == 0:
        return ("int", integer(r))
    if kind == 1:
        return ("float", floating(r))
    if kind == 2:
        return ("str", text(r, 4))
    return ("value", r.pick(sorted(hostile.POOL)))


# -- plans of hostile objects -------------------------------------------------------

EXCEPTIONS = sorted(hostile.EXCEPTIONS)
POOL = sorted(hostile.POOL)
MUTATIONS = ["append", "pop", "clear", "reverse", "insert"]
TARGETS = ["self", "owner", "number", "text"]


def action(r):
    kind = r.below(8)
    if kind == 0:
        return ("raise", r.pick(EXCEPTIONS))
    if kind == 1:
        return ("return", r.pick(POOL))
    if kind == 2:
        return ("self",)
    if kind == 3:
        return ("mutate", r.pick(MUTATIONS))
    if kind == 4:
        return ("reenter", r.pick(hostile.NAMES), r.pick(TARGETS), bool(r.byte() & 1))
    if kind == 5:
        return ("delete",)
    if kind == 6:
        # a full collection now and then; they are slow
        return ("gc", 2 if r.chance(16) else 0)
    return ("default",)


def plan(r, methods):
    chosen = {}
    for _ in range(r.below(4)):
        chosen[r.pick(methods)] = tuple(action(r) for _ in range(1 + r.below(3)))
    return tuple(sorted(chosen.items()))


# -- descriptions -------------------------------------------------------------------


def element(r):
    if r.chance(64):
        return ("item", integer(r) if r.chance(32) else r.below(9) - 3, plan(r, hostile.ITEM_METHODS))
    return scalar(r)


def numbers(r):
    """Up to 64 ints, floats or both: the sequence fast ways' inputs."""
    kind = r.below(3)
    make = [integer, floating, lambda r: integer(r) if r.byte() & 1 else floating(r)][kind]
    values = [make(r) for _ in range(r.below(65))]
    if values and r.chance(96):
        values += [r.pick(values) for _ in range(r.below(8))]  # duplicates
    return [("int", v) if isinstance(v, int) else ("float", v) for v in values]


def collection(r):
    kind = r.below(6)
    if kind == 0:
        return (r.pick(["list", "tuple"]), numbers(r))
    if kind == 1:
        return ("list subclass", numbers(r))
    if kind in (2, 3):
        shape = r.pick(["list", "tuple", "iter", "dict keys", "list subclass"])
        return (shape, [element(r) for _ in range(r.below(7))])
    if kind == 4:
        return ("container", [element(r) for _ in range(r.below(7))], plan(r, hostile.CONTAINER_METHODS))
    return ("value", r.pick(POOL))


def word(r):
    kind = r.below(4)
    if kind == 0:
        return ("str", text(r, 6))
    if kind == 1:
        return ("word", text(r, 4), plan(r, ["capitalize"]))
    if kind == 2:
        return ("value", r.pick(["int", "none", "bytes", "str"]))
    return ("item", r.below(4), plan(r, ["capitalize"]))


def parts(r):
    words = [word(r) for _ in range(r.below(6))]
    if r.chance(64):
        return ("container", words, plan(r, ["__iter__", "__next__"]))
    return (r.pick(["list", "tuple", "list subclass", "iter"]), words)


# Builtin classes given to reverse_string (subscripted as classes); never
# str or bytes, whose split called on the class itself crashes 3.12.1.
BUILTIN_CLASSES = {"list": list, "dict": dict, "tuple": tuple, "int": int, "type": type, "frozenset": frozenset}


class TextSubclass(str):
    """Takes the generic way of the text functions."""


def argument(r, module):
    """A description; text-like first for textops, sequence-like for seqops,
    each crossing over to the other now and then."""
    kind = r.below(10)
    if module == "seqops" and kind < 6:
        return collection(r)
    if kind in (0, 1, 2):
        return ("str", text(r, 64))
    if kind == 3:
        return ("str subclass", text(r, 24))
    if kind == 4:
        return ("text", text(r, 6), parts(r), plan(r, ["split", "replace", "__getitem__"]))
    if kind == 5:
        return ("class", r.pick(["plain", "guarded"]), plan(r, ["__class_getitem__", "__getattribute__"]))
    if kind == 6:
        return ("builtin class", r.pick(sorted(BUILTIN_CLASSES)))
    if kind == 7:
        return ("bytes", text(r, 12).encode("utf-8", "surrogatepass"))
    return collection(r)


def build(desc, ctx):
    kind = desc[0]
    if kind == "str subclass":
        return TextSubclass(desc[1])
    if kind == "bytes":
        return desc[1]
    if kind == "builtin class":
        return BUILTIN_CLASSES[desc[1]]
    return hostile.build(desc, ctx)


# -- call shapes ----------------------------------------------------------------------

SHAPES = (
    [("binds", name, caller) for name in binding.BINDS for caller in (binding.call_direct, binding.call_classic)]
    + [("bound", "bound method", None)]
    + [("fails", name, caller) for name in binding.FAILS for caller in (binding.call_direct, binding.call_classic)]
)


def bound_call(function, argument):
    # as a method of the argument; None can be no method's instance
    if argument is None:
        return function(argument)
    return function.__get__(argument)()


def read_call(data, module):
    """(function name, shape, description) that the bytes stand for."""
    r = Reader(data)
    name = r.pick(MODULE_FUNCTIONS[module])
    # most calls bind; a failing shape one time in eight
    shape = SHAPES[r.below(len(SHAPES) - len(binding.FAILS) * 2)] if r.byte() >= 32 else r.pick(SHAPES)
    return name, shape, argument(r, module)


def run(data, module):
    """Makes the call the bytes stand for and compares; AssertionError on
    any difference. Returns the outcome."""
    name, (kind, shape, caller), desc = read_call(data, module)
    function = hostile.OURS[name]
    param = hostile.PARAMETER[name]
    ours_ctx, plain_ctx = hostile.Context("ours"), hostile.Context("plain")
    # both built, even where the call fails to bind: building can spend
    # budgets (a hash that re-enters, for a dict's keys)
    ours_argument, plain_argument = build(desc, ours_ctx), build(desc, plain_ctx)
    if kind == "binds":
        call = lambda a: caller(function, *binding.BINDS[shape](param, a))  # noqa: E731
    elif kind == "bound":
        call = lambda a: bound_call(function, a)  # noqa: E731
    else:
        call = lambda a: caller(function, *binding.FAILS[shape][0](param, a))  # noqa: E731
    got = hostile.outcome(call, ours_argument, True)
    if kind == "fails":
        _, template, fields = binding.FAILS[shape]
        fn = binding.BY_NAME[name]
        want = ("raised", "TypeError", binding.fail_message(fn, template, fields), [fn.entry()], None, False)
    else:
        want = hostile.outcome(hostile.PLAIN[name], plain_argument, False)
    assert got == want, (name, shape, desc, got, want)
    # both sides walked their graphs alike
    assert ours_ctx.budget == plain_ctx.budget, (name, shape, desc)
    return got


def fuzz(module):
    """Runs the fuzzer on `module`'s functions with sys.argv's flags."""
    import atheris

    atheris.Setup(sys.argv, lambda data: run(data, module))
    atheris.Fuzz()
