// BindOneArgument beyond the one-positional fast path: counts, keyword names
// and every binding message.
#include "frame.h"

namespace vantrel::frame {
namespace {

void RaiseCount(const FunctionRecord& record, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               record.method.ml_name, "exactly", Py_ssize_t{1}, "", given);
}

enum class Match { kNone, kEqual, kError };

// Compares a keyword name with the parameter name by content.
Match MatchByContent(const FunctionRecord& record, PyObject* key,
                     PyObject* parameter) noexcept {
  if (PyUnicode_CheckExact(key)) {
    // Hashes first (the key's cached by this, the parameter's since module
    // execution): different hashes, different names.
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return Match::kError;  // unreachable: an exact str always hashes
    if (hash != PyObject_Hash(parameter)) return Match::kNone;
    return compat::EqualStr(key, parameter) ? Match::kEqual : Match::kNone;
  }
  if (PyUnicode_Check(key)) {
    // A subclass decides equality itself.
    int equal = PyObject_RichCompareBool(parameter, key, Py_EQ);
    if (equal < 0) return Match::kError;
    return equal ? Match::kEqual : Match::kNone;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", record.method.ml_name);
  return Match::kError;
}

}  // namespace

Ref BindOneArgument(const FunctionRecord& record, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) noexcept {
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  Ref bound;
  if (keywords == 0) {
    if (nargs == 1) return Ref::NewRef(args[0]);
    RaiseCount(record, nargs);
  } else if (nargs >= 2) {
    RaiseCount(record, nargs);
  } else {
    bool filled_positionally = nargs == 1;
    if (filled_positionally) bound = Ref::NewRef(args[0]);
    PyObject* parameter = state.strings[CodeOf(record).local_names[0]];
    Py_ssize_t j = 0;
    for (; j < keywords; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      PyObject* value = args[nargs + j];
      bool open = !bound;
      if (open && key == parameter) {
        bound = Ref::NewRef(value);
        continue;
      }
      Match match = MatchByContent(record, key, parameter);
      if (match == Match::kError) break;
      if (match == Match::kEqual && open) {
        bound = Ref::NewRef(value);
        continue;
      }
      if (match == Match::kEqual && filled_positionally) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     record.method.ml_name, key);
        break;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   record.method.ml_name, key);
      break;
    }
    // Every position either fills the parameter or stops the walk with an
    // error, so a completed walk has bound it.
    if (j == keywords) return bound;
  }
  bound.reset();
  AddTracebackEntry(record.entry_name, CodeOf(record).first_line);
  return Ref();
}

}  // namespace vantrel::frame
