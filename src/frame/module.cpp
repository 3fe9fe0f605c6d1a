// Module creation and execution: the multi-phase definition, the create and
// exec steps and the shared runtime types.
#include "function_object.h"

namespace vantrel::frame {

// Builds the extension module in two phases: InitModule hands the host a definition, whose slots
// then run CreateModule and ExecModule. The exec step fills `state` in dependency order, strings
// first and function objects near the end, because binding a function reads the strings, the
// shared type and the code records. `module_reference` and `recorded_interpreter` carry the
// decisions between calls: they hold the process to one interpreter and one executed module.
ModuleState state;

namespace {

// The module object an exec run is running or has completed; cleared only
// when that run fails.
PyObject* module_reference;
// The interpreter that first created the module; never reset.
int64_t recorded_interpreter = -1;

constexpr char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.";

PyObject* CreateModule(PyObject* spec, PyModuleDef*) noexcept;
int ExecModule(PyObject* module) noexcept;

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(CreateModule)},
    {Py_mod_exec, reinterpret_cast<void*>(ExecModule)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Multi-phase initialisation needs a non-negative `m_size`; zero fits because the module's data
// lives in the global `state`, not in memory the host allots per module.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = nullptr,  // the module's short name, set by InitModule
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Returns 0 when the attribute was copied or skipped, -1 with an exception set. With `copy_none`
// false a None value leaves the key out: a plain module's spec has None as its search locations,
// and a `__path__` entry would make it look like a package.
int CopySpecAttribute(PyObject* spec, PyObject* dict, const char* attribute,
                      const char* key, bool copy_none) noexcept {
  Ref value = Ref::Steal(compat::GetOptionalAttr(spec, attribute));
  // Null without an exception means the spec lacks the attribute, which is not an error.
  if (!value) return PyErr_Occurred() ? -1 : 0;
  if (value.get() == Py_None && !copy_none) return 0;
  return PyDict_SetItemString(dict, key, value.get());
}

PyObject* CreateModule(PyObject* spec, PyModuleDef*) noexcept {
  int64_t interpreter = PyInterpreterState_GetID(
      PyThreadState_GetInterpreter(PyThreadState_Get()));
  if (interpreter == -1) return nullptr;  // unreachable: the running interpreter has an id
  // The first caller's id is kept even if creation fails further down. If interpreter 0 came
  // first, a later call from interpreter 1 gets the ImportError.
  if (recorded_interpreter == -1) {
    recorded_interpreter = interpreter;
  } else if (interpreter != recorded_interpreter) {
    PyErr_SetString(PyExc_ImportError, kInterpreterChange);
    return nullptr;
  }
  // A repeated import gets the same object back, and ExecModule then returns at once for it. The
  // reference is set by ExecModule, not here.
  if (module_reference != nullptr) return Py_NewRef(module_reference);

  Ref name = Ref::Steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::Steal(PyModule_NewObject(name.get()));
  name.reset();
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (CopySpecAttribute(spec, dict, "loader", "__loader__", true) < 0 ||
      CopySpecAttribute(spec, dict, "origin", "__file__", true) < 0 ||
      CopySpecAttribute(spec, dict, "parent", "__package__", true) < 0 ||
      CopySpecAttribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

// Compares major and minor only: 0x030C01F0 gives 3 and 12, and the micro version is ignored. A
// mismatch merely warns (a null category means RuntimeWarning), so this returns -1 only if issuing
// the warning raises, as when a filter turns warnings into errors.
int CheckVersion() noexcept {
  unsigned long major = (Py_Version >> 24) & 0xff;
  unsigned long minor = (Py_Version >> 16) & 0xff;
  if (major == compat::kBuiltForMajor && minor == compat::kBuiltForMinor) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                compat::kBuiltForMajor, compat::kBuiltForMinor, kModule.dotted_name,
                "does not match", static_cast<int>(major), static_cast<int>(minor));
  return PyErr_WarnEx(nullptr, message, 1);
}

// A string's position in the table is its index in `state.strings`, so the two must keep the same
// order. The table ends at the first null text. Interned entries are read up to their NUL and
// ignore `length`.
int MakeStrings() noexcept {
  int index = 0;
  for (const StringEntry* entry = kModule.strings; entry->text != nullptr; ++entry, ++index) {
    PyObject* text = entry->interned
                         ? PyUnicode_InternFromString(entry->text)
                         : PyUnicode_FromStringAndSize(entry->text, entry->length);
    if (text == nullptr) return -1;
    Py_XSETREF(state.strings[index], text);
    // A str caches its hash, so computing it now spares later dict lookups the work.
    if (PyObject_Hash(text) == -1) return -1;  // unreachable: a str always hashes
  }
  return 0;
}

// Fetches a shared type from the registry, or makes it and stores it there.
PyTypeObject* SharedType(PyObject* registry, const char* registry_name, const char* key,
                         Py_ssize_t size,
                         PyTypeObject* (*make)(PyTypeObject*), PyTypeObject* argument) noexcept {
  // Borrowed, as is the type returned on every path; ObtainRuntimeTypes takes its own references.
  PyObject* found = PyDict_GetItemString(registry, key);
  if (found == nullptr) {
    PyTypeObject* made = make(argument);
    if (made == nullptr) return nullptr;
    if (PyDict_SetItemString(registry, key, reinterpret_cast<PyObject*>(made)) < 0) {
      return nullptr;
    }
    return made;
  }
  // The registry is an ordinary module that Python code can reach and alter, so the entry is
  // checked before the cast.
  if (!PyType_Check(found)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", registry_name, key);
    return nullptr;
  }
  auto type = reinterpret_cast<PyTypeObject*>(found);
  if (type->tp_basicsize != size) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s.%.200s has instance size %zd, expected %zd", registry_name, key,
                 type->tp_basicsize, size);
    return nullptr;
  }
  return type;
}

// Adapts ReadyMetaclass to the signature SharedType calls; the argument is unused.
PyTypeObject* MakeMetaclass(PyTypeObject*) noexcept { return ReadyMetaclass(); }

// The metaclass must come first, since ReadyFunctionType installs it as the function type's own
// type. A signature of 0x1a2b gives the registry name `_vantrel_frame_00001a2b`, so builds with
// different signatures use separate registries.
int ObtainRuntimeTypes() noexcept {
  char name[64];
  PyOS_snprintf(name, sizeof name, "_vantrel_frame_%08x",
                static_cast<unsigned>(FunctionLayoutSignature()));
  PyObject* registry = PyImport_AddModule(name);  // borrowed; made if absent
  if (registry == nullptr) return -1;
  PyObject* dict = PyModule_GetDict(registry);
  PyTypeObject* metaclass = SharedType(dict, name, "metaclass", PyType_Type.tp_basicsize,
                                       MakeMetaclass, nullptr);
  if (metaclass == nullptr) return -1;
  Py_XSETREF(state.metaclass, reinterpret_cast<PyTypeObject*>(Py_NewRef(metaclass)));
  PyTypeObject* function = SharedType(dict, name, "function", sizeof(FunctionObject),
                                      ReadyFunctionType, metaclass);
  if (function == nullptr) return -1;
  Py_XSETREF(state.function_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(function)));
  return 0;
}

// An entry already under the dotted name is left alone, whatever object it is.
int Register(PyObject* module) noexcept {
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, kModule.dotted_name) != nullptr) return 0;
  return PyDict_SetItemString(modules, kModule.dotted_name, module);
}

// max, min and sum, or whatever the module captures, as the builtins module
// has them now.
int CaptureBuiltins() noexcept {
  // Each lookup returns a new reference that `state.captured` takes over. Rebinding a builtin
  // later does not change the captured one.
  for (int i = 0; i < kModule.captured.count; ++i) {
    PyObject* builtin = LookupBuiltin(state.strings[kModule.captured.items[i]]);
    if (builtin == nullptr) return -1;
    Py_XSETREF(state.captured[i], builtin);
  }
  return 0;
}

// Makes one function object and binds it in the module's namespace; the
// local reference is released.
int BindFunction(const FunctionRecord& record) noexcept {
  // One string serves as both the qualified name and the namespace key, so a later record with the
  // same name replaces the earlier binding.
  PyObject* name = state.strings[CodeOf(record).name];
  Ref function = Ref::Steal(NewFunctionObject(record, name, state.strings[kDottedName],
                                              state.module_dict,
                                              state.code_records[record.code_record]));
  if (!function) return -1;
  return PyDict_SetItem(state.module_dict, name, function.get());
}

int BindTestDict() noexcept {
  Ref test = Ref::Steal(PyDict_New());
  if (!test) return -1;  // unreachable: the dict BuildCodeRecords just freed is reused
  return PyDict_SetItem(state.module_dict, state.strings[kTest], test.get());
}

// Needs an exception already set and `module_reference` non-null. Values already stored in `state`
// stay there; a later run replaces them through Py_XSETREF.
[[gnu::cold]] int FailExec(bool strings_made, int line) noexcept {
  if (strings_made) AddTracebackEntry(kModule.init_entry_name, line);
  PyObject* module = module_reference;
  // Cleared before the release, because dropping the last reference can run code that comes back
  // here.
  module_reference = nullptr;
  Py_DECREF(module);
  return -1;
}

int ExecModule(PyObject* module) noexcept {
  if (module_reference != nullptr) {
    if (module_reference == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 kModule.short_name);
    return -1;
  }
  // Set before any other work, so an import of this module during the run gets this same object
  // from CreateModule, and FailExec has a reference to drop.
  module_reference = Py_NewRef(module);

  Py_XSETREF(state.module_dict, Py_NewRef(PyModule_GetDict(module)));  // never fails
  PyObject* builtins = PyImport_AddModule("builtins");
  if (builtins == nullptr) return FailExec(false, 1);
  Py_XSETREF(state.builtins, Py_NewRef(builtins));
  if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return FailExec(false, 1);
  if (CheckVersion() < 0) return FailExec(false, 1);

  PyObject* empty_tuple = PyTuple_New(0);
  if (empty_tuple == nullptr) return FailExec(false, 1);  // unreachable: the shared empty tuple
  Py_XSETREF(state.empty_tuple, empty_tuple);
  PyObject* empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
  if (empty_bytes == nullptr) return FailExec(false, 1);  // unreachable: the shared empty bytes
  Py_XSETREF(state.empty_bytes, empty_bytes);
  // Still false here: a failure can leave the string table partly filled.
  if (MakeStrings() < 0) return FailExec(false, 1);
  PyObject* integer = PyLong_FromLong(kModule.integer_constant);
  if (integer == nullptr) return FailExec(false, 1);  // unreachable: a shared small int
  Py_XSETREF(state.integer_constant, integer);
  // From here on every failure carries the module's init entry.

  if (ObtainRuntimeTypes() < 0) return FailExec(true, 1);
  // Functions take their `__module__` from `kDottedName`, so this renaming does not reach them.
  if (*kModule.main_flag != 0 &&
      PyObject_SetAttr(module, state.strings[kName], state.strings[kMain]) < 0) {
    return FailExec(true, 1);
  }
  if (Register(module) < 0) return FailExec(true, 1);
  if (CaptureBuiltins() < 0) return FailExec(true, 1);
  if (kModule.make_constants() < 0) return FailExec(true, 1);
  kModule.find_fast_paths();
  // Must precede the loop below, where BindFunction indexes `state.code_records`.
  if (BuildCodeRecords() < 0) return FailExec(true, 1);
  for (int i = 0; i < kModule.functions.count; ++i) {
    const FunctionRecord& record = *kModule.functions.items[i];
    if (BindFunction(record) < 0) return FailExec(true, CodeOf(record).first_line);
  }
  if (BindTestDict() < 0) return FailExec(true, 1);
  return 0;
}

}  // namespace

// Returns the static definition, not a module. The name has to be filled in before the host reads
// the definition.
PyObject* InitModule() noexcept {
  definition.m_name = kModule.short_name;
  return PyModuleDef_Init(&definition);
}

// Returns a new reference, or null with an exception set. Only a missing name becomes NameError;
// other lookup errors pass through unchanged. Usable once ExecModule has stored `state.builtins`.
PyObject* LookupBuiltin(PyObject* name) noexcept {
  PyObject* found = compat::GetOptionalAttr(state.builtins, name);
  if (found == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return found;
}

}  // namespace vantrel::frame
