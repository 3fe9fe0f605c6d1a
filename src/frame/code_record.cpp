// The code records: host code objects that describe the functions (their
// names, locals and location tables), built at module execution.
#include <cstring>

#include "function_object.h"

namespace vantrel::frame {
namespace {

// A code record describes a function; it is never meant to run. Anything
// that runs it anyway (a function rebuilt from __code__) meets a body that
// raises AssertionError, as the interpreter's own empty code does, and then
// CACHE units, which are never reached.
using compat::kRaisingBody;
using compat::kRaisingBodyStack;

void WriteRaisingBody(PyObject* body) noexcept {
  char* bytes = PyBytes_AS_STRING(body);
  std::memset(bytes, 0, PyBytes_GET_SIZE(body));
  std::memcpy(bytes, kRaisingBody, sizeof kRaisingBody);
}

PyObject* BuildCodeRecord(const CodeDescriptor& descriptor, PyObject* sharing) noexcept {
  Ref names = Ref::Steal(PyTuple_New(descriptor.local_count));
  if (!names) return nullptr;
  for (int i = 0; i < descriptor.local_count; ++i) {
    PyTuple_SET_ITEM(names.get(), i, Py_NewRef(state.strings[descriptor.local_names[i]]));
  }
  PyObject* shared = PyDict_SetDefault(sharing, names.get(), names.get());  // borrowed
  if (shared == nullptr) return nullptr;
  Ref table = Ref::Steal(
      PyBytes_FromStringAndSize(descriptor.location_table, descriptor.table_length));
  if (!table) return nullptr;
  Py_ssize_t body_length = (2 * descriptor.table_length + 4) & ~Py_ssize_t{3};
  if (body_length < Py_ssize_t{sizeof kRaisingBody}) body_length = sizeof kRaisingBody;
  Ref body = Ref::Steal(PyBytes_FromStringAndSize(nullptr, body_length));
  if (!body) return nullptr;
  WriteRaisingBody(body.get());
  PyObject* name = state.strings[descriptor.name];
  return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
      descriptor.argument_count, 0, 0, descriptor.local_count, kRaisingBodyStack,
      descriptor.flags, body.get(), state.empty_tuple, state.empty_tuple, shared,
      state.empty_tuple, state.empty_tuple, state.strings[kSourceName], name, name,
      descriptor.first_line, table.get(), state.empty_bytes));
}

}  // namespace

int BuildCodeRecords() noexcept {
  Ref sharing = Ref::Steal(PyDict_New());
  if (!sharing) return -1;
  for (int i = 0; i < kModule.code_records.count; ++i) {
    PyObject* code = BuildCodeRecord(kModule.code_records.items[i], sharing.get());
    if (code == nullptr) return -1;
    Py_XSETREF(state.code_records[i], code);
  }
  return 0;
}

}  // namespace vantrel::frame
