"""What a user gets: the sdist and the wheel, and the package they install.

The tests marked `distribution` build both archives from this source tree
for the interpreter that runs them (the wheel from the sdist, as an
installer does), repair the wheel to a manylinux tag and install it into a
fresh virtual environment outside the tree, with the steps that `make
wheels` takes for every interpreter (tests/support/wheel_steps.py); run
on each supported version, they cover each version's wheel. They take about a minute;
deselect them with `-m "not distribution"`.
"""

import ast
import email.parser
import pathlib
import re
import sys
import tarfile
import textwrap
import tomllib
import zipfile

import pytest

from support import wheel_steps as wheels
from support.children import run_child
from interpreter import SANITIZED, SUFFIX, TAG

ROOT = pathlib.Path(__file__).resolve().parents[1]
run = wheels.run
# The part of the suite that runs against the installed wheel, as make wheels
# runs it.
SUBSET = wheels.SMOKE



def distribution(test):
    test = pytest.mark.distribution(test)
    return pytest.mark.skipif(SANITIZED, reason="the sanitizer run tests its own build, not the wheel")(test)


NO_LIBRARY_LOADED = """
    import sys, vantrel
    loaded = [m for m in ("vantrel.textops", "vantrel.seqops") if m in sys.modules]
    with open("/proc/self/maps") as maps:
        mapped = [line for line in maps if "textops.cpython" in line or "seqops.cpython" in line]
    assert not loaded and not mapped, (loaded, mapped)
    import importlib.metadata, vantrel.textops
    assert vantrel.__version__ == importlib.metadata.version("vantrel"), vantrel.__version__
    print(vantrel.__version__, vantrel.textops.__file__)
"""


def source_version():
    tree = ast.parse((ROOT / "python" / "vantrel" / "__init__.py").read_text())
    (value,) = [
        node.value.value
        for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__version__"]
    ]
    return value


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    sdist = wheels.build_sdist(out)
    wheel = wheels.build_wheel(sys.executable, sdist, out / "built")
    return sdist, wheel, wheels.repair(wheel, out / "repaired")


@pytest.fixture(scope="module")
def fresh_venv(dist, tmp_path_factory):
    return wheels.fresh_venv(sys.executable, dist[2], tmp_path_factory.mktemp("fresh"))


# The installed package, whichever way it was installed.


def test_version_is_the_distributions():
    out = run_child(NO_LIBRARY_LOADED).stdout
    assert out.split()[0] == source_version()


# The archives.


@distribution
def test_archive_names_carry_the_version_and_the_tags(dist):
    sdist, wheel, repaired = dist
    version = source_version()
    assert sdist.name == f"vantrel-{version}.tar.gz"
    assert wheel.name == f"vantrel-{version}-{TAG}-{TAG}-linux_x86_64.whl"
    platforms = re.fullmatch(rf"vantrel-{re.escape(version)}-{TAG}-{TAG}-(.+)\.whl", repaired.name)
    assert platforms and re.search(r"(^|\.)manylinux_2_\d+_x86_64(\.|$)", platforms.group(1)), repaired.name


@distribution
@pytest.mark.parametrize("which", [1, 2], ids=["built", "repaired"])
def test_wheel_holds_the_libraries_python_files_and_stubs_only(dist, which):
    version = source_version()
    with zipfile.ZipFile(dist[which]) as wheel:
        # auditwheel writes directory entries too; the files are what count.
        names = {n for n in wheel.namelist() if not n.endswith("/")}
        metadata = wheel.read(f"vantrel-{version}.dist-info/METADATA").decode()
        licence = wheel.read(f"vantrel-{version}.dist-info/licenses/LICENSE")
    info = {n for n in names if n.startswith(f"vantrel-{version}.dist-info/")}
    expected_info = ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")
    assert info == {f"vantrel-{version}.dist-info/{n}" for n in expected_info}
    assert licence == (ROOT / "LICENSE").read_bytes()
    assert names - info == {
        "vantrel/__init__.py",
        f"vantrel/textops{SUFFIX}",
        f"vantrel/seqops{SUFFIX}",
        "vantrel/textops.pyi",
        "vantrel/seqops.pyi",
        "vantrel/py.typed",
    }
    assert "Name: vantrel\n" in metadata
    assert f"Version: {version}\n" in metadata
    assert "Requires-Python: <3.16,>=3.12\n" in metadata
    assert "License: MIT\n" in metadata
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    for extra in ("test", "bench"):
        assert f"Provides-Extra: {extra}\n" in metadata
    assert extras["bench"]
    for requirement in extras["bench"]:
        name = re.match(r"[A-Za-z0-9_.-]+", requirement).group()
        assert re.search(rf"^Requires-Dist: {re.escape(name)}\b.*extra == \"bench\"$", metadata, re.M)
    body = email.parser.Parser().parsestr(metadata).get_payload()
    assert body.strip() == (ROOT / "README.md").read_text().strip()


@distribution
def test_sdist_holds_the_sources_and_no_build_tree(dist):
    top = f"vantrel-{source_version()}"
    with tarfile.open(dist[0]) as sdist:
        names = {m.name.removeprefix(f"{top}/") for m in sdist.getmembers() if m.isfile()}
        links = [m.name for m in sdist.getmembers() if m.issym() or m.islnk()]
    assert not links
    sources = {p.relative_to(ROOT).as_posix() for p in (ROOT / "src").rglob("*") if p.is_file()}
    package = {f"python/vantrel/{n}" for n in ("__init__.py", "textops.pyi", "seqops.pyi", "py.typed")}
    required = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE"}
    assert sources and sources | package | required <= names
    for name in names:
        parts = pathlib.PurePosixPath(name).parts
        assert not {".git", "build", "_skbuild", "__pycache__", "results"} & set(parts), name
        assert not parts[0].startswith(".venv"), name
        assert not name.endswith((".so", ".o", ".pyc", ".whl")), name


@distribution
def test_auditwheel_finds_the_wheel_consistent_with_manylinux(dist):
    out = " ".join(run([sys.executable, "-m", "auditwheel", "show", str(dist[1])], cwd=dist[1].parent).split())
    assert re.search(r'is consistent with the following platform tag: "manylinux_2_\d+_x86_64"', out), out
    # Versioned symbols come from the C library and nothing else, and nothing
    # would have to be grafted into the wheel.
    libraries = re.search(r"system-provided shared libraries: (.*?) with versions", out)
    assert libraries and libraries.group(1) == "libc.so.6", out
    assert "external shared libraries are required" not in out, out


# The wheel, installed into a fresh environment.


@distribution
def test_fresh_install_imports_no_library_until_asked(fresh_venv, tmp_path):
    out = run([str(fresh_venv), "-c", textwrap.dedent(NO_LIBRARY_LOADED)], cwd=tmp_path)
    version, path = out.split()
    assert version == source_version()
    assert pathlib.Path(path).is_relative_to(fresh_venv.parents[1])


@distribution
def test_suite_passes_against_the_installed_wheel(fresh_venv, tmp_path):
    summary = wheels.run_tests(fresh_venv, SUBSET, cwd=tmp_path)
    assert int(summary.split()[0]) > 100, summary
