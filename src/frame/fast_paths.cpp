// What the modules' fast-path finders check at module execution: that a
// method or a builtin is the interpreter's own.
#include <cstring>

#include "frame.h"

namespace vantrel::frame {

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

}  // namespace vantrel::frame
