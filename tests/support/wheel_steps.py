"""The steps of building and proving a wheel, shared by tools/wheels.py (a
wheel for each supported interpreter) and the distribution tests (the
interpreter that runs them): one sdist, a wheel built from it, repaired to
a manylinux tag with auditwheel, and tested in a fresh virtual environment
of its own version, outside the source tree. The interpreter running these
needs the test extra (build, auditwheel and patchelf)."""

import os
import pathlib
import re
import subprocess
import sys
import tomllib

from packaging.specifiers import SpecifierSet

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests"
PIP_QUIET = ["--quiet", "--disable-pip-version-check"]
# The extra that a fresh environment takes with the wheel to run the tests below.
TEST_EXTRA = "harness"
# The part of the suite that each wheel must pass, here and in the
# distribution tests alike: the loader's view of the libraries, and every
# function's behaviour.
SMOKE = ["test_build.py", "test_textops.py", "test_seqops.py"]


def clean_env():
    # The archives and the fresh environments are the plain build, whatever
    # the environment of the caller asks for; the tools of the running
    # environment (patchelf) come first on PATH.
    drop = {"VANTREL_SANITIZE", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS",
            "PYTHONPATH", "PIP_REQUIRE_VIRTUALENV", "PYENV_VERSION"}
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def run(args, cwd, timeout=900):
    result = subprocess.run([str(a) for a in args], cwd=cwd, env=clean_env(),
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"{args}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result.stdout


def supported():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    return SpecifierSet(project["requires-python"])


def is_supported(version):
    """Whether requires-python admits Python `version` ("X.Y")."""
    return version + ".0" in supported()


def interpreter(name):
    """The executable that `name` runs (pyenv's shims resolve only inside the
    repo) and its version, or None when it does not run here."""
    try:
        out = subprocess.run([name, "-c", "import sys; print(sys.executable); print('%d.%d' % sys.version_info[:2])"],
                             cwd=ROOT, capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    if out.returncode != 0:
        return None
    executable, version = out.stdout.split()
    return pathlib.Path(executable), version


def found_interpreters():
    found = []
    for minor in range(8, 30):
        resolved = interpreter(f"python3.{minor}")
        if resolved and is_supported(resolved[1]):
            found.append(resolved)
    return found


def build_sdist(outdir):
    run([sys.executable, "-m", "build", "--sdist", "--outdir", outdir, ROOT], cwd=outdir)
    (sdist,) = pathlib.Path(outdir).glob("vantrel-*.tar.gz")
    return sdist


def build_wheel(python, sdist, outdir):
    """The wheel that `python` builds from the sdist, as an installer would."""
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    # pip from a venv of that interpreter: a distribution's own interpreter
    # may come without it (Debian's)
    builder = outdir.with_name(outdir.name + "-builder")
    run([python, "-m", "venv", builder], cwd=outdir)
    run([builder / "bin" / "python", "-m", "pip", "wheel", *PIP_QUIET, "--no-deps",
         "--wheel-dir", outdir, sdist], cwd=outdir)
    (wheel,) = outdir.glob("vantrel-*.whl")
    return wheel


def repair(wheel, outdir):
    """The wheel repaired by auditwheel to a manylinux tag, in outdir (a new
    directory)."""
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True)
    run([sys.executable, "-m", "auditwheel", "repair", "--wheel-dir", outdir, wheel], cwd=wheel.parent)
    (repaired,) = outdir.glob("*.whl")
    return repaired


def fresh_venv(python, wheel, home):
    """A new virtual environment of `python`'s version in `home`, with the
    wheel and the test requirements installed; returns its interpreter."""
    home = pathlib.Path(home)
    assert ROOT not in home.resolve().parents, home
    venv = home / "venv"
    run([python, "-m", "venv", venv], cwd=home)
    venv_python = venv / "bin" / "python"
    run([venv_python, "-m", "pip", "install", *PIP_QUIET, f"{wheel}[{TEST_EXTRA}]"], cwd=home)
    return venv_python


def run_tests(venv_python, selection, cwd):
    """Runs the selected tests of the suite in the environment; returns
    pytest's summary line, which must report passes and nothing else."""
    out = run([venv_python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               *(str(TESTS / s) for s in selection)], cwd=cwd)
    summary = out.strip().splitlines()[-1]
    if not re.fullmatch(r"\d+ passed in .*", summary):
        raise RuntimeError(f"{venv_python}: {summary}\n{out[-4000:]}")
    return summary
