"""Bounds at which process_list changes its way, read from its source: the
rows built around them move with them instead of restating them, which,
since no way can be told from another by its result, nothing would check."""

import os
import re

from support.children import TESTS_DIR

SOURCE = os.path.join(os.path.dirname(TESTS_DIR), "src", "seqops.cpp")


def constant(name):
    """The value of the C++ constant `name`: an integer expression of
    literals, shifts and products, typed literals (uint32_t{1}) read as their
    number."""
    with open(SOURCE) as source:
        found = re.search(rf"\b{name}\s*=\s*([^,;]+)[,;]", source.read())
    assert found, f"{name} not in {SOURCE}"
    expression = re.sub(r"\b\w+\{(\d+)\}", r"\1", found.group(1))
    assert re.fullmatch(r"[\d\s<*+()-]+", expression), f"{name} = {found.group(1)}: not a plain integer expression"
    return eval(expression)
