"""The leak checks themselves: the mode must fail a test that keeps one
block or one reference per run, and pass one that keeps nothing; and
assert_no_leak, in the short run that tables of hundreds of cases use, must
fail a call that keeps one block per call."""

import os
import re
import subprocess
import sys

from support.children import TESTS_DIR
from support.leaks import SHORT_LEAK_RUN

SAMPLE = '''
import pytest
import vantrel.seqops as seqops
from support.leaks import SHORT_LEAK_RUN, assert_no_leak

kept = []
VALUE = object()


def test_keeps_nothing():
    assert seqops.find_max_min([3, 1, 2]) == (3, 1)


def test_keeps_a_block_per_run():
    kept.append([0])


def test_keeps_a_shared_pair_per_run():
    kept.append(seqops.find_max_min(None))


@pytest.mark.parametrize("value", [VALUE])
def test_keeps_its_parameter(value):
    kept.append(value)


# (Named as the suite's own: the mode leaves these to their own repetition.)
def test_no_leak_of_a_call_keeping_nothing():
    assert_no_leak(lambda: seqops.find_max_min([3, 1, 2]), **SHORT_LEAK_RUN)


def test_no_leak_of_a_call_keeping_a_block():
    assert_no_leak(lambda: kept.append(object()), **SHORT_LEAK_RUN)
'''


def test_the_mode_finds_what_a_run_keeps(tmp_path):
    (tmp_path / "test_sample.py").write_text(SAMPLE)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "support.leak_check", "--leak-check",
         str(tmp_path / "test_sample.py")],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
        # The block count is the object allocator's: without it (the
        # sanitizer run uses the C allocator) it stays 0.
        env={**os.environ, "PYTHONPATH": TESTS_DIR, "PYTHONMALLOC": "pymalloc"},
    )
    report = result.stdout
    assert "4 failed, 2 passed" in report, report
    failed = {line.split("::")[1].split(" ")[0].split("[")[0] for line in report.splitlines() if line.startswith("FAILED")}
    assert failed == {
        "test_keeps_a_block_per_run",
        "test_keeps_a_shared_pair_per_run",
        "test_keeps_its_parameter",
        "test_no_leak_of_a_call_keeping_a_block",
    }
    assert "allocated blocks grew in every repeated run" in report
    assert "refcounts changed over repeated runs: (None, None)" in report
    assert "refcounts changed over repeated runs: <object object at" in report
    # nearly a block a call (the kept list's own array moves out of the
    # object allocator as it grows), far past the slack
    rounds = SHORT_LEAK_RUN["rounds"]
    grown = re.search(rf"AssertionError: (\d+) blocks more after {rounds} calls", report)
    assert grown and int(grown.group(1)) > rounds * 9 // 10, report
