"""Fresh interpreters for the cases that need one: the tests directory they
put on their path, the time they get, and the run itself."""

import os
import subprocess
import sys
import textwrap

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Children get longer under valgrind (tools/memcheck.sh sets this).
CHILD_TIMEOUT = int(os.environ.get("VANTREL_CHILD_TIMEOUT", "120"))


def run_child(code, *, check=True, env=None):
    """Runs `code` in a fresh interpreter and returns the finished process."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=CHILD_TIMEOUT,
    )
    if check:
        assert result.returncode == 0, result.stderr
    return result
