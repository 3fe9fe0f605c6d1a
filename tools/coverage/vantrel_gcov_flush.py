"""Keeps the coverage data of processes that end with os._exit.

Installed into the coverage run's virtual environment only, with a .pth file
that imports it at every interpreter start (children included, whatever
environment they are given). gcov writes a library's counters from a
destructor, which os._exit skips: forked children (the allocation-failure
sweeps, multiprocessing's fork workers) would lose theirs. Here os._exit
first calls __gcov_dump of each coverage-built vantrel library mapped into
the process. The symbol is local to the library (only the two exported
symbols are visible), so its address is the library's load address plus
its value in the library's symbol table.
"""

import os
import re
import struct

_LIBRARY = re.compile(r"/vantrel/(textops|seqops)\.[^/]*\.so$")
# path -> offset of __gcov_dump in the file's symbol table (None: not built
# for coverage)
_OFFSETS = {}


def _symbol_offset(path, wanted=b"__gcov_dump"):
    """st_value of a symbol in an ELF64 little-endian file's .symtab."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", data, at)
            end = data.index(b"\0", strings + name)
            if data[strings + name:end] == wanted:
                return value
    return None


def _mapped_libraries():
    """(path, load address) of each vantrel library in this process."""
    found = {}
    with open("/proc/self/maps") as maps:
        for line in maps:
            parts = line.split()
            if len(parts) >= 6 and parts[2] == "00000000" and _LIBRARY.search(parts[5]):
                found.setdefault(parts[5], int(parts[0].split("-")[0], 16))
    return found.items()


def _learn():
    for path, _ in _mapped_libraries():
        if path not in _OFFSETS:
            try:
                _OFFSETS[path] = _symbol_offset(path)
            except OSError:
                _OFFSETS[path] = None


def dump():
    """Writes the counters of every mapped coverage-built library now."""
    import ctypes

    for path, base in _mapped_libraries():
        if path not in _OFFSETS:
            _learn()
        offset = _OFFSETS.get(path)
        if offset:
            ctypes.CFUNCTYPE(None)(base + offset)()


_exit = os._exit


def _exit_with_dump(status):
    try:
        dump()
    finally:
        _exit(status)


os._exit = _exit_with_dump
# Learnt in the parent before each fork, so a child has only to call.
os.register_at_fork(before=_learn)
