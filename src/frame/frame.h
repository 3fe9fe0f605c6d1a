// What a module sees of the frame: the tables it hands over, the state the
// frame fills for it, and the operations its bodies call.
//
// The frame is compiled into each library separately and names no module: it
// reads everything module-specific from the one `kModule` description that
// the module's own source defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "ref.h"

namespace vantrel::frame {

// One entry of a module's string table. All become `str` objects at exec time,
// in table order; identifiers are interned. The table ends with an empty entry.
struct StringEntry {
  const char* text;
  Py_ssize_t length;
  bool interned;
};

// Widths of the packed fields of a CodeDescriptor word. The three counts of
// arguments are one bit each, in bits 0 to 2; the other fields follow in order.
struct CodeLayout {
  uint8_t local_bits;
  uint8_t flag_bits;
  uint8_t line_bits;
  uint8_t table_bits;
};

struct CodeFields {
  unsigned argument_count;
  unsigned positional_only_count;
  unsigned keyword_only_count;
  unsigned local_count;
  unsigned flags;
  unsigned first_line;
  unsigned table_length;
};

void CodeFieldTooWide();  // never defined: reached only when a field overflows

constexpr uint32_t PackField(uint32_t value, unsigned bits, unsigned& shift) {
  if (value >> bits) CodeFieldTooWide();
  uint32_t packed = value << shift;
  shift += bits;
  return packed;
}

constexpr uint32_t PackCode(CodeLayout layout, CodeFields fields) {
  unsigned shift = 0;
  uint32_t word = PackField(fields.argument_count, 1, shift);
  word |= PackField(fields.positional_only_count, 1, shift);
  word |= PackField(fields.keyword_only_count, 1, shift);
  word |= PackField(fields.local_count, layout.local_bits, shift);
  word |= PackField(fields.flags, layout.flag_bits, shift);
  word |= PackField(fields.first_line, layout.line_bits, shift);
  word |= PackField(fields.table_length, layout.table_bits, shift);
  if (shift > 32) CodeFieldTooWide();
  return word;
}

constexpr uint32_t UnpackField(uint32_t word, unsigned bits, unsigned& shift) {
  uint32_t value = (word >> shift) & ((uint32_t{1} << bits) - 1);
  shift += bits;
  return value;
}

constexpr CodeFields UnpackCode(CodeLayout layout, uint32_t word) {
  unsigned shift = 0;
  CodeFields fields{};
  fields.argument_count = UnpackField(word, 1, shift);
  fields.positional_only_count = UnpackField(word, 1, shift);
  fields.keyword_only_count = UnpackField(word, 1, shift);
  fields.local_count = UnpackField(word, layout.local_bits, shift);
  fields.flags = UnpackField(word, layout.flag_bits, shift);
  fields.first_line = UnpackField(word, layout.line_bits, shift);
  fields.table_length = UnpackField(word, layout.table_bits, shift);
  return fields;
}

inline constexpr int kMaxLocalNames = 3;

// The static description of one code record (a host code object).
struct CodeDescriptor {
  uint32_t packed;
  const char* location_table;
  uint8_t name;                         // string index of the function name
  uint8_t local_names[kMaxLocalNames];  // string indices, `local_count` used
};

// The static description of one exported function. Its head is the host's
// method definition, so the function object's `m_ml` points at the record.
struct FunctionRecord {
  PyMethodDef method;
  uint8_t parameter_name;  // string index of the interned parameter name
  const char* entry_name;  // dotted name of the function's traceback entries
  int binding_line;
  uint8_t name;            // string index of the interned plain name
  uint8_t code_record;     // index into the module's code descriptors
};

inline constexpr int kMaxStrings = 24;
inline constexpr int kMaxCodeRecords = 4;
inline constexpr int kMaxConstants = 2;
inline constexpr int kMaxCaptured = 3;

// Everything a module hands the frame. Defined once by each module's source.
struct ModuleDescription {
  const char* short_name;       // the definition's name, "textops"
  const char* dotted_name;      // registration key and version-check name
  const char* init_entry_name;  // entry name of module-execution failures
  const char* source_name;      // file name of traceback entries
  const StringEntry* strings;
  uint8_t string_main;          // "__main__"
  uint8_t string_name;          // "__name__"
  uint8_t string_test;          // "__test__"
  uint8_t string_dotted_name;   // module name given to every function object
  uint8_t string_source_name;   // file name of every code record
  long integer_constant;
  CodeLayout code_layout;
  const CodeDescriptor* code_records;
  int code_record_count;
  const FunctionRecord* const* functions;
  int function_count;
  const int32_t* main_flag;     // the exported flag
  // Module-specific exec steps; each returns 0, or -1 with an exception set.
  int (*capture_builtins)() noexcept;  // may be null
  int (*make_constants)() noexcept;
};

extern const ModuleDescription kModule;

// The library's static table, filled by module execution. Every entry is an
// owned reference that lives until the process ends.
struct ModuleState {
  PyObject* module_dict;
  PyObject* builtins;
  PyObject* empty_tuple;
  PyObject* empty_bytes;
  PyObject* empty_str;
  PyObject* strings[kMaxStrings];
  PyObject* integer_constant;
  PyTypeObject* metaclass;
  PyTypeObject* function_type;
  PyObject* captured[kMaxCaptured];
  PyObject* constants[kMaxConstants];
  PyObject* code_records[kMaxCodeRecords];
};

extern ModuleState state;

// The library's module definition, completed for the interpreter.
PyObject* InitModule() noexcept;

// Looks a name up in the builtins module; NameError if it is missing.
PyObject* LookupBuiltin(PyObject* name) noexcept;

// Adds one traceback entry to the pending exception. Never fails in a way the
// caller must handle.
[[gnu::cold]] void AddTracebackEntry(const char* entry_name, int line) noexcept;

// The common end of a failing body: its entry, then no object.
[[gnu::cold]] inline PyObject* Fail(const FunctionRecord& record, int line) noexcept {
  AddTracebackEntry(record.entry_name, line);
  return nullptr;
}

PyObject* CallWithOneArgument(PyObject* callable, PyObject* argument) noexcept;

// SystemError for a native call that returned no object and set no error.
[[gnu::cold]] PyObject* MissingResult() noexcept;

// Binds the one parameter from keywords or a wrong count, with every
// binding message; the single positional value is bound by CallEntry itself.
[[gnu::cold, gnu::noinline]] Ref BindOneArgument(const FunctionRecord& record,
                                                 PyObject* const* args,
                                                 Py_ssize_t nargs,
                                                 PyObject* kwnames) noexcept;

using Body = PyObject* (*)(PyObject* argument) noexcept;

// The call entry of a record: binding, then the body. The body borrows the
// bound argument; the entry releases it after the body has returned. A
// single positional value touches no keyword logic.
template <const FunctionRecord& kRecord, Body kBody>
PyObject* CallEntry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
  if (kwnames == nullptr && nargs == 1) [[likely]] {
    // Made here rather than returned, so the reference can stay in a register;
    // a vector entry is never empty.
    Ref argument = Ref::NewNonNull(args[0]);
    return kBody(argument.get());
  }
  Ref argument = BindOneArgument(kRecord, args, nargs, kwnames);
  if (!argument) return nullptr;
  return kBody(argument.get());
}

// The call entry in the host's method-definition slot (its type is the
// fast-call-with-keywords signature, stored as the generic one).
template <const FunctionRecord& kRecord, Body kBody>
inline PyCFunction EntryOf() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&CallEntry<kRecord, kBody>));
}

}  // namespace vantrel::frame
