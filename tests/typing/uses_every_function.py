"""Every function, as a type checker and the interpreter both see it.

mypy --strict must accept this file as it stands: each assert_type pins the
type the stubs give, and each "type: ignore" marks a call the stubs must
refuse (an unneeded ignore is itself an error under --strict). Run as a
script, the same calls check the values and failures at run time.
"""

from collections.abc import Callable
from decimal import Decimal
from typing import Any, Literal, TypeVar, assert_type

from vantrel import seqops, textops

T = TypeVar("T")


def same(value: T, expected: T) -> None:
    assert type(value) is type(expected) and value == expected, (value, expected)


class Line:
    """Not a str, but it splits into words that capitalise."""

    def split(self) -> tuple[str, ...]:
        return ("ab", "cD")


class Stamp:
    """Its replace() gives something other than text, and that comes back."""

    def replace(self, old: str, new: str) -> int:
        return len(old + new)


# Text
same(assert_type(textops.reverse_string("stressed"), str), "desserts")
same(assert_type(textops.reverse_string(text=b"ab"), bytes), b"ba")
same(assert_type(textops.reverse_string([1, 2, 3]), list[int]), [3, 2, 1])
same(assert_type(textops.reverse_string((1, 2)), tuple[int, ...]), (2, 1))
same(assert_type(textops.reverse_string(range(3)), range), range(2, -1, -1))
same(assert_type(textops.reverse_string(bytearray(b"ab")), bytearray), bytearray(b"ba"))
same(assert_type(textops.reverse_string({slice(None, None, -1): "hit"}), str), "hit")
alias = assert_type(textops.reverse_string(list), Any)
assert repr(alias) == "list[slice(None, None, -1)]", alias

same(assert_type(textops.capitalize_words("hello   WORLD"), str), "Hello World")
same(assert_type(textops.capitalize_words(Line()), str), "Ab Cd")
same(assert_type(textops.remove_spaces(" a b  c "), str), "abc")
same(assert_type(textops.remove_spaces(text="a\tb"), str), "a\tb")
same(assert_type(textops.remove_spaces(Stamp()), int), 1)

# Sequences, true and false arguments
same(assert_type(seqops.process_list([3, 1, 3, 2]), list[int]), [1, 2, 3])
same(assert_type(seqops.process_list("banana"), list[str]), ["a", "b", "n"])
same(assert_type(seqops.process_list(None), list[Any]), [])
same(assert_type(seqops.find_max_min([3, 1, 2]), tuple[int, int] | tuple[None, None]), (3, 1))
no_numbers: list[int] = []
same(assert_type(seqops.find_max_min(no_numbers), tuple[int, int] | tuple[None, None]), (None, None))
same(assert_type(seqops.find_max_min(None), tuple[None, None]), (None, None))
same(assert_type(seqops.calculate_average([1, 2, 3, 4]), float | int), 2.5)
same(assert_type(seqops.calculate_average(data=[1j, 3j]), complex | int), 2j)
same(assert_type(seqops.calculate_average(None), Literal[0]), 0)
same(assert_type(seqops.calculate_average([Decimal(1), Decimal(2)]), Any), Decimal("1.5"))

# Calls the stubs refuse because the interpreter refuses them too. The
# ignores carry no error code: which code mypy reports varies between its
# versions, and that the line is an error at all is what counts. Each entry
# is made by a call: mypy 2 drops the errors of a lambda inside a tuple
# inside a list display.
Refused = tuple[Callable[[], object], type[Exception]]


def refuse(call: Callable[[], object], error: type[Exception]) -> Refused:
    return call, error


refused: list[Refused] = [
    refuse(lambda: textops.reverse_string(42), TypeError),  # type: ignore
    refuse(lambda: textops.capitalize_words(b"a b"), TypeError),  # type: ignore
    refuse(lambda: textops.capitalize_words(None), AttributeError),  # type: ignore
    refuse(lambda: textops.remove_spaces(b"a b"), TypeError),  # type: ignore
    refuse(lambda: textops.remove_spaces(5), AttributeError),  # type: ignore
    refuse(lambda: seqops.process_list([[1], [2]]), TypeError),  # type: ignore
    refuse(lambda: seqops.process_list(5), TypeError),  # type: ignore
    refuse(lambda: seqops.find_max_min([1, "a"]), TypeError),  # type: ignore
    refuse(lambda: seqops.calculate_average("ab"), TypeError),  # type: ignore
    refuse(lambda: seqops.calculate_average(x for x in (1, 2)), TypeError),  # type: ignore
    refuse(lambda: seqops.calculate_average([[1]]), TypeError),  # type: ignore
]
for call, error in refused:
    try:
        call()
    except error:
        continue
    raise AssertionError(f"{call} did not raise {error.__name__}")

print(f"every function checked; {len(refused)} refused calls refused")
