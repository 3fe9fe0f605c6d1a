"""Writes the case tables of capitalize_words' kernel for non-ASCII text, as
C++ constants, from the str methods of the interpreter that runs it (the one
the build is for): whitespace as str.split sees it, each character's full
title and lower mappings, and the two properties that decide a capital
sigma's final form, found by probing str.lower around U+03A3.

Usage: make_case_tables.py OUTPUT"""

import sys
import unicodedata

SIGMA = "\u03a3"
FINAL_SIGMA = "\u03c2"

# Record flags; the same values stand in src/unicode_case.cpp.
SPACE, CASED, IGNORABLE, LOWER_EXPANDS, TITLE_EXPANDS = 1, 2, 4, 8, 16


def properties(c):
    ch = chr(c)
    flags = 0
    if len(("a" + ch + "a").split()) == 2:
        flags |= SPACE
    # A capital sigma is final after a cased character, case-ignorable ones
    # skipped: alone, an ignorable character leaves nothing cased before the
    # sigma; after "x" (cased) it lets the x count.
    alone = (ch + SIGMA).lower()[-1] == FINAL_SIGMA
    after_x = ("x" + ch + SIGMA).lower()[-1] == FINAL_SIGMA
    if after_x and not alone:
        flags |= IGNORABLE
    elif alone:
        flags |= CASED
    return flags, ch.lower(), ch.capitalize()


def main(output):
    expansions = {}  # tuple of code points -> index
    records = {}  # record tuple -> index
    index = []
    for c in range(sys.maxunicode + 1):
        flags, lower, title = properties(c)
        fields = []
        for text, bit in ((lower, LOWER_EXPANDS), (title, TITLE_EXPANDS)):
            if len(text) == 1:
                fields.append(ord(text) - c)
            else:
                assert 2 <= len(text) <= 3, (hex(c), text)  # what the kernel writes
                flags |= bit
                fields.append(expansions.setdefault(tuple(map(ord, text)), len(expansions)))
        index.append(records.setdefault((fields[0], fields[1], flags), len(records)))

    # Two stages: a block number per 2**shift characters, then the blocks,
    # each distinct block once; the shift that gives the smallest tables.
    record_type, record_size = ("uint8_t", 1) if len(records) <= 256 else ("uint16_t", 2)
    best = None
    for shift in range(4, 11):
        size = 1 << shift
        blocks, starts = {}, []
        for start in range(0, len(index), size):
            block = tuple(index[start : start + size])
            starts.append(blocks.setdefault(block, len(blocks)))
        total = len(starts) * 2 + len(blocks) * size * record_size
        if best is None or total < best[0]:
            best = (total, shift, starts, blocks)
    _, shift, starts, blocks = best
    assert len(blocks) <= 65536

    lines = [
        "// Made at build time by src/make_case_tables.py; not to be edited.",
        f'inline constexpr char kCaseTablesVersion[] = "{unicodedata.unidata_version}";',
        f"inline constexpr int kCaseShift = {shift};",
        "inline constexpr uint16_t kCaseBlocks[] = {",
    ]
    lines += wrap(starts)
    lines += ["};", f"inline constexpr {record_type} kCaseIndex[] = {{"]
    lines += wrap(i for block in blocks for i in block)
    lines += ["};", "inline constexpr CaseRecord kCaseRecords[] = {"]
    lines += [f"    {{{lower}, {title}, {flags}}}," for lower, title, flags in records]
    lines += ["};", "inline constexpr Expansion kCaseExpansions[] = {"]
    lines += [
        "    {%d, {%s}}," % (len(chars), ", ".join(map(str, chars + (0,) * (3 - len(chars)))))
        for chars in expansions
    ]
    lines += ["};", ""]
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


def wrap(values, per_line=24):
    values = list(values)
    return [
        "    " + ", ".join(map(str, values[i : i + per_line])) + ","
        for i in range(0, len(values), per_line)
    ]


if __name__ == "__main__":
    main(sys.argv[1])
