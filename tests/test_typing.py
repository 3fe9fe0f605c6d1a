"""The installed stubs: what mypy makes of them, and that they match the libraries."""

import os
import pathlib
import subprocess
import sys

import vantrel

USES = pathlib.Path(__file__).parent / "typing" / "uses_every_function.py"
PACKAGE = pathlib.Path(vantrel.__file__).parent


def run(args, cwd):
    # From an empty directory, so mypy finds vantrel where it is installed.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600
    )


def mypy_strict(target, tmp_path):
    return run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *target], tmp_path)


def test_package_ships_its_stubs_and_marker():
    assert {"textops.pyi", "seqops.pyi", "py.typed"} <= {p.name for p in PACKAGE.iterdir()}


def test_mypy_strict_accepts_the_example_of_every_function(tmp_path):
    # The example pins each result type with assert_type and marks the calls
    # that must be refused; --strict turns an unneeded ignore into an error.
    result = mypy_strict([str(USES)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


def test_mypy_strict_accepts_the_installed_stubs(tmp_path):
    result = mypy_strict(["-p", "vantrel"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 3 source files" in result.stdout


def test_the_example_holds_at_run_time(tmp_path):
    result = run([str(USES)], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "every function checked; 11 refused calls refused\n"


def test_stubtest_finds_no_difference(tmp_path):
    result = run(["-m", "mypy.stubtest", "--mypy-config-file", os.devnull, "vantrel"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 3 modules" in result.stdout
