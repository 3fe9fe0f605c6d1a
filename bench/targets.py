"""The instruction-count targets: vantrel's count per call as a share of the
Python function's ("python") or of the inline floor's ("floor").

A case that TARGETS names has exactly the bounds given there; every other
case has DEFAULT: never more than the Python function, and on large inputs
at most a hair above the floor. callgrind.py judges the counts against them;
report.py marks its tables and draws its chart with them.
"""

import cases

DEFAULT_PYTHON = 1.0
DEFAULT_LARGE_FLOOR = 1.005

# (function, input) -> {what it is compared with: the largest ratio allowed}
TARGETS = {
    ("reverse_string", "small"): {"python": 0.50},
    ("capitalize_words", "small"): {"python": 0.20, "floor": 0.25},
    ("capitalize_words", "large"): {"floor": 0.20},
    ("capitalize_words", "small-u"): {"python": 0.30, "floor": 0.35},
    ("capitalize_words", "large-u"): {"python": 0.30, "floor": 0.35},
    ("remove_spaces", "small"): {"python": 0.85, "floor": 0.70},
    ("remove_spaces", "small-u"): {"floor": 0.70},
    ("process_list", "small"): {"python": 0.55},
    ("process_list", "large"): {"floor": 0.90},
    ("process_list", "false"): {"python": 0.75},
    ("find_max_min", "small"): {"python": 0.15},
    ("find_max_min", "small-f"): {"python": 0.15},
    ("find_max_min", "large"): {"floor": 0.07},
    ("find_max_min", "large-f"): {"floor": 0.06},
    ("find_max_min", "false"): {"python": 0.75},
    ("calculate_average", "small"): {"python": 0.30},
    ("calculate_average", "large"): {"floor": 0.30},
    ("calculate_average", "small-f"): {"python": 0.60},
    ("calculate_average", "large-f"): {"floor": 0.50},
    ("calculate_average", "false"): {"python": 0.75},
}


def bounds(name, size):
    """{"python" or "floor": bound} for one case."""
    if (name, size) in TARGETS:
        return TARGETS[name, size]
    out = {"python": DEFAULT_PYTHON}
    if cases.is_large(size):
        out["floor"] = DEFAULT_LARGE_FLOOR
    return out


def _validate():
    known = {(case.name, size) for case in cases.CASES for size in cases.sizes(case)}
    unknown = sorted(set(TARGETS) - known)
    assert not unknown, f"targets for cases that are not measured: {unknown}"
    for (name, size), row in TARGETS.items():
        against = set(row) - set(cases.variants(size))
        assert not against, f"{name}/{size}: no {against} variant to compare with"


_validate()


# Time ratios, judged by peers.py: (function, input, what it is compared
# with) -> the largest median ratio of vantrel's time over the other's.
# "floor" is cases.py's inline expression (s[::-1], s.replace(" ", ""),
# sorted(set(d))); "copy" a plain copy of as many bytes as the string holds.
PEER_TARGETS = {
    ("remove_spaces", "1M", "floor"): 0.30,
    **{("reverse_string", text, against): bound
       for text in ("1M", "1M-latin1", "1M-ucs2", "1M-ucs4")
       for against, bound in (("floor", 0.25), ("copy", 3.0))},
    **{("process_list", data, against): bound
       for data in ("1M", "1M-f")
       for against, bound in (("floor", 0.15), ("np.unique", 0.70))},
}

# process_list's time per item at the sweep's largest size over that at its
# smallest (10**7 and 10**3 items): (function, kind of item) -> the bound.
PEER_GROWTH_TARGETS = {
    ("process_list", "ints"): 3.0,
    ("process_list", "floats"): 3.0,
}
