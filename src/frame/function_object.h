// Internal to the frame: the FunctionObject layout and the pieces of its type
// that live in separate files. Modules never include it.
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

// Builds that disagree on the layout must never share the registry, so its
// name is made from the layout itself (see module.cpp).
constexpr uint32_t FunctionLayoutSignature() {
  constexpr size_t kLayout[] = {
      sizeof(FunctionObject),
      offsetof(FunctionObject, head.func.m_ml),
      offsetof(FunctionObject, head.func.m_self),
      offsetof(FunctionObject, head.func.m_module),
      offsetof(FunctionObject, head.func.m_weakreflist),
      offsetof(FunctionObject, head.func.vectorcall),
      offsetof(FunctionObject, head.mm_class),
      offsetof(FunctionObject, dict),
      offsetof(FunctionObject, name),
      offsetof(FunctionObject, qualname),
      offsetof(FunctionObject, doc),
      offsetof(FunctionObject, globals),
      offsetof(FunctionObject, code),
      offsetof(FunctionObject, flags),
      offsetof(FunctionObject, defaults),
      offsetof(FunctionObject, kwdefaults),
      offsetof(FunctionObject, annotations),
      offsetof(FunctionObject, is_coroutine),
  };
  uint32_t hash = 2166136261u;  // FNV-1a over the sizes and offsets
  for (size_t value : kLayout) hash = (hash ^ static_cast<uint32_t>(value)) * 16777619u;
  return hash;
}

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

// Builds every code record of the module into ModuleState; -1 with an
// exception set.
int BuildCodeRecords() noexcept;

// Attribute tables and slots of attributes.cpp, used by the type in function.cpp.
extern PyGetSetDef kFunctionGetSet[];
extern PyMemberDef kFunctionMembers[];
extern PyMethodDef kFunctionMethods[];
PyObject* FunctionRepr(PyObject* self) noexcept;

}  // namespace vantrel::frame
