"""Numbers at the edges the sequence functions' fast ways must not cross:
ints a double cannot hold, sums that leave a machine word, compensation
that is not finite. Each call agrees with its plain-Python expression,
value and type, whichever way it takes."""

import json
import math

import pytest

import vantrel.seqops as seqops
from support.children import run_child

BIG = 2**60
EXACT = 2**53

PLAIN = {
    "process_list": lambda data: [] if not data else sorted(set(data)),
    "find_max_min": lambda data: (None, None) if not data else (max(data), min(data)),
    "calculate_average": lambda data: 0 if not data else sum(data) / len(data),
}


def shown(value):
    """Value and type, items one by one (NaN equal to itself, -0.0 apart)."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shown(v) for v in value])
    return (type(value).__name__, repr(value))


CASES = {
    "process_list": [
        [0.5, BIG], [0.5, -BIG], [BIG, 0.5, BIG], [float(EXACT), EXACT + 1, EXACT],
        # -0.0 equals 0 and 0.0: the first of them stays
        [0.5, -0.0, 0, 0.0], [0, -0.0, 0.5], [0.0, -0.0],
    ],
    "find_max_min": [
        [0.5, BIG], [0.5, -BIG], [BIG, 0.5], [float(EXACT), EXACT + 1], [EXACT + 1, float(EXACT)],
        [-EXACT - 1, -float(EXACT)],
    ],
    "calculate_average": [
        # ints leaving a machine word, or a double's exact range
        [2**62, 2**62], [-(2**62), -(2**62), -(2**62)], [-(2**52), -(2**52), -3], [2**52, 2**52, 3],
        # a sum that would wrap round to a small one
        [2**62] * 4, [2**62, 2**62, 2**62, 2**62, 5], [-(2**62)] * 4,
        # compensation that overflows, or is NaN
        [1e308, 1e308, -1e308], [math.inf, -math.inf], [1.0, math.inf, 2.0], [1e308, 1e308, 1],
        [1, 2, 0.5, 3], [0.1] * 10,
    ],
}


@pytest.mark.parametrize(
    "name, data",
    [(name, data) for name, cases in CASES.items() for data in cases],
    ids=[f"{name} {data!r:.40}" for name, cases in CASES.items() for data in cases],
)
@pytest.mark.parametrize("kind", [list, tuple])
def test_agrees_with_plain_python(name, data, kind):
    data = kind(data)
    assert shown(getattr(seqops, name)(data)) == shown(PLAIN[name](data))


ROUNDED = [1e16, 1.0, 1e-16]

# A builtin of another module, or of the builtins module under another
# name, is not the builtins' own: the fast way stays off and the captured
# function is the one called.
CAPTURED = """
import builtins, importlib.util, json, math, operator
spec = importlib.util.find_spec("vantrel.seqops")  # importlib itself needs max
seqops = importlib.util.module_from_spec(spec)
real = getattr(builtins, {name!r})
setattr(builtins, {name!r}, {value})
spec.loader.exec_module(seqops)
setattr(builtins, {name!r}, real)
data = [1e16, 1.0, 1e-16]
print(json.dumps([repr(seqops.find_max_min(data)), repr(seqops.calculate_average(data))]))
"""


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("sum", "math.fsum", ["(1e+16, 1e-16)", repr(math.fsum(ROUNDED) / 3)]),
        ("max", "operator.neg", None),
        ("max", "builtins.min", ["(1e-16, 1e-16)", repr(sum(ROUNDED) / 3)]),
    ],
    ids=["sum is math.fsum", "max is operator.neg", "max is min"],
)
def test_a_captured_builtin_that_is_not_the_builtins_own(name, value, expected):
    result = run_child(CAPTURED.format(name=name, value=value), check=False)
    if expected is None:
        # operator.neg of a list: the captured function ran, and failed
        assert result.returncode == 1 and "bad operand type for unary -: 'list'" in result.stderr
        assert 'File "vantrel/seqops", line 11, in vantrel.seqops.find_max_min' in result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout) == expected
    # fsum rounds the sum once, sum does not: the fast way would show
    assert math.fsum(ROUNDED) != sum(ROUNDED)
