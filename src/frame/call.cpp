// CallWithOneArgument: one positional argument, no keywords, on the
// cheapest path the callable offers.
#include <cstring>

#include "function_object.h"

namespace vantrel::frame {
namespace {

bool HasMethodHead(PyTypeObject* type) noexcept {
  // Bodies run only after module execution has set the function type.
  return PyType_IsSubtype(type, &PyCFunction_Type) || PyType_IsSubtype(type, state.function_type);
}

}  // namespace

PyCFunction MethodFunction(PyTypeObject* type, const char* name, int flags) noexcept {
  Ref found = Ref::Steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
  if (!found) {
    PyErr_Clear();
    return nullptr;
  }
  // str's dict can be changed behind its back (through the collector's view
  // of the mapping proxy): only the interpreter's own method counts.
  if (!Py_IS_TYPE(found.get(), &PyMethodDescr_Type)) return nullptr;
  auto descriptor = reinterpret_cast<PyMethodDescrObject*>(found.get());
  if (descriptor->d_common.d_type != type || descriptor->d_method->ml_flags != flags ||
      std::strcmp(descriptor->d_method->ml_name, name) != 0) {
    return nullptr;
  }
  return descriptor->d_method->ml_meth;
}

bool IsBuiltinFunction(PyObject* object, const char* name) noexcept {
  if (!PyCFunction_CheckExact(object)) return false;
  auto function = reinterpret_cast<PyCFunctionObject*>(object);
  return function->m_self == state.builtins && std::strcmp(function->m_ml->ml_name, name) == 0;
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
      if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
      PyObject* result = head->m_ml->ml_meth(self, argument);
      Py_LeaveRecursiveCall();
      if (result == nullptr && !PyErr_Occurred()) return MissingResult();
      return result;
    }
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
    // Read in place: the host's accessor is an exported call, not inline.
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
