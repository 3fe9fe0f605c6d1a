#!/usr/bin/env python3
"""Coverage-guided fuzzing of both modules on large inputs (atheris, libFuzzer).

    make fuzz-short         # or by hand, under the fuzz build's runtime:
    python tools/fuzz_large.py [libFuzzer flags] WORK_DIR tools/corpus/large

Each input grows into one call of any of the six functions on 10**5 to
10**6 items or characters (repetitions and arithmetic progressions,
tests/support/fuzz_calls.py's read_large_call), compared with its plain-Python
expression: values, the identity of returned items, the time against the
plain expression's and what the call leaves behind.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_common  # noqa: E402

# the large recipes and the oracles; the rest of support runs uninstrumented
with fuzz_common.instrumenting(only=["fuzz_calls", "fuzz_oracles"]):
    from support import fuzz_calls  # noqa: E402, F401

if __name__ == "__main__":
    fuzz_common.fuzz("large")
