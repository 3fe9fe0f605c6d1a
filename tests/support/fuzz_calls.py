"""What the fuzz targets and their replay share: the fuzzer's bytes read as
one call of one of a module's functions, and the comparison of its outcome
with the plain-Python expression.

The bytes are read as choices (past their end every choice is the first),
so every input is a valid call. A call is a function, a call shape (by
position or keyword, the classic call slot, a bound method, or one of the
binding failures) and a description of the argument in the grammar of
hostile.py: text of every kind and width, lists and tuples of ints, floats
and strings, hostile objects whose protocol methods follow a plan (raise,
return the wrong thing, mutate their container, re-enter our functions,
drop references, run the collector), __class_getitem__ classes. The
description is built twice, once wired to our functions and once to the
plain ones; the two outcomes (value and type, or exception type, message
and our traceback entries) and the hostile budgets spent must be the same.
Any difference raises AssertionError.

Used by the fuzz targets (tools/fuzz_textops.py, fuzz_seqops.py and
fuzz_large.py) under the fuzzer, and by tests/test_fuzz_regressions.py,
which replays the corpus and any saved crash input against the normal
build.
"""

import array
import itertools
import math
import operator
import random
import struct

from . import functions, fuzz_oracles, hostile, shapes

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
    if kind == "large":
        shape, values = desc[1], desc[2]
        if shape == "tuple":
            return tuple(values)
        if shape == "iter":
            return iter(list(values))
        return hostile.ListSubclass(values) if shape == "list subclass" else list(values)
    if kind == "str subclass":
        return TextSubclass(desc[1])
    if kind == "bytes":
        return desc[1]
    if kind == "builtin class":
        return BUILTIN_CLASSES[desc[1]]
    return hostile.build(desc, ctx)


# -- call shapes ----------------------------------------------------------------------

SHAPES = (
    [("binds", name, caller) for name in shapes.BINDS for caller in (shapes.call_direct, shapes.call_classic)]
    + [("bound", "bound method", None)]
    + [("fails", name, caller) for name in shapes.FAILS for caller in (shapes.call_direct, shapes.call_classic)]
)


def bound_call(function, argument):
    # as a method of the argument; None can be no method's instance
    if argument is None:
        return function(argument)
    return function.__get__(argument)()


def twin(r, value):
    """A number equal to `value` that is not it: the same number made anew,
    or one of the other type."""
    if r.byte() & 1:
        if type(value) is int and abs(value) <= 2**53:
            return float(value)
        if type(value) is float and value.is_integer():
            return int(value)
    return -(-value)


def twins(r, desc):
    """Puts equal but distinct numbers into a sequence: which of equals a
    result keeps must be the one plain Python keeps. Read after the rest,
    so that an input from before they existed reads as it did."""
    if desc[0] not in ("list", "tuple", "list subclass", "iter", "dict keys") or not desc[1]:
        return desc
    items = list(desc[1])
    for _ in range(r.below(9)):
        original = items[r.below(len(items))]
        if original[0] in ("int", "float"):
            value = twin(r, original[1])
            items.insert(r.below(len(items) + 1), (type(value).__name__, value))
    return (desc[0], items, *desc[2:])


def read_call(data, module):
    """(function name, shape, description) that the bytes stand for."""
    r = Reader(data)
    name = r.pick(MODULE_FUNCTIONS[module])
    # most calls bind; a failing shape one time in eight
    shape = SHAPES[r.below(len(SHAPES) - len(shapes.FAILS) * 2)] if r.byte() >= 32 else r.pick(SHAPES)
    desc = argument(r, module)
    return name, shape, twins(r, desc)


# -- large inputs ---------------------------------------------------------------------
# A few bytes grow into 10**5 to 10**6 items or characters: pieces that repeat
# a short sequence or follow an arithmetic progression, whose step may be a
# multiple of the modular inverse of a multiplicative hash's constant, where
# keys that all land in one slot of such a table live.

LARGE_SIZES = (10**5, 10**6)
WORD = 2**64
# Multipliers of well-known multiplicative and mixing hashes (Fibonacci
# hashing, splitmix64, murmur3's finaliser, FNV-1a, PCG, xxHash).
HASH_CONSTANTS = [
    0x9E3779B97F4A7C15, 0xBF58476D1CE4E5B9, 0x94D049BB133111EB, 0xFF51AFD7ED558CCD,
    0xC4CEB9FE1A85EC53, 0x100000001B3, 0x5851F42D4C957F2D, 0x9E3779B185EBCA87,
]
HASH_MODULUS = 2**61 - 1  # the interpreter's own int hash


def signed64(value):
    return (value + 2**63) % WORD - 2**63


def step(r):
    """A progression's step, and whether its values are reduced to signed
    64-bit words (the modular inverses mean something only so)."""
    kind = r.below(8)
    if kind == 0:
        return r.byte() - 128 or 1, r.byte() < 192
    if kind == 1:
        return 2 ** r.below(64), r.byte() < 192
    if kind in (2, 3):
        # keys k * m, m * C = 1: the products with C are 0, 1, 2, ...
        return pow(r.pick(HASH_CONSTANTS), -1, WORD) * (1 + r.below(4)), True
    if kind in (4, 5):
        return pow(int.from_bytes(r.take(8), "little") | 1, -1, WORD), True
    if kind == 6:
        return HASH_MODULUS * (1 + r.below(4)), r.byte() < 192
    return int.from_bytes(r.take(8), "little", signed=True) or 1, r.byte() < 192


# Words a caller could know or work out in this process, which a table's
# seed may be drawn from: the hashes of short identifiers, the functions'
# own names among them (str hashes differ from process to process, so they
# are taken here, in the process under test).
IDENTIFIERS = (*hostile.NAMES, "textops", "seqops", "vantrel", "", "a", "x", "key", "data", "seed", "hash")


def known_word(r):
    if r.byte() & 1:
        return 0
    return hash(r.pick(IDENTIFIERS)) % WORD


def aimed_words(r, count):
    """Words whose products with a hash's constant, after the xor of a word
    the caller knows, are start, start + k, start + 2k, ...: all in one
    slot of a table that keeps the product's top bits, if it mixes in that
    word first."""
    start = int.from_bytes(r.take(8), "little")
    by = pow(r.pick(HASH_CONSTANTS), -1, WORD) * (1 + r.below(4))
    seed = known_word(r)
    return list(map(seed.__xor__, map(WORD.__rmod__, progression(start, by, count))))


def fold(bits):
    """A double's bits with its halves folded together (its own inverse),
    as a table that hashes doubles may fold them."""
    return list(map(operator.xor, bits, map((32).__rrshift__, bits)))


class Sizing:
    """The size a large input is made at: its recipe's own (log-uniform
    over LARGE_SIZES) times `scale`, or what `size` makes of that; `total`
    keeps the recipe's own."""

    def __init__(self, scale=1.0, size=None):
        self.scale, self.size, self.total = scale, size, None

    def __call__(self, r):
        low, high = LARGE_SIZES
        self.total = max(1, int(low * (high / low) ** (r.byte() / 255) * self.scale))
        return self.total if self.size is None else max(1, self.size(self.total))


def shares(r, total, count):
    weights = [1 + r.byte() for _ in range(count)]
    sizes = [total * w // sum(weights) for w in weights]
    sizes[0] += total - sum(sizes)
    return sizes


# The pieces are made by builtins (range, map, struct) rather than loops of
# this module's: under the fuzzer every line here is instrumented.


def progression(start, by, count):
    return range(start, start + count * by, by)


def words64(values, signed):
    """The values reduced modulo 2**64, as signed or unsigned words."""
    values = list(map(WORD.__rmod__, values))
    return list(struct.unpack(f"<{len(values)}{'q' if signed else 'Q'}", struct.pack(f"<{len(values)}Q", *values)))


def number_piece(r, count):
    kind = r.below(8)
    if kind in (5, 6):
        return words64(aimed_words(r, count), True)
    if kind == 7:
        # the same aimed at a table of doubles; NaN, which no table keeps, left out
        bits = struct.pack(f"<{count}Q", *fold(aimed_words(r, count)))
        return list(itertools.filterfalse(math.isnan, struct.unpack(f"<{count}d", bits))) or [0.0]
    if kind == 0:
        values = [v for _, v in numbers(r)] or [0]
        return list(itertools.islice(itertools.cycle(values), count))
    if kind in (1, 2):
        start, (by, wrap) = integer(r), step(r)
        values = progression(start, by, count)
        values = words64(values, True) if wrap else list(values)
        return list(map(float, values)) if kind == 2 else values
    if kind == 3:
        start, by = floating(r), floating(r)
        return list(map(start.__add__, map(by.__mul__, range(count))))
    # doubles whose bit patterns follow a progression
    bits = words64(progression(int.from_bytes(r.take(8), "little"), step(r)[0], count), False)
    return list(struct.unpack(f"<{count}d", struct.pack(f"<{count}Q", *bits)))


def arrange(r, values):
    kind = r.below(5)
    if kind == 1:
        values.reverse()
    elif kind == 2:
        values.sort()  # NaN leaves it partly sorted, which is as good
    elif kind == 3:
        half = len(values) // 2
        values[::2], values[1::2] = values[:len(values) - half], values[len(values) - half:]
    elif kind == 4:
        random.Random(int.from_bytes(r.take(4), "little")).shuffle(values)
    return values


def twin_stretch(r, values):
    """Equal but distinct twins of a stretch of values, put in front of it."""
    at, length = r.below(len(values)), r.below(len(values) // 4 + 1)
    stretch = values[at:at + length]
    if r.byte() & 1 and set(map(type, stretch)) <= {int}:
        made = map(float, stretch)  # equal where the int is a double's
    else:
        made = map(operator.neg, map(operator.neg, stretch))
    values[at:at] = list(made)


def large_numbers(r, sizing):
    pieces = 1 + r.below(4)
    values = []
    for count in shares(r, sizing(r), pieces):
        values += number_piece(r, count)
    for _ in range(r.below(4)):
        twin_stretch(r, values)
    return arrange(r, values)


def code_points(codes):
    return array.array("I", codes).tobytes().decode("utf-32-le", "surrogatepass")


def text_piece(r, count):
    kind = r.below(3)
    if kind == 0:
        chunk = text(r, 64) or " "
        return (chunk * (count // len(chunk) + 1))[:count]
    if kind == 1:
        start, by = r.below(0x110000), r.below(0x110000) or 1
        return code_points(map(0x110000.__rmod__, progression(start, by, count)))
    # a palette's characters in a progression over it: words and separators
    palette = r.pick(PALETTES)
    start, by = r.byte(), 1 + r.byte()
    return "".join(map(palette.__getitem__, map(len(palette).__rmod__, progression(start, by, count))))


def large_text(r, sizing):
    pieces = 1 + r.below(4)
    return "".join(text_piece(r, count) for count in shares(r, sizing(r), pieces))


LARGE_SHAPES = ("list", "tuple", "iter", "list subclass")
# process_list, whose fast way keeps a hash table, three times in eight
LARGE_NAMES = (*hostile.NAMES, "process_list", "process_list")


class LargeCall:
    """One call on a large input, by position: the function's name, the
    call shape, the description (which holds the values once, for both
    sides), the recipe's own size and whether its value is to be compared
    at that size too (up to LARGE_QUICK), past where its timing stopped."""

    def __init__(self, name, desc, total, to_end):
        self.name, self.shape, self.desc, self.total, self.to_end = name, SHAPES[0], desc, total, to_end


def read_large_call(data, scale=1.0, size=None):
    """The large call the bytes stand for, made at the recipe's own size
    times `scale`, or at `size(that size)` items or characters."""
    r = Reader(data)
    to_end = r.byte() >= 240
    name = r.pick(LARGE_NAMES)
    module = "textops" if name in MODULE_FUNCTIONS["textops"] else "seqops"
    sizing = Sizing(scale, size)
    if (module == "textops") != (r.byte() >= 240):  # crossing over now and then
        desc = ("str", large_text(r, sizing))
    else:
        desc = ("large", r.pick(LARGE_SHAPES), large_numbers(r, sizing))
    return LargeCall(name, desc, sizing.total, to_end)


def make_call(name, kind, shape, caller):
    function = hostile.OURS[name]
    param = hostile.PARAMETER[name]
    if kind == "binds":
        return lambda a: caller(function, *shapes.BINDS[shape](param, a))
    if kind == "bound":
        return lambda a: bound_call(function, a)
    return lambda a: caller(function, *shapes.FAILS[shape][0](param, a))


def nothing(argument):
    """The plain side of a call that fails to bind: no call at all."""


_shared = []


def shared_objects():
    """The objects every call of ours may touch (the functions, modules,
    captured builtins), whose refcounts no call may change."""
    if not _shared:
        from .leak_check import shared_objects as found

        _shared.extend(found())
    return _shared


class Summary:
    """A description as a finding shows it, made only then: a large one is
    long."""

    def __init__(self, desc, limit=2000):
        self.desc, self.limit = desc, limit

    def __repr__(self):
        if self.desc[0] == "large":
            values = self.desc[2]
            return f"large {self.desc[1]} of {len(values)} numbers, from {values[:8]!r}"
        text = repr(self.desc)
        return text if len(text) <= self.limit else f"{text[:self.limit]}... ({len(text)} characters)"


# A large input is compared in full (values, identity, budgets, leaks) at
# this many items, its recipe made small; its cost is timed at growing sizes
# from SWEEP_START, four times apart or more, up to its own size, and its
# value at the largest size timed (or, one input in 16, at its own size up
# to LARGE_QUICK, past the tables' last change of growth) is compared the
# quick way.
LARGE_CHECKED = 2048
LARGE_QUICK = 2**18
SWEEP_START = 256
# From a size SPAN times the first one timed, timing stops where ours grew
# no more than this many times more than the items or plain Python: the
# same way at four times the size would cost four times more.
LINEAR = 2
# Timing stops, whatever the growth, where the next size would take a side
# longer than this, foreseen from how its time grew over the last step:
# some inputs are quadratic for plain Python itself (ints equal modulo its
# hash's modulus), and the run must stay within the fuzzer's time limit.
SWEEP_SECONDS = 4
STEP_SECONDS = 1e-3


def sweep_sizes(total):
    """SWEEP_START, four times that and so on, and `total`: each at least
    four times the one before (a step of a few percent tells nothing)."""
    sizes = []
    size = SWEEP_START
    while 4 * size <= total:
        sizes.append(size)
        size *= 4
    return [*sizes, total]


def check_cost_of_sizes(data, scale, ours, plain, large, where):
    """The cost check on the recipe made at growing sizes: a call that
    grows quadratically shows at a small one, long before the whole input
    would run out the fuzzer's time limit, and most inputs stop long before
    their own size. Under the fuzzer's instrumentation our loops are many
    times slower than the interpreter's own, by a factor that depends on
    the input: there the check is on how ours grows (check_growth), from
    the first size timed and over the last step. Returns the largest size's
    make, and whether the next size would have taken too long."""
    first = last = None
    for size in sweep_sizes(large.total):
        desc = read_large_call(data, scale, lambda total, size=size: size).desc

        def make(side, desc=desc):
            return build(desc, hostile.Context(side))

        seconds = fuzz_oracles.best_times(ours, plain, make, repeats=2)
        about = (*where, f"made at {len(desc[-1])} items")
        if not fuzz_oracles.INSTRUMENTED:
            fuzz_oracles.check_cost(ours, plain, make, seconds, about)
        now = (size, make, seconds)
        if first is not None:
            span = size / first[0]
            if fuzz_oracles.INSTRUMENTED:
                fuzz_oracles.check_growth(ours, plain, (first[1], make), (first[2], seconds), about, span)
                # and over the last step, where a quadratic term may only now
                # lead; a step from a short call is left to the wider span,
                # whose allowance outlasts a fuzzing process's jitter
                if last is not first and last[2][0] >= STEP_SECONDS:
                    fuzz_oracles.check_growth(ours, plain, (last[1], make), (last[2], seconds), about, size / last[0])
            if span >= fuzz_oracles.SPAN and fuzz_oracles.excess(first[2], seconds, span) <= LINEAR:
                return make, False
        elif seconds[0] >= fuzz_oracles.PER_ITEMS:
            first = now
        if last is not None:
            foreseen = [s * max(4, s / max(t, 1e-7)) for s, t in zip(seconds, last[2])]
        else:
            foreseen = [4 * s for s in seconds]
        if max(foreseen) > SWEEP_SECONDS:
            return make, True
        last = now
    return make, False


def quick_agree(ours, plain, make, where):
    """Ours and plain on one large argument each, their outcomes compared
    without walking a result that is the same objects as plain's (both
    arguments hold the same items), so that 10**6 items cost little."""
    outcomes = []
    for side, call in (("ours", ours), ("plain", plain)):
        argument = make(side)
        try:
            result = call(argument)
        except BaseException as exc:  # noqa: BLE001 - compared below
            outcomes.append(("raised", type(exc).__name__, hostile.ADDRESS.sub("0x", str(exc))))
            continue
        outcomes.append(("returned", result, argument))
    got, want = outcomes
    if got[0] == want[0] == "returned":
        if got[1] is want[1]:
            return
        if type(got[1]) is type(want[1]) in (list, tuple) and len(got[1]) == len(want[1]):
            if all(map(operator.is_, got[1], want[1])):
                return
            # an argument without items (text) can only give new objects:
            # equal values of one type each suffice, but for floats' signs
            types = list(map(type, got[1]))
            if not fuzz_oracles.items_of(got[2]) and float not in types:
                if types == list(map(type, want[1])) and got[1] == want[1]:
                    return
        items = fuzz_oracles.items_of(got[2])
        got = (hostile.norm(got[1]), fuzz_oracles.positions(got[1], got[2], items))
        want = (hostile.norm(want[1]), fuzz_oracles.positions(want[1], want[2], fuzz_oracles.items_of(want[2])))
    assert got == want, (*where, "at the largest size made", Summary(("got", got)), Summary(("want", want)))


def check_call(name, kind, shape, caller, desc, cost):
    """Makes one call, compares it with the plain expression and checks
    identity, cost (`cost`) and leaks. Returns the outcome."""
    call = make_call(name, kind, shape, caller)
    plain = nothing if kind == "fails" else hostile.PLAIN[name]
    where = (name, shape, Summary(desc))
    ours_ctx, plain_ctx = hostile.Context("ours"), hostile.Context("plain")
    # both built, even where the call fails to bind: building can spend
    # budgets (a hash that re-enters, for a dict's keys)
    ours_argument, plain_argument = build(desc, ours_ctx), build(desc, plain_ctx)
    ours_call, plain_call = fuzz_oracles.Observed(call, ours_argument), fuzz_oracles.Observed(plain, plain_argument)
    got = hostile.outcome(ours_call, ours_argument, True)
    if kind == "fails":
        _, template, fields = shapes.FAILS[shape]
        fn = functions.BY_NAME[name]
        want = ("raised", "TypeError", shapes.fail_message(fn, template, fields), [fn.entry()], None, False)
    else:
        want = hostile.outcome(plain_call, plain_argument, False)
    assert got == want, (*where, got, want)
    # both sides walked their graphs alike
    assert ours_ctx.budget == plain_ctx.budget, where
    del ours_argument, plain_argument

    def make(side):
        return build(desc, hostile.Context(side))

    if kind != "fails":
        fuzz_oracles.check_identity(ours_call, plain_call, where)
        if cost:
            fuzz_oracles.check_cost(call, plain, make, (ours_call.seconds, plain_call.seconds), where)
    fuzz_oracles.check_leaks(call, plain, make, shared_objects(), where)
    return got


def run_large(data, scale, cost):
    large = read_large_call(data, scale, lambda total: min(total, LARGE_CHECKED))
    kind, shape, caller = large.shape
    got = check_call(large.name, kind, shape, caller, large.desc, cost and not fuzz_oracles.INSTRUMENTED)
    if cost and large.total > LARGE_CHECKED:
        call, plain = make_call(large.name, kind, shape, caller), hostile.PLAIN[large.name]
        where = (large.name, shape, Summary(large.desc))
        make, too_long = check_cost_of_sizes(data, scale, call, plain, large, where)
        if large.to_end and not too_long:
            desc = read_large_call(data, scale, lambda total: min(total, LARGE_QUICK)).desc

            def make(side):
                return build(desc, hostile.Context(side))

        quick_agree(call, plain, make, where)
    return got


def run(data, module, scale=1.0, cost=True):
    """Makes the call the bytes stand for and compares; AssertionError on
    any difference. Returns the outcome. `module` is textops, seqops or
    large: the large recipe is compared in full at LARGE_CHECKED items and,
    with `cost`, timed at growing sizes up to its own (10**5 to 10**6 items,
    times `scale`) and compared the quick way at the largest; `cost` False
    leaves out the timing."""
    if module == "large":
        return run_large(data, scale, cost)
    name, (kind, shape, caller), desc = read_call(data, module)
    return check_call(name, kind, shape, caller, desc, cost)

