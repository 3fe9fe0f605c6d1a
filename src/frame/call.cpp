// CallWithOneArgument: one positional argument, no keywords, on the
// cheapest path the callable offers; and the recursion guard of every call
// the frame and the bodies make on the interpreter's behalf.
#include <cstring>

#include "function_object.h"

namespace vantrel::frame {
namespace {

// Room kept on the stack below the last guard that passed: enough to raise
// and report RecursionError from there, with the sanitizers' larger frames.
constexpr size_t kStackMargin = 256 * 1024;

bool HasMethodHead(PyTypeObject* type) noexcept {
  // Bodies run only after module execution has set the function type.
  return PyType_IsSubtype(type, &PyCFunction_Type) || PyType_IsSubtype(type, state.function_type);
}

// The interpreter's check of a native callee's result, as its own call
// makes it after a vectorcall entry.
PyObject* CheckedResult(PyObject* callable, PyObject* result) noexcept {
  if (result == nullptr && !PyErr_Occurred()) [[unlikely]] {
    PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
  }
  return result;
}

}  // namespace

bool EnterRecursionGuard(const char* where) noexcept {
  if (Py_EnterRecursiveCall(where)) return false;
  if (compat::StackNearlySpent(kStackMargin)) [[unlikely]] {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
  }
  return true;
}

PyObject* MissingResult() noexcept {
  PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  return nullptr;
}

PyObject* CallWithOneArgument(PyObject* callable, PyObject* argument) noexcept {
  PyTypeObject* type = Py_TYPE(callable);
  if (HasMethodHead(type)) {
    auto head = reinterpret_cast<PyCFunctionObject*>(callable);
    int flags = head->m_ml->ml_flags;
    if (flags & METH_O) {
      PyObject* self = (flags & METH_STATIC) ? nullptr : head->m_self;
      return GuardedCall([&] { return head->m_ml->ml_meth(self, argument); });
    }
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
    // Read in place: the host's accessor is an exported call, not inline.
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof entry);
    if (entry != nullptr) {
      PyObject* vector[2] = {nullptr, argument};  // slot 0 is the callee's scratch
      return CheckedResult(
          callable, entry(callable, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
  }
  return PyObject_VectorcallDict(callable, &argument, 1, nullptr);
}

}  // namespace vantrel::frame
