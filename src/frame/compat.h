// Everything that differs between the interpreter versions this frame is
// built for (3.12 and 3.13), and nothing else: no other file tests a version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "vantrel builds for CPython 3.12 and 3.13 only"
#endif

namespace vantrel::frame::compat {

// The version the library was built for; the version check compares the
// running interpreter with it.
inline constexpr int kBuiltForMajor = PY_MAJOR_VERSION;
inline constexpr int kBuiltForMinor = PY_MINOR_VERSION;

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

// obj.name as a new reference; null with no error set when the attribute is
// missing (AttributeError), null with the error set when the lookup fails
// otherwise. 3.13 and later have it; 3.12 gets it written out.
inline PyObject* GetOptionalAttr(PyObject* object, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value;
  return PyObject_GetOptionalAttr(object, name, &value) < 0 ? nullptr : value;
#else
  PyObject* value = PyObject_GetAttr(object, name);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
#endif
}
inline PyObject* GetOptionalAttr(PyObject* object, const char* name) noexcept {
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) return nullptr;
  PyObject* value = GetOptionalAttr(object, key);
  Py_DECREF(key);
  return value;
}

// Whether two exact str objects hold the same text. 3.14 has a call that
// says only that; before, the ordering comparison does (it cannot fail on
// two str).
inline bool EqualStr(PyObject* a, PyObject* b) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  return PyUnicode_Equal(a, b) == 1;
#else
  return PyUnicode_Compare(a, b) == 0;
#endif
}

// The stack that the last guard found itself on: its lowest address, its
// top, and where it counts as spent. Under the GIL one at a time touches it.
struct StackBounds {
  uintptr_t low, high, limit;
};
inline StackBounds stack_bounds;

// Whether the running thread's stack is nearly spent: less than a quarter of
// it, or `margin` bytes, left. 3.12 and 3.13 count C calls against a budget
// that knows nothing of the stack's size (3.13's outlasts an 8 MB stack), so
// a guard that C code can re-enter measures the stack too; from 3.14 the
// interpreter's own guard measures it. The bounds are asked for again only
// when the frame lies outside the last stack seen (another thread's).
inline bool StackNearlySpent(size_t margin) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  (void)margin;
  return false;
#else
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  StackBounds& stack = stack_bounds;
  if (here < stack.low || here >= stack.high) [[unlikely]] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
    void* low;
    size_t size;
    int found = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0) return false;
    stack.low = reinterpret_cast<uintptr_t>(low);
    stack.high = stack.low + size;
    stack.limit = stack.low + (margin < size / 4 ? margin : size / 4);
  }
  return here < stack.limit;
#endif
}

}  // namespace vantrel::frame::compat
