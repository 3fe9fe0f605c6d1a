"""The leak check mode itself: it must fail a test that keeps one block or
one reference per run, and pass one that keeps nothing."""

import os
import subprocess
import sys

from conftest import TESTS_DIR

SAMPLE = '''
import pytest
import vantrel.seqops as seqops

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
    assert "3 failed, 1 passed" in report, report
    failed = {line.split("::")[1].split(" ")[0].split("[")[0] for line in report.splitlines() if line.startswith("FAILED")}
    assert failed == {"test_keeps_a_block_per_run", "test_keeps_a_shared_pair_per_run", "test_keeps_its_parameter"}
    assert "allocated blocks grew in every repeated run" in report
    assert "refcounts changed over repeated runs: (None, None)" in report
    assert "refcounts changed over repeated runs: <object object at" in report
