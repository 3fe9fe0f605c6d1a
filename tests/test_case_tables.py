"""capitalize_words on non-ASCII text, which takes case tables made at build
time, against the plain expression on the running interpreter: every code
point alone and in each context where str.capitalize and str.lower treat a
character specially, strings of every kind and of several makings, and the
Unicode-version guard that turns the tables off on an interpreter with other
data."""

import random
import sys
import tracemalloc

import pytest

from interpreter import IMPORTS_UNICODEDATA
from support.calls import STRING_MAKINGS, assert_handed_out_alike
from support.children import TESTS_DIR, run_child
from support.plain import capitalize_words as plain
from support.plain import whitespace
from vantrel.textops import capitalize_words

SIGMA = "\u03a3"
WHITESPACE = whitespace()


def assert_same(text):
    got, want = capitalize_words(text), plain(text)
    assert type(got) is str and got == want, (text, got, want)
    # storage: the same kind, and ASCII or not
    assert sys.getsizeof(got) == sys.getsizeof(want) and got.isascii() == want.isascii(), text
    # (the empty result is the interpreter's empty string; a one-character
    # result is made, not the interpreter's cached one, as the plain one is)
    assert_handed_out_alike(capitalize_words, plain, text, got, want)


def probe_word(ch):
    """One word that puts `ch` first (title case), after itself (lower
    case), and next to a capital sigma on each side, with a cased "x" or the
    word's end beyond it. "1" is neither cased nor case-ignorable, so each
    sigma sees only its own probe."""
    s = SIGMA
    return f"{ch}{ch}1x{ch}{s}1{ch}{s}1x{s}{ch}1x{s}{ch}x1x{s}{ch}"


CHUNK = 2048


def mismatches(codes):
    return [hex(c) for c in codes if capitalize_words(probe_word(chr(c))) != plain(probe_word(chr(c)))]


def test_every_code_point_in_every_context():
    for start in range(0, sys.maxunicode + 1, CHUNK):
        codes = range(start, min(start + CHUNK, sys.maxunicode + 1))
        text = " ".join(probe_word(chr(c)) for c in codes)
        got, want = capitalize_words(text), plain(text)
        if got != want:
            pytest.fail(f"differs at {mismatches(codes)[:20]}")
        assert sys.getsizeof(got) == sys.getsizeof(want), hex(start)


@pytest.mark.parametrize(
    "text",
    [
        # final sigma: cased before, none after, ignorables skipped both ways
        "xΣ", "XΣ", "ΣΣ", "ΣΣΣ", "x'Σ", "x''Σ'", "x'Σ'x", "x.Σ.", "xΣ1", "1Σ", "'Σ", "x\u0345Σ",
        "x\u00adΣ\u00ad\u00adx", "xΣ\u0308", "ΑΣ ΟΔΟΣ ΣΑΣ", "xΣ-ΣΣ", "ὈΔΥΣΣΕΎΣ",
        # the sigma's word ends at whitespace of every width
        *(f"xΣ{ws}x" for ws in WHITESPACE),
        *(f"x'Σ'{ws}'x" for ws in WHITESPACE),
        # title forms of digraphs and of characters that expand
        "ǄǅǆǇǈǉǊǋǌ", "ǆx ǅX Ǆǆ", "ǳ Ǳ", "ßa ﬃx ﬀ ŉa ǰ ΐ ᾳ ᾼ ﬓ", "İi Iİ", "ﬁ ﬂ ﬅ",
        # lower forms that expand or narrow the kind
        "aİ", "aẞ", "Kx aK", "aΩ", "µ ÿ ı", "ǅ" * 40,
        # whitespace only, and between words
        "".join(WHITESPACE), "\u3000é\u2028ü\x85ö\xa0ä\x1c\x1d\x1e\x1fß",
        # the four kinds, one and several words
        "é", "ÿ", "Ā", "𐐨", "𐐀𐐀", "a𐐨 é Ω", "\U0001e900\U0001e922 x",
        # surrogates and the last code points
        "\ud800a \udfffB", "\U0010ffff\U0010fffe", "\ufffe\uffff",
    ],
)
def test_special_contexts(text):
    assert_same(text)


ALPHABETS = {
    "latin-1": "aZéÿßµÀ ",
    "two-byte": "aZĀǅΣσİĳŉΐKẞ ",
    "four-byte": "a𐐨𐐀\U0001e900Σ ",
    "whitespace": "aΣé\t\n\x1c\x85\xa0\u2003\u3000\u2028",
    "mixed": "hello wORLD Ärger ǅx 𐐨a ΣΑΣ ",
}


def sample_texts():
    rng = random.Random(24)
    for name, alphabet in ALPHABETS.items():
        for length in range(71):
            yield name, length, "".join(rng.choice(alphabet) for _ in range(length))


@pytest.mark.parametrize("making", STRING_MAKINGS.values(), ids=list(STRING_MAKINGS))
def test_strings_of_every_kind_and_length(making):
    seen = set()
    for name, length, text in sample_texts():
        made = making(text)
        assert made == text
        assert_same(made)
        seen.add(name)
    assert seen == set(ALPHABETS)


# -- the version guard -----------------------------------------------------------------

# The generic way makes every word, twice, and a list of them; the tables
# make only the result.
PROBE = "é " * 5000


def peak_of_a_call():
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = capitalize_words(PROBE)
        return tracemalloc.get_traced_memory()[1] / len(result)
    finally:
        tracemalloc.stop()


def takes_the_tables(peak_per_char):
    assert peak_per_char < 3 or peak_per_char > 20, peak_per_char  # one or the other, clearly
    return peak_per_char < 3


def test_the_tables_are_on_here():
    # The suite runs on the interpreter the package was built with.
    assert takes_the_tables(peak_of_a_call())


# What runs before the module's first import, and whether its tables are on
# then. unicodedata is put back afterwards if it was hidden, for pytest.
BEFORE_IMPORT = {
    "nothing imported": ("", IMPORTS_UNICODEDATA),
    "imported before": ("import unicodedata", True),
    "other version": ("import unicodedata; unicodedata.unidata_version = '1.0.0'", False),
    "not importable": ("sys.modules['unicodedata'] = None", False),
    "a stand-in module": (
        "import types, unicodedata\n"
        "fake = types.ModuleType('unicodedata')\n"
        "fake.unidata_version = unicodedata.unidata_version\n"
        "sys.modules['unicodedata'] = fake",
        False,
    ),
}


@pytest.mark.parametrize("before_import, on", BEFORE_IMPORT.values(), ids=list(BEFORE_IMPORT))
def test_the_tables_need_their_unicode_version(before_import, on):
    out = run_child(
        f"""
        import sys
        {before_import}
        import vantrel.textops
        if not hasattr(sys.modules.get("unicodedata"), "normalize"):
            sys.modules.pop("unicodedata", None)
        sys.path.insert(0, {TESTS_DIR!r})
        import test_case_tables as t
        assert t.takes_the_tables(t.peak_of_a_call()) == {on}
        for name, length, text in t.sample_texts():
            t.assert_same(text)
        t.test_special_contexts(t.probe_word("Σ") + " ǅ ß")
        print("checked")
        """.replace("\n        ", "\n")
    )
    assert out.stdout.split() == ["checked"]
