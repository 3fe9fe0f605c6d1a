// The FunctionObject type: creation, method binding and the collector's view
// of the held references. Each object's fast call entry is its record's.
#include "function_object.h"

namespace vantrel::frame {
namespace {

// Without an instance the function itself, with one a bound method.
PyObject* FunctionDescrGet(PyObject* self, PyObject* instance, PyObject*) noexcept {
  // None comes only from C callers: Python's __get__ turns it into null.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Self (`m_self`) is the object itself and not counted, so it is not visited;
// `mm_class` stays null (no method of ours takes its defining class).
int FunctionTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = AsFunction(self);
  Py_VISIT(f->head.func.m_module);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);  // unreachable (null): emptied only by the clear, never visited after
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);  // unreachable (null): as above
  Py_VISIT(f->code);  // unreachable (null): as above
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->is_coroutine);
  return 0;
}

int FunctionClear(PyObject* self) noexcept {
  FunctionObject* f = AsFunction(self);
  Py_CLEAR(f->head.func.m_module);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->is_coroutine);
  return 0;
}

void FunctionDealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  if (AsFunction(self)->head.func.m_weakreflist != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  FunctionClear(self);
  Py_TYPE(self)->tp_free(self);
}

// Static in each library; only the copy of the first library to run its exec
// step is made ready and shared through the registry.
PyTypeObject metaclass_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vantrel.function_type",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Metaclass of vantrel's function type.",
};

PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vantrel.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = FunctionDealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, head.func.vectorcall),
    .tp_repr = FunctionRepr,
    // The classic call slot: the host unpacks the keyword dict into a fast
    // call, with its own "keywords must be strings" check.
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_GC |
                Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "A function of a vantrel native module.",
    .tp_traverse = FunctionTraverse,
    .tp_clear = FunctionClear,
    .tp_weaklistoffset = offsetof(FunctionObject, head.func.m_weakreflist),
    .tp_methods = kFunctionMethods,
    .tp_members = kFunctionMembers,
    .tp_getset = kFunctionGetSet,
    .tp_descr_get = FunctionDescrGet,
    .tp_dictoffset = offsetof(FunctionObject, dict),
    .tp_free = PyObject_GC_Del,
};

}  // namespace

PyTypeObject* ReadyMetaclass() noexcept {
  metaclass_type.tp_base = &PyType_Type;
  if (compat::ReadyType(&metaclass_type, 8) < 0) return nullptr;
  return &metaclass_type;
}

PyTypeObject* ReadyFunctionType(PyTypeObject* metaclass) noexcept {
  // The metaclass may be another library's; it lives in the registry for good.
  Py_SET_TYPE(&function_type, metaclass);
  // Room for the attribute table, the member, the method and a few slot
  // wrappers and __doc__.
  if (compat::ReadyType(&function_type, 48) < 0) return nullptr;
  return &function_type;
}

PyObject* NewFunctionObject(const FunctionRecord& record, PyObject* qualname,
                            PyObject* module_name, PyObject* globals,
                            PyObject* code) noexcept {
  FunctionObject* f = PyObject_GC_New(FunctionObject, state.function_type);
  if (f == nullptr) return nullptr;
  f->head.func.m_ml = const_cast<PyMethodDef*>(&record.method);
  f->head.func.m_self = reinterpret_cast<PyObject*>(f);
  f->head.func.m_module = Py_NewRef(module_name);
  f->head.func.m_weakreflist = nullptr;
  f->head.func.vectorcall = record.vectorcall;
  f->head.mm_class = nullptr;
  f->dict = nullptr;
  f->name = nullptr;
  f->qualname = Py_NewRef(qualname);
  f->doc = nullptr;
  f->globals = Py_NewRef(globals);
  f->code = Py_NewRef(code);
  f->flags = 0;
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->annotations = nullptr;
  f->is_coroutine = nullptr;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace vantrel::frame
