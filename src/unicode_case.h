// capitalize_words' kernel for non-ASCII text: the interpreter's word split,
// str.capitalize of each word and the join by single spaces, in two passes
// over the text with case tables made at build time.
#pragma once

#include "frame/compat.h"

namespace vantrel::textops {

// The ASCII characters at which str.split() separates words, and ASCII's
// case mappings.
constexpr bool IsAsciiSpace(Py_UCS4 c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }
constexpr Py_UCS4 AsciiUpper(Py_UCS4 c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
constexpr Py_UCS4 AsciiLower(Py_UCS4 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// True if the tables were made from the running interpreter's Unicode data:
// unicodedata.unidata_version is theirs. Never fails; any error is cleared.
bool CaseTablesFitInterpreter() noexcept;

// " ".join(w.capitalize() for w in text.split()) for an exact str, with the
// same value, kind and identity of the result (the empty string is the
// interpreter's own). Null with MemoryError set when the result cannot be
// made.
PyObject* CapitalizeByTables(PyObject* text) noexcept;

}  // namespace vantrel::textops
