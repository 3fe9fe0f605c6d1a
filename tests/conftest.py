"""Shared helpers: traceback entries, child interpreters and the leak check."""

import gc
import subprocess
import sys
import textwrap
import traceback

import pytest

SOURCE_NAMES = ("vantrel/textops", "vantrel/seqops")


def entries(exc):
    """The (filename, lineno, name) triples of our own traceback entries,
    innermost last, as traceback.extract_tb gives them."""
    return [
        (frame.filename, frame.lineno, frame.name)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename in SOURCE_NAMES
    ]


def raises_with(exc_type, call, *args, **kwargs):
    """Calls and returns the exception, which must be exactly `exc_type`."""
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type, info.value
    return info.value


def run_child(code, *, check=True, env=None):
    """Runs `code` in a fresh interpreter and returns its stdout."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if check:
        assert result.returncode == 0, result.stderr
    return result


def assert_no_leak(call, *, warmup=300, rounds=3000, slack=200, watch=()):
    """Requires that repeating `call` grows neither the allocator's block
    count nor the refcounts of the objects in `watch`.

    A leak of one object per call shows as thousands of blocks over
    `rounds` calls; caches and free lists filling during warm-up are not
    counted."""
    for _ in range(warmup):
        call()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watch]
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    gc.collect()
    after = sys.getallocatedblocks()
    assert after - before < slack, f"{after - before} blocks more after {rounds} calls"
    assert [sys.getrefcount(obj) for obj in watch] == counts


def swallow(exc_type, call, *args, **kwargs):
    """A zero-argument callable that calls and requires `exc_type`, for the
    leak check of failure paths."""

    def run():
        try:
            call(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{call} did not raise {exc_type}")

    return run
