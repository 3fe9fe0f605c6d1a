"""The fuzzers' findings, replayed against the installed package: every
input of the kept corpus (tools/corpus/textops, seqops and large) and
every input a fuzz run saved as crashing or mismatching
(tools/corpus/crashes/TARGET-crash-*) is run as the fuzz target runs it
(support/fuzz_calls.py): one call, compared with its plain-Python
expression, value and type or exception and our traceback entries, the
identity of the items it returns and what it leaves behind, and timed
against the plain expression.

The large target's inputs are replayed at a hundredth of their size and
untimed, so that the replay stays quick: their cost is the fuzz run's to
check."""

import os

import pytest

from support import fuzz_calls

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "tools", "corpus")

TARGETS = ("textops", "seqops", "large")
REPLAY = {"large": dict(scale=0.01, cost=False)}
MINIMUM = {"large": 10}
KINDS = {"large": 2}  # large inputs mostly return


def inputs(target):
    corpus = os.path.join(CORPUS, target)
    crashes = os.path.join(CORPUS, "crashes")
    found = [os.path.join(corpus, name) for name in sorted(os.listdir(corpus))]
    if os.path.isdir(crashes):
        found += [os.path.join(crashes, name) for name in sorted(os.listdir(crashes)) if name.startswith(f"{target}-")]
    return found


@pytest.mark.parametrize("target", TARGETS)
def test_every_kept_input_agrees_with_plain_python(target):
    paths = inputs(target)
    assert len(paths) >= MINIMUM.get(target, 100), f"the {target} corpus is missing"
    outcomes = set()
    for path in paths:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        try:
            got = fuzz_calls.run(data, target, **REPLAY.get(target, {}))
        except AssertionError as exc:
            raise AssertionError(f"{name}: {exc}") from None
        outcomes.add(got[0] if got[0] == "returned" else got[1])
    # the corpus reaches results and failures of several kinds
    assert "returned" in outcomes and len(outcomes) >= KINDS.get(target, 4), outcomes

