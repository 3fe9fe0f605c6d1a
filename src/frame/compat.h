// Everything that differs between the interpreter versions this frame is
// built for (3.12 and 3.13), and nothing else: no other file tests a version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "vantrel builds for CPython 3.12 and 3.13 only"
#endif

namespace vantrel::frame::compat {

// The version the library was built for; the version check compares the
// running interpreter with it.
inline constexpr int kBuiltForMajor = PY_MAJOR_VERSION;
inline constexpr int kBuiltForMinor = PY_MINOR_VERSION;

// The fast-call-with-keywords signature of a method definition's function.
#if PY_VERSION_HEX >= 0x030D0000
using FastCallWithKeywords = PyCFunctionFastWithKeywords;
#else
using FastCallWithKeywords = _PyCFunctionFastWithKeywords;
#endif

// PyType_Ready for a static type whose dict gets about `entries` names.
// 3.13.0's PyDict_SetDefaultRef, which the readying uses, reports success
// when the resize of a full dict fails for want of memory and counts the lost
// entry, so the next resize reads garbage; a dict made with room for every
// entry never has to grow while it is filled. 3.12 fills the dict another way
// and needs nothing.
inline int ReadyType(PyTypeObject* type, Py_ssize_t entries) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  if (type->tp_dict == nullptr) {
    type->tp_dict = _PyDict_NewPresized(entries);
    if (type->tp_dict == nullptr) return -1;
  }
#else
  (void)entries;
#endif
  return PyType_Ready(type);
}

// Whether the C recursion budget lets `guards` nested Py_EnterRecursiveCall
// guards pass. A guard fails once the remaining budget, decremented on
// entry, was already spent: at 0 in 3.12, below 0 in 3.13.
inline bool RecursionBudgetCovers(int guards) noexcept {
  int remaining = PyThreadState_Get()->c_recursion_remaining;
#if PY_VERSION_HEX >= 0x030D0000
  return remaining >= guards - 1;
#else
  return remaining >= guards;
#endif
}

// The capacity of the list that sorted() makes from a set of `size` items:
// 3.12 preallocates the length hint rounded up to even; 3.13 extends the
// empty list from the set, growing it as for any resize.
inline Py_ssize_t SortedListCapacity(Py_ssize_t size) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  if (size == 0) return 0;
  Py_ssize_t allocated = (size + (size >> 3) + 6) & ~Py_ssize_t{3};
  if (size > allocated - size) allocated = (size + 3) & ~Py_ssize_t{3};
  return allocated;
#else
  return (size + 1) & ~Py_ssize_t{1};
#endif
}

// The method flags of str.replace, whose count became a keyword in 3.13.
#if PY_VERSION_HEX >= 0x030D0000
inline constexpr int kStrReplaceFlags = METH_FASTCALL | METH_KEYWORDS;
#else
inline constexpr int kStrReplaceFlags = METH_FASTCALL;
#endif

}  // namespace vantrel::frame::compat
