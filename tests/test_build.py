"""What the built libraries look like to the dynamic loader."""

import pathlib
import re
import shutil
import subprocess

import pytest

import vantrel.seqops
import vantrel.textops
from interpreter import SUFFIX
from support.functions import main_flag_name

MODULES = [(vantrel.textops, "textops"), (vantrel.seqops, "seqops")]

pytestmark = pytest.mark.skipif(
    shutil.which("readelf") is None or shutil.which("nm") is None,
    reason="binutils not installed",
)


def tool(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def test_installed_outside_the_source_tree():
    for module, short in MODULES:
        path = pathlib.Path(module.__file__)
        assert "site-packages" in path.parts
        assert path.name == f"{short}{SUFFIX}"


@pytest.mark.parametrize("module, short", MODULES)
def test_needs_only_the_c_library(module, short):
    needed = [
        line.split("[", 1)[1].rstrip("]")
        for line in tool("readelf", "-d", module.__file__).splitlines()
        if "(NEEDED)" in line
    ]
    assert set(needed) <= {"libc.so.6"}, needed


@pytest.mark.parametrize("module, short", MODULES)
def test_exports_exactly_two_symbols(module, short):
    symbols = {
        line.split()[-1]: line.split()[-2]
        for line in tool("nm", "-D", "--defined-only", module.__file__).splitlines()
        if line.split()[-2] != "A"
    }
    flag = main_flag_name(short)
    assert set(symbols) == {f"PyInit_{short}", flag}
    assert symbols[f"PyInit_{short}"] == "T"
    # Writable data (initialised to zero: .bss), four bytes wide.
    assert symbols[flag] in "BD"
    sizes = tool("nm", "-D", "-S", "--defined-only", module.__file__)
    size = next(l.split()[1] for l in sizes.splitlines() if l.endswith(flag))
    assert int(size, 16) == 4


# What code built with exceptions or RTTI takes from the C++ runtime: the
# unwinder, the personality routine, throw and catch, and the vtables of the
# type_info classes that every typeinfo object points to.
CXX_RUNTIME = ("_Unwind_", "__gxx_personality", "__cxa_throw", "__cxa_begin_catch", "__cxa_rethrow",
               "__cxxabiv1", "typeinfo for", "vtable for")


def cxx_runtime_use(path):
    """The C++ runtime symbols the library refers to, and whether it has
    exception tables. The dynamic symbol table and the section headers are
    what a stripped library keeps: the installed ones are stripped, the
    sanitizer build included."""
    symbols = tool("nm", "-D", "-C", path)
    assert "PyInit_" in symbols, symbols  # the listing is the library's own
    # each line: an address (none for an undefined symbol), a type letter, the name
    names = [line.split(maxsplit=2)[-1] if line[:1].strip() else line.split(maxsplit=1)[-1]
             for line in symbols.splitlines() if line.strip()]
    found = sorted({name for name in names for marker in CXX_RUNTIME if marker in name})
    sections = tool("readelf", "-S", "-W", path)
    assert ".dynsym" in sections, sections
    if ".gcc_except_table" in sections:
        found.append(".gcc_except_table")
    return found


@pytest.mark.parametrize("module, short", MODULES)
def test_no_exception_or_rtti_machinery(module, short):
    # Built without exceptions and RTTI, nothing refers to the C++ unwinder,
    # personality routines or type information.
    assert cxx_runtime_use(module.__file__) == []


@pytest.mark.parametrize("module, short", MODULES)
def test_no_load_time_constructor(module, short):
    # Every table is constant data: nothing of ours runs when the library is
    # loaded, so .init_array holds only the toolchain's own 8-byte entry.
    if vantrel_sanitized() or vantrel_covered():
        pytest.skip("the sanitizers and gcov add load-time constructors of their own")
    sections = tool("readelf", "-S", "-W", module.__file__)
    (line,) = [l for l in sections.splitlines() if "] .init_array" in l]
    # Type, address, offset, then the size
    assert int(line.split("] .init_array", 1)[1].split()[3], 16) == 8, line


def vantrel_sanitized():
    undefined = tool("nm", "-D", "--undefined-only", vantrel.textops.__file__)
    return "__asan_init" in undefined


def vantrel_covered():
    # gcov's instrumentation carries the names of the data files it writes.
    return b".gcda\0" in pathlib.Path(vantrel.textops.__file__).read_bytes()


# The oldest C library the wheels' manylinux tag (manylinux_2_5) promises.
OLDEST_GLIBC = (2, 5)


@pytest.mark.parametrize("module, short", MODULES)
def test_needs_no_newer_c_library_than_the_wheel_tag_promises(module, short):
    if vantrel_sanitized() or vantrel_covered():
        pytest.skip("the instrumented builds are not what the wheels hold")
    symbols = tool("nm", "-D", "--undefined-only", module.__file__)
    versions = {tuple(int(part) for part in found.split("."))
                for found in re.findall(r"@GLIBC_([0-9.]+)", symbols)}
    assert versions, symbols  # the listing names the C library's versions
    assert max(versions) <= OLDEST_GLIBC, sorted(versions)
