// capitalize_words' kernel for non-ASCII text: the interpreter's word split,
// str.capitalize of each word and the join by single spaces, in two passes
// over the text with case tables made at build time.
#pragma once

#include "frame/compat.h"

namespace vantrel::textops {

// True if the tables were made from the running interpreter's Unicode data:
// unicodedata.unidata_version is theirs. Never fails; any error is cleared.
bool CaseTablesFitInterpreter() noexcept;

// " ".join(w.capitalize() for w in text.split()) for an exact str, with the
// same value, kind and identity of the result (the empty string is the
// interpreter's own). Null with MemoryError set when the result cannot be
// made.
PyObject* CapitalizeByTables(PyObject* text) noexcept;

}  // namespace vantrel::textops
