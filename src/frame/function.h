// The FunctionObject layout, shared by the frame's files.
#pragma once

#include "frame.h"

namespace vantrel::frame {

// Begins with the host's C-method head, so code that reads a native
// function's method definition and self through that head works unchanged.
// Every member but `head.func.m_self` (the object itself) is an owned
// reference; `head.func.m_module` is the module name shown as __module__.
struct FunctionObject {
  PyCMethodObject head;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* globals;
  PyObject* code;
  int flags;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* is_coroutine;
};

inline FunctionObject* AsFunction(PyObject* object) noexcept {
  return reinterpret_cast<FunctionObject*>(object);
}

inline const FunctionRecord& RecordOf(const FunctionObject* function) noexcept {
  return *reinterpret_cast<const FunctionRecord*>(function->head.func.m_ml);
}

// The frame's runtime types, made once per process (see module.cpp).
PyTypeObject* ReadyMetaclass() noexcept;
PyTypeObject* ReadyFunctionType(PyTypeObject* metaclass) noexcept;

PyObject* NewFunctionObject(const FunctionRecord& record, PyObject* qualname,
                            PyObject* module_name, PyObject* globals,
                            PyObject* code) noexcept;

// Attribute tables and slots of attributes.cpp, used by the type in function.cpp.
extern PyGetSetDef kFunctionGetSet[];
extern PyMemberDef kFunctionMembers[];
extern PyMethodDef kFunctionMethods[];
PyObject* FunctionRepr(PyObject* self) noexcept;

}  // namespace vantrel::frame
