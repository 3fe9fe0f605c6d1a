// What a caller sees when inspecting a function object instead of calling
// it: the attribute table, __module__, __reduce__ and the repr. Rarely read
// values are made on first read, so a call never pays for them.
#include "function_object.h"

namespace vantrel::frame {
namespace {

// Returns a new reference in both cases, so a getter can hand the result straight to its caller.
// An empty slot reads as None and stays null.
PyObject* OrNone(PyObject* value) noexcept { return Py_NewRef(value ? value : Py_None); }

// A null value means the attribute is being deleted; it gets the same TypeError as a wrong type.
// Setters that pass this check can therefore take a reference without testing for null again.
int RefuseNonString(PyObject* value, const char* message) noexcept {
  if (value != nullptr && PyUnicode_Check(value)) return 0;
  PyErr_SetString(PyExc_TypeError, message);
  return -1;
}

PyObject* GetDoc(PyObject* self, void*) noexcept {
  FunctionObject* f = AsFunction(self);
  // Null means "not read yet", not "no docstring": the str is made from the record's C text once
  // and then kept in the slot.
  if (f->doc == nullptr) {
    const char* doc = RecordOf(f).method.ml_doc;
    if (doc == nullptr) Py_RETURN_NONE;  // unreachable: every record of ours has a docstring
    f->doc = PyUnicode_FromString(doc);
    if (f->doc == nullptr) return nullptr;
  }
  return Py_NewRef(f->doc);
}

int SetDoc(PyObject* self, PyObject* value, void*) noexcept {
  // Deletion stores None rather than null, because a null slot would make GetDoc bring the
  // record's docstring back. Py_XSETREF fills the slot before it releases the old value, so code
  // run by that release finds a valid slot.
  Py_XSETREF(AsFunction(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject* GetName(PyObject* self, void*) noexcept {
  FunctionObject* f = AsFunction(self);
  if (f->name == nullptr) {
    f->name = PyUnicode_InternFromString(RecordOf(f).method.ml_name);
    if (f->name == nullptr) return nullptr;
  }
  return Py_NewRef(f->name);
}

// Changes only this object's slot. The record's ml_name stays as it was, so the binding errors,
// which print ml_name, keep the original name.
int SetName(PyObject* self, PyObject* value, void*) noexcept {
  if (RefuseNonString(value, "__name__ must be set to a string object") < 0) return -1;
  Py_XSETREF(AsFunction(self)->name, Py_NewRef(value));
  return 0;
}

PyObject* GetQualname(PyObject* self, void*) noexcept { return OrNone(AsFunction(self)->qualname); }

// FunctionRepr and FunctionReduce read the same slot, so a new qualified name also changes the
// repr and the name that pickling stores.
int SetQualname(PyObject* self, PyObject* value, void*) noexcept {
  if (RefuseNonString(value, "__qualname__ must be set to a string object") < 0) return -1;
  Py_XSETREF(AsFunction(self)->qualname, Py_NewRef(value));
  return 0;
}

PyObject* GetDict(PyObject* self, void*) noexcept {
  FunctionObject* f = AsFunction(self);
  if (f->dict == nullptr) {
    // The new dict is kept in the slot before it is returned, so what a caller writes into it is
    // there at the next read.
    f->dict = PyDict_New();
    if (f->dict == nullptr) return nullptr;
  }
  return Py_NewRef(f->dict);
}

int SetDict(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
    return -1;
  }
  // None fails here too, unlike in SetAnnotations, where it empties the slot.
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
    return -1;
  }
  // Stores the caller's own dict, not a copy, so later changes to it show through the function.
  Py_XSETREF(AsFunction(self)->dict, Py_NewRef(value));
  return 0;
}

PyObject* GetGlobals(PyObject* self, void*) noexcept { return OrNone(AsFunction(self)->globals); }

PyObject* GetClosure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* GetCode(PyObject* self, void*) noexcept { return OrNone(AsFunction(self)->code); }

// Defaults are only reported back: calls never use them, which a warning
// says before anything is stored.
PyObject* GetDefaults(PyObject* self, void*) noexcept { return OrNone(AsFunction(self)->defaults); }

// None and deletion empty the slot; a value of the wrong type is refused
// before any warning.
int SetDefaultsSlot(PyObject*& slot, PyObject* value, int (*accepts)(PyObject*),
                    const char* wrong_type, const char* warning) noexcept {
  if (value == Py_None) value = nullptr;
  // The null test comes first because the accepts callbacks check an object's type and must not be
  // given null.
  if (value != nullptr && !accepts(value)) {
    PyErr_SetString(PyExc_TypeError, wrong_type);
    return -1;
  }
  // A warning filter can turn the warning into an exception; returning here leaves the old value
  // in place. Emptying the slot warns as well.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
  Py_XSETREF(slot, Py_XNewRef(value));
  return 0;
}

// PyTuple_Check and PyDict_Check are macros, which have no address to pass as `accepts`; these
// wrappers do. Subclasses are accepted.
int IsTuple(PyObject* value) { return PyTuple_Check(value); }
int IsDict(PyObject* value) { return PyDict_Check(value); }

int SetDefaults(PyObject* self, PyObject* value, void*) noexcept {
  return SetDefaultsSlot(AsFunction(self)->defaults, value, IsTuple,
                         "__defaults__ must be set to a tuple object",
                         "changes to function.__defaults__ do not currently affect "
                         "the values used in function calls");
}

PyObject* GetKwdefaults(PyObject* self, void*) noexcept {
  return OrNone(AsFunction(self)->kwdefaults);
}

int SetKwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  return SetDefaultsSlot(AsFunction(self)->kwdefaults, value, IsDict,
                         "__kwdefaults__ must be set to a dict object",
                         "changes to function.__kwdefaults__ do not currently affect "
                         "the values used in function calls");
}

PyObject* GetAnnotations(PyObject* self, void*) noexcept {
  FunctionObject* f = AsFunction(self);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

int SetAnnotations(PyObject* self, PyObject* value, void*) noexcept {
  // None and deletion both leave null, which GetAnnotations replaces with a new dict: after
  // `f.__annotations__ = None`, a read gives {} and not None.
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(AsFunction(self)->annotations, Py_XNewRef(value));
  return 0;
}

PyObject* GetIsCoroutine(PyObject* self, void*) noexcept {
  FunctionObject* f = AsFunction(self);
  // An empty slot becomes False at the first read. The attribute table gives this name no setter,
  // so Python code cannot assign it.
  if (f->is_coroutine == nullptr) f->is_coroutine = Py_NewRef(Py_False);
  return Py_NewRef(f->is_coroutine);
}

// Pickles by reference: the host looks the qualified name up in __module__.
PyObject* FunctionReduce(PyObject* self, PyObject*) noexcept {
  return OrNone(AsFunction(self)->qualname);
}

}  // namespace

// Each func_* name shares its functions, and so its slot, with the dunder name below it. A null
// setter makes an attribute read-only, and the all-null row ends the table.
PyGetSetDef kFunctionGetSet[] = {
    {"func_doc", GetDoc, SetDoc, nullptr, nullptr},
    {"__doc__", GetDoc, SetDoc, nullptr, nullptr},
    {"func_name", GetName, SetName, nullptr, nullptr},
    {"__name__", GetName, SetName, nullptr, nullptr},
    {"__qualname__", GetQualname, SetQualname, nullptr, nullptr},
    {"func_dict", GetDict, SetDict, nullptr, nullptr},
    {"__dict__", GetDict, SetDict, nullptr, nullptr},
    {"func_globals", GetGlobals, nullptr, nullptr, nullptr},
    {"__globals__", GetGlobals, nullptr, nullptr, nullptr},
    {"func_closure", GetClosure, nullptr, nullptr, nullptr},
    {"__closure__", GetClosure, nullptr, nullptr, nullptr},
    {"func_code", GetCode, nullptr, nullptr, nullptr},
    {"__code__", GetCode, nullptr, nullptr, nullptr},
    {"func_defaults", GetDefaults, SetDefaults, nullptr, nullptr},
    {"__defaults__", GetDefaults, SetDefaults, nullptr, nullptr},
    {"__kwdefaults__", GetKwdefaults, SetKwdefaults, nullptr, nullptr},
    {"__annotations__", GetAnnotations, SetAnnotations, nullptr, nullptr},
    {"_is_coroutine", GetIsCoroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kFunctionMembers[] = {
    // An empty slot reads as None, as __module__ must.
    {"__module__", compat::kMemberObjectOrNone, offsetof(FunctionObject, head.func.m_module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// METH_VARARGS passes a tuple that FunctionReduce ignores, so surplus arguments raise no error.
PyMethodDef kFunctionMethods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(FunctionReduce), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* FunctionRepr(PyObject* self) noexcept {
  // %V consumes two arguments, an object and a C string used when the object is null, so a
  // function without a qualified name prints as "<function ? at 0x...>".
  return PyUnicode_FromFormat("<function %V at %p>", AsFunction(self)->qualname, "?", self);
}

}  // namespace vantrel::frame
