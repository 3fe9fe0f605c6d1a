#!/usr/bin/env python3
"""Coverage-guided fuzzing of vantrel.seqops (atheris, libFuzzer).

    make fuzz-long          # or by hand, under the fuzz build's runtime:
    python tools/fuzz_seqops.py [libFuzzer flags] WORK_DIR tools/corpus/seqops

Each input is one call of process_list, find_max_min or
calculate_average, compared with its plain-Python expression
(tests/support/fuzz_calls.py). The libraries are built with libFuzzer's coverage
instrumentation, so the fuzzer is guided by their branches as well as by
the Python harness's.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_common  # noqa: E402

with fuzz_common.instrumenting(leave_out=["fuzz_oracles"]):
    from support import fuzz_calls  # noqa: E402, F401

if __name__ == "__main__":
    fuzz_common.fuzz("seqops")
