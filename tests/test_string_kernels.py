"""reverse_string and remove_spaces on exact str against text[::-1] and
text.replace(" ", "") on the running interpreter: every storage kind, every
length up to a few vectors and around the vector widths, strings made in
each way the interpreter makes them, and strings stored wider than their
characters need. Each result is compared on its characters, its storage
(bytes a character and the ASCII flag), and which object it is: the
argument itself, the shared empty string, or a new string on every call.
"""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from interpreter import str_storage, stored_wide
from test_fast_paths import SETTINGS, agrees
from support import plain
from support.calls import STRING_MAKINGS, assert_handed_out_alike
from vantrel.textops import remove_spaces, reverse_string

PLAIN = {reverse_string: plain.reverse_string, remove_spaces: plain.remove_spaces}
FUNCTIONS = list(PLAIN)

# A narrow letter, and a character that needs each storage.
WIDE = {"ascii": "z", "latin-1": "\xe9", "ucs-2": "\u6771", "ucs-4": "\U0001f600"}
# Every length to a few 16-byte vectors of any kind, around larger widths, and
# past 255 vectors (a count kept in a byte would wrap).
LENGTHS = [*range(71), 95, 96, 97, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 4080, 4081, 4097, 9000]


def characters(text):
    return [ord(c) for c in text]


def assert_same(function, text):
    """Ours against the plain expression on one argument: characters,
    storage, and the identity of what is handed out."""
    got, want = function(text), PLAIN[function](text)
    assert type(got) is str
    assert characters(got) == characters(want), (function.__name__, text)
    if got is not want:  # (a literal argument may hold its UTF-8 form, which str_storage counts)
        assert str_storage(got) == str_storage(want), (function.__name__, text)
    assert_handed_out_alike(function, PLAIN[function], text, got, want)


# Where in the text the spaces and the one character of the widest storage
# stand: the scan for the result's kind must find it anywhere.
PATTERNS = {
    "cycle": lambda n, wide: "".join(" " if i % 3 == 2 else (wide if i % 5 == 0 else "ab"[i % 2]) for i in range(n)),
    "no spaces": lambda n, wide: "".join(wide if i % 7 == 3 else "xy"[i % 2] for i in range(n)),
    "wide last": lambda n, wide: ("a b" * n)[: max(n - 1, 0)] + wide[:n],
    "wide first": lambda n, wide: (wide + "a  b" * n)[:n],
    "spaces only": lambda n, wide: " " * n,
    "space runs": lambda n, wide: "".join(" " if (i // 17) % 2 else wide for i in range(n)),
}


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("storage", WIDE)
def test_every_length_of_every_storage(function, pattern, storage):
    widest = 0
    for n in LENGTHS:
        text = PATTERNS[pattern](n, WIDE[storage])
        assert len(text) == n
        assert_same(function, text)
        widest = max(widest, *map(ord, text or " "))
    assert widest == (ord(" ") if pattern == "spaces only" else ord(WIDE[storage]))


MADE = ["", " ", "a", "\xe9", "\u6771", "\U0001f600", "ab cd", "  a  ", "caf\xe9 au lait",
        "\u6771\u4eac \u5927\u962a", "a\U0001f600 b " * 9, "x" * 33 + " ", "\xff" * 16 + " " * 16,
        "x" * 40 + " " * 100 + "y", "\u6771" * 40 + " " * 60]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("text", MADE)
def test_strings_made_every_way(function, text):
    for way, make in STRING_MAKINGS.items():
        made = make(text)
        assert characters(made) == characters(text), way
        assert_same(function, made)


# Characters narrower than the storage they sit in: the slice picks its
# result's storage from the characters, replace keeps the argument's.
WIDE_STORED = [
    (kind, narrow)
    for kind, narrows in ((1, ["z"]), (2, ["z", "\xe9"]), (4, ["z", "\xe9", "\u6771"]))
    for narrow in narrows
]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind, narrow", WIDE_STORED)
def test_strings_stored_wider_than_their_characters(function, kind, narrow):
    for n in [1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200]:
        for spaced in (narrow * n, (narrow + "a ") * n):
            assert_same(function, stored_wide(spaced, kind))


@pytest.mark.parametrize("text", ["", "a", "\xe9", " ", "ab", "a b", "\U0001f600", " " * 40, "abc" * 30])
def test_the_full_comparison(text):
    # Entries, argument state and shared results as for the other fast ways.
    for name in ("reverse_string", "remove_spaces"):
        agrees(name, "".join(list(text)))


@SETTINGS
@given(text=st.text(st.one_of(st.characters(), st.sampled_from(" \xe9\u6771\U0001f600")), max_size=80))
def test_property(text):
    for function in FUNCTIONS:
        assert_same(function, text)
