"""Allocation failures injected one at a time (_testcapi.set_nomemory), for
the sweeps that must survive a crash: the probe that tells whether the
failure was reached, and the sweep that runs each k in a forked child."""

import gc
import json
import os
import signal

from .functions import entries


def fault_still_pending(k):
    """True if allocation k has not been reached yet: allocating until it
    is reached raises MemoryError. Called with the injector still set."""
    try:
        for _ in range(k + 2):
            bytearray(1)
    except MemoryError:
        return True
    return False


def with_allocation_failing(k, call):
    """Calls call() with allocation k failing, the collector off meanwhile;
    returns (result, exception or None, pending), pending meaning that the
    call never reached allocation k."""
    import _testcapi  # (not in every build: imported by the sweeps that need it)

    enabled = gc.isenabled()
    gc.disable()
    result = caught = None
    _testcapi.set_nomemory(k, k + 1)
    try:
        result = call()
    except BaseException as exc:  # noqa: BLE001 - handed back
        caught = exc
    pending = fault_still_pending(k)
    _testcapi.remove_mem_hooks()
    if enabled:
        gc.enable()
    try:
        return result, caught, pending
    finally:
        # The exception's traceback holds this frame: its locals must not hold
        # the exception in turn, or the cycle keeps alive (with the collector
        # off) the MemoryError that the interpreter reuses, traceback and all.
        result = caught = None


def exception_chain(exc):
    """`exc` and the exceptions it was raised from or during, innermost first."""
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def failure_record(caught, pending):
    """What a sweep's run reports of its outcome (from with_allocation_failing),
    as JSON takes it: whether allocation k stayed pending, the exception's
    type, our traceback entries and its chain of (type, message)."""
    return {
        "pending": pending,
        "type": type(caught).__name__,
        "entries": entries(caught) if caught is not None else None,
        "chain": [[type(e).__name__, str(e)] for e in exception_chain(caught)],
    }


def forked_sweep(run_one, limit, alarm, *, enough=None):
    """run_one(k) in a forked child for k = 0, 1, ..., its result (a dict)
    sent back as JSON, until the fault stays pending (allocation k was never
    reached: the result says "pending"), `enough(runs)` says so, the harness
    itself fails or a child dies. A crash cannot take the sweep down: it
    ends the list as {"crash": status, "k": k}."""
    runs = []
    for k in range(limit):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            signal.alarm(alarm)
            try:
                data = json.dumps(run_one(k))
            except BaseException as exc:
                data = json.dumps({"harness": repr(exc)})
            os.write(write, data.encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            runs.append({"crash": status, "k": k})
            break
        run = json.loads(data)
        runs.append(run)
        if run.get("pending") or "harness" in run or (enough is not None and enough(runs)):
            break
    return runs
