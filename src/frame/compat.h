// Everything that differs between the interpreter versions this frame is
// built for (3.12 to 3.15), and every fact of the interpreter's private
// layout or instruction set that the frame relies on: no other file tests a
// version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <opcode.h>
#include <pthread.h>

// glibc 2.32 and 2.34 gave these a new version when they moved into the C
// library, and 2.14 gave memcpy one when overlapping copies stopped being
// safe; the versions every x86-64 glibc has keep the libraries loadable,
// and the wheels' manylinux tag, where the C library is older.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
__asm__(".symver memcpy,memcpy@GLIBC_2.2.5");
#endif

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x03100000
#error "vantrel builds for CPython 3.12, 3.13, 3.14 and 3.15 only"
#endif

// Module state, the traceback cache and the fast-path tables rely on the GIL
// (docs/free-threading.md lists what each would need without it).
#ifdef Py_GIL_DISABLED
#error "vantrel does not support the free-threaded build of CPython yet; build with a standard (GIL) interpreter"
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

// Whether importing an extension module at module execution is safe under
// an allocation failure. 3.13.0's import of unicodedata crashes at some
// failing allocations (readying its types, as for ReadyType): on 3.13 a module
// is only taken from sys.modules, never imported.
inline constexpr bool kImportSurvivesMemoryFailure =
    PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000;

#if PY_VERSION_HEX >= 0x030E0000
// 3.14 and later: a guard passes while the stack pointer lies above a soft
// limit kept in the thread state, and the margin below it, down to a hard
// limit where the interpreter gives up, is 16 KB (a non-sanitizer build).
// A guard spends nothing, so only depth matters. How deep below a body the
// generic way's guards run is not known exactly, so a guard is tried
// kGuardReach bytes below the caller: where it passes, every guard of the
// generic way (far less deep) passes too; where it fails, the body takes the
// generic way, which then meets the limit exactly where it would anyway.
inline constexpr size_t kGuardReach = 8 * 1024;

[[gnu::noinline]] inline bool GuardPassesBelow() noexcept {
  // Only its footprint matters: written on both sides of the guard, it is in
  // the frame while the guard runs.
  [[maybe_unused]] volatile char reach[kGuardReach];
  reach[0] = 0;
  int refused = Py_EnterRecursiveCall("");
  reach[kGuardReach - 1] = 0;
  if (refused) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();
  return true;
}
#endif

// Whether the generic way's `guards` nested Py_EnterRecursiveCall guards
// would pass. 3.12 and 3.13 count them against a budget: a guard fails once
// the remaining budget, decremented on entry, was already spent (at 0 in
// 3.12, below 0 in 3.13). From 3.14 the guard measures the stack (above):
// one guard here first, so that the deeper one never starts below the soft
// limit, and none while the interpreter is raising RecursionError itself
// (recursion_headroom), where guards pass below the soft limit.
inline bool RecursionBudgetCovers(int guards) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  (void)guards;
  if (PyThreadState_Get()->recursion_headroom != 0) return false;
  if (Py_EnterRecursiveCall("")) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();
  return GuardPassesBelow();
#elif PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_Get()->c_recursion_remaining >= guards - 1;
#else
  return PyThreadState_Get()->c_recursion_remaining >= guards;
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

// The value of a compact int (PyUnstable_Long_IsCompact: at most one
// digit), as PyUnstable_Long_CompactValue gives it: the digit times the sign
// that the tag's two low bits hold (0 positive, 1 zero, 2 negative), whatever
// the tag's flag bits (3.14 marks the small ints in the third). The sign is
// read from a table of the compact tags where the header computes it, a
// load for three instructions in the scans over every item of a list.
inline long CompactLongValue(const PyLongObject* number) noexcept {
  static_assert(_PyLong_SIGN_MASK == 3 && _PyLong_NON_SIZE_BITS == 3);
  static constexpr long kSignOfTag[2 << _PyLong_NON_SIZE_BITS] = {
      1, 0, -1, -2, 1, 0, -1, -2, 1, 0, -1, -2, 1, 0, -1, -2};
  return kSignOfTag[number->long_value.lv_tag] * static_cast<long>(number->long_value.ob_digit[0]);
}

// Whether sum(), once it adds floats, adds an int item with the floats'
// compensation (3.14 and later) rather than plainly (3.12, 3.13).
inline constexpr bool kSumCompensatesInts = PY_VERSION_HEX >= 0x030E0000;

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

// The instructions of a body that raises AssertionError, as the
// interpreter's own empty code does. 3.12 and 3.13 have LOAD_ASSERTION_ERROR;
// 3.14 and 3.15 load it with LOAD_COMMON_CONSTANT, whose operand 0 names it
// on both; 3.15 gives RESUME one inline cache unit (opcode 0, CACHE). The
// opcodes are each version's own, from its opcode.h.
#if PY_VERSION_HEX >= 0x030F0000
inline constexpr uint8_t kRaisingBody[] = {RESUME, 0, 0, 0, LOAD_COMMON_CONSTANT, 0,
                                           RAISE_VARARGS, 1};
#elif PY_VERSION_HEX >= 0x030E0000
inline constexpr uint8_t kRaisingBody[] = {RESUME, 0, LOAD_COMMON_CONSTANT, 0, RAISE_VARARGS, 1};
#else
inline constexpr uint8_t kRaisingBody[] = {RESUME, 0, LOAD_ASSERTION_ERROR, 0, RAISE_VARARGS, 1};
#endif
inline constexpr int kRaisingBodyStack = 1;  // the one AssertionError
static_assert(CACHE == 0, "a body is padded with CACHE units");  // 3.12 to 3.15

// The member type that reads an empty object slot as None (3.12 to 3.15:
// deprecated, but the public Py_T_OBJECT_EX raises instead).
inline constexpr int kMemberObjectOrNone = _Py_T_OBJECT;

// The item array of a list, written in place (3.12 to 3.15: PyListObject's
// layout is public and ob_item is its array).
inline PyObject** ListItems(PyObject* list) noexcept {
  return reinterpret_cast<PyListObject*>(list)->ob_item;
}

// A list around an item array from PyMem_Malloc: its first `size` slots
// hold references the list then owns, and it reports room for `capacity`
// (the block may be larger). Null, with the array still the caller's, where
// the list cannot be made. (3.12 to 3.15, the GIL build: a list's items are
// one block of the PyMem domain, which the list resizes with PyMem_Realloc
// and frees as its own, whatever the block's size.)
inline PyObject* ListAroundItems(PyObject** items, Py_ssize_t size, Py_ssize_t capacity) noexcept {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  auto* object = reinterpret_cast<PyListObject*>(list);
  object->ob_item = items;
  object->allocated = capacity;
  Py_SET_SIZE(object, size);
  return list;
}

// An attribute by the generic lookup, null with no error where it is missing
// (3.12 to 3.15: the interpreter's own helper, exported though private).
inline PyObject* GenericGetOptionalAttr(PyObject* object, PyObject* name) noexcept {
  return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
}

}  // namespace vantrel::frame::compat
