// CallWithOneArgument: one positional argument, no keywords, on the
// cheapest path the callable offers.
#include <cstring>

#include "function.h"

namespace vantrel::frame {
namespace {

bool IsSubtype(PyTypeObject* type, PyTypeObject* base) noexcept {
  if (type == base) return true;
  PyObject* mro = type->tp_mro;
  if (mro != nullptr) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
      if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject*>(base)) return true;
    }
    return false;
  }
  for (PyTypeObject* t = type->tp_base; t != nullptr; t = t->tp_base) {
    if (t == base) return true;
  }
  return false;
}

bool HasMethodHead(PyTypeObject* type) noexcept {
  return IsSubtype(type, &PyCFunction_Type) ||
         (state.function_type != nullptr && IsSubtype(type, state.function_type));
}

}  // namespace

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
      if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
      PyObject* result = head->m_ml->ml_meth(self, argument);
      Py_LeaveRecursiveCall();
      if (result == nullptr && !PyErr_Occurred()) return MissingResult();
      return result;
    }
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
    // Read in place: the host's accessor is an exported call in 3.12.
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof entry);
    if (entry != nullptr) {
      PyObject* vector[2] = {nullptr, argument};  // slot 0 is the callee's scratch
      return entry(callable, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
  }
  return PyObject_VectorcallDict(callable, &argument, 1, nullptr);
}

}  // namespace vantrel::frame
