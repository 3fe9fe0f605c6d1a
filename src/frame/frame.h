// What a module sees of the frame: the tables it hands over, the state the
// frame fills for it, and the operations its bodies call.
//
// The frame is compiled into each library separately and names no module: it
// reads everything module-specific from the one `kModule` description that
// the module's source defines with VANTREL_MODULE. Every table is constant
// data: nothing runs at load time.
//
// Terms:
//   host      the interpreter that loads the library and whose C API it calls
//   record    a FunctionRecord (one exported function) or a code record (the
//             host code object a function shows as __code__)
//   entry     a traceback entry (file, line, entry name); also the call
//             entry and fast call entry through which a function is called
//   body      what a function does once its argument is bound
//   fast way  a body's quicker route for exact builtin types, which no
//             caller can tell from the generic way, the described steps
//   walk      a fast way's one pass over the items of a list or tuple
//   budget    the host's C recursion budget, spent by nested guards
//   floor     (benchmarks) the bare operation written inline in Python
//
// Process-wide state, each library its own copy (who writes it, when):
//   state (module.cpp)              module execution, once; read-only after
//   module_reference (module.cpp)   module execution; cleared if it fails
//   recorded_interpreter (module.cpp)  the first create step; never reset
//   definition.m_name (module.cpp)  InitModule, at every PyInit call
//   metaclass_type, function_type (function.cpp)  readied by the first
//                                   module execution that makes them
//   cache (traceback.cpp)           AddTracebackEntry: grows, never shrinks
//   fast (textops.cpp, seqops.cpp)  the module's find_fast_paths, at exec
//   hash_seed (seqops.cpp)          the same, at exec
//   stack_bounds (compat.h)         a guard on a stack other than the last
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "ref.h"

namespace vantrel::frame {

// Fixed capacities of ModuleState; each table is checked against its own
// where it is handed over.
inline constexpr int kMaxStrings = 24;
inline constexpr int kMaxCodeRecords = 4;
inline constexpr int kMaxConstants = 2;
inline constexpr int kMaxCaptured = 3;
inline constexpr int kMaxLocalNames = 3;

inline constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;

// --- strings -----------------------------------------------------------------

// One entry of a module's string table. All become `str` objects at exec time,
// in table order; identifiers are interned. The table ends with an empty entry.
struct StringEntry {
  const char* text;
  Py_ssize_t length;
  bool interned;
};

inline constexpr bool kInterned = true;
inline constexpr bool kPlain = false;

// The strings the frame itself needs, at the head of every module's table.
enum CommonString : uint8_t { kMain, kName, kTest, kDottedName, kSourceName, kCommonStrings };

#define VANTREL_STRING_ID(id, text, interned) id,
#define VANTREL_STRING_ENTRY(id, text, interned) {text, sizeof(text) - 1, interned},

// The module `short`'s enum String and table kStrings: the common strings,
// then the module's own LIST of X(id, text, interned).
#define VANTREL_STRING_TABLE(short, LIST)                                               \
  enum String : uint8_t {                                                               \
    kLastCommonString = ::vantrel::frame::kCommonStrings - 1,                           \
    LIST(VANTREL_STRING_ID) kStringCount                                                \
  };                                                                                    \
  constexpr ::vantrel::frame::StringEntry kStrings[] = {                                \
      VANTREL_STRING_ENTRY(kMain, "__main__", ::vantrel::frame::kInterned)              \
      VANTREL_STRING_ENTRY(kName, "__name__", ::vantrel::frame::kInterned)              \
      VANTREL_STRING_ENTRY(kTest, "__test__", ::vantrel::frame::kInterned)              \
      VANTREL_STRING_ENTRY(kDottedName, "vantrel." #short, ::vantrel::frame::kInterned) \
      VANTREL_STRING_ENTRY(kSourceName, "vantrel/" #short, ::vantrel::frame::kPlain)    \
      LIST(VANTREL_STRING_ENTRY){nullptr, 0, false}};                                   \
  static_assert(kStringCount <= ::vantrel::frame::kMaxStrings,                          \
                "the string table outgrew ModuleState")

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// --- code records --------------------------------------------------------------

// The source position of one code unit of a code record: from `column` on
// `line` to `end_column` on `end_line` (columns 0-based, the end exclusive).
struct Position {
  int line;
  int end_line;
  int column;
  int end_column;
};

namespace locations {

// The interpreter's location-table format: per code unit (here) a head byte
// 0x80 | form << 3 | (units - 1), then the form's operands. The short forms
// 0-9 keep the line and fit a column below 80 and a width below 16; the
// one-line forms 10-12 move 0-2 lines on and fit columns below 128; the long
// form 14 holds any position in 6-bit variable-length integers.
inline constexpr int kOneLineForm = 10;
inline constexpr int kLongForm = 14;

// Each writer returns how many bytes it wrote, or would write to null.
constexpr int Varint(char* out, unsigned value) {
  int n = 0;
  for (; value >= 64; value >>= 6, ++n) {
    if (out) out[n] = static_cast<char>(0x40 | (value & 63));
  }
  if (out) out[n] = static_cast<char>(value);
  return n + 1;
}

constexpr int SignedVarint(char* out, int value) {
  return Varint(out, value < 0 ? static_cast<unsigned>(-value) << 1 | 1u
                               : static_cast<unsigned>(value) << 1);
}

// The entry of one unit at `at`, the unit before it being on `line`.
constexpr int Entry(char* out, const Position& at, int line) {
  auto put = [out](int i, int byte) {
    if (out) out[i] = static_cast<char>(byte);
  };
  const int delta = at.line - line, width = at.end_column - at.column;
  if (at.end_line == at.line && at.column >= 0 && width >= 0) {
    if (delta == 0 && at.column < 80 && width < 16) {
      put(0, 0x80 | (at.column >> 3) << 3);
      put(1, (at.column & 7) << 4 | width);
      return 2;
    }
    if (delta >= 0 && delta < 3 && at.column < 128 && at.end_column < 128) {
      put(0, 0x80 | (kOneLineForm + delta) << 3);
      put(1, at.column);
      put(2, at.end_column);
      return 3;
    }
  }
  put(0, 0x80 | kLongForm << 3);
  int n = 1;
  n += SignedVarint(out ? out + n : nullptr, delta);
  n += Varint(out ? out + n : nullptr, static_cast<unsigned>(at.end_line - at.line));
  n += Varint(out ? out + n : nullptr, static_cast<unsigned>(at.column + 1));
  n += Varint(out ? out + n : nullptr, static_cast<unsigned>(at.end_column + 1));
  return n;
}

// Writes (or measures, to null) the table of `units`; the first unit's line
// is the record's first line.
template <size_t kUnits>
constexpr size_t Encode(char* out, const Position (&units)[kUnits]) {
  size_t length = 0;
  int line = units[0].line;
  for (const Position& at : units) {
    length += Entry(out ? out + length : nullptr, at, line);
    line = at.line;
  }
  return length;
}

// The encoded table of `kUnits`, made at compile time.
template <const auto& kUnits>
struct Table {
  static constexpr size_t kLength = Encode(nullptr, kUnits);
  static constexpr auto kBytes = [] {
    struct {
      char bytes[kLength + 1];
    } table{};
    Encode(table.bytes, kUnits);
    return table;
  }();
};

void LineNotInTable();  // never defined: a call of it is no constant

}  // namespace locations

// `line`, if some unit of `units` lies on it; otherwise no constant, so a
// failure's line cannot leave its code record's table unnoticed.
template <size_t kUnits>
constexpr int LineIn(const Position (&units)[kUnits], int line) {
  for (const Position& at : units) {
    if (at.line <= line && line <= at.end_line) return line;
  }
  locations::LineNotInTable();
  return line;
}

// The static description of one code record (a host code object).
struct CodeDescriptor {
  uint8_t name;  // string index of the function name
  uint8_t argument_count;
  uint8_t local_count;
  uint8_t local_names[kMaxLocalNames];  // string indices; the first is the parameter
  int flags;                            // the host's CO_* flags
  int first_line;                       // also the binding line of its function
  const char* location_table;
  Py_ssize_t table_length;
};

// A code record whose code units stand at `kUnits`, one position a unit; its
// first line is the first unit's.
template <const auto& kUnits, size_t kLocals>
constexpr CodeDescriptor Code(uint8_t name, uint8_t argument_count,
                              const uint8_t (&local_names)[kLocals], int flags) {
  static_assert(kLocals <= kMaxLocalNames, "too many local names for a code record");
  using Encoded = locations::Table<kUnits>;
  CodeDescriptor code{name, argument_count, kLocals, {}, flags, kUnits[0].line,
                      Encoded::kBytes.bytes, static_cast<Py_ssize_t>(Encoded::kLength)};
  for (size_t i = 0; i < kLocals; ++i) code.local_names[i] = local_names[i];
  return code;
}

inline constexpr int kFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS;
inline constexpr int kGeneratorFlags = kFunctionFlags | CO_GENERATOR;

// --- functions -----------------------------------------------------------------

// The static description of one exported function. Its head is the host's
// method definition, so the function object's `m_ml` points at the record.
// Its name, parameter and binding line are those of its code record.
struct FunctionRecord {
  PyMethodDef method;
  const char* entry_name;     // dotted name of the function's traceback entries
  uint8_t code_record;        // index into the module's code descriptors
  vectorcallfunc vectorcall;  // the function object's fast call entry
};

// A body gets the bound argument (borrowed) and its own record.
using Body = PyObject* (*)(PyObject* argument, const FunctionRecord& function) noexcept;

// Binds the one parameter from keywords or a wrong count, with every
// binding message; the single positional value is bound by CallEntry itself.
[[gnu::cold, gnu::noinline]] Ref BindOneArgument(const FunctionRecord& record,
                                                 PyObject* const* args,
                                                 Py_ssize_t nargs,
                                                 PyObject* kwnames) noexcept;

// The call entry of a record: binding, then the body. The entry owns the
// bound argument and releases it after the body has returned. A single
// positional value touches no keyword logic.
template <const FunctionRecord& kRecord, Body kBody>
PyObject* CallEntry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
  if (kwnames == nullptr && nargs == 1) [[likely]] {
    // Made here rather than returned, so the reference can stay in a register;
    // a vector entry is never empty.
    Ref argument = Ref::NewRef(args[0]);
    return kBody(argument.get(), kRecord);
  }
  Ref argument = BindOneArgument(kRecord, args, nargs, kwnames);
  if (!argument) return nullptr;
  return kBody(argument.get(), kRecord);
}

// The fast call entry of a record's function objects: the call entry itself,
// reached straight from the object's vectorcall slot.
template <const FunctionRecord& kRecord, Body kBody>
PyObject* VectorcallEntry(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept {
  return CallEntry<kRecord, kBody>(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Defines the record `record` of the function `function` of module `short`, with
// its code record, body and docstring. The call entry is cast in place: a
// cast is no constant expression, and through a helper the table would need
// a load-time constructor.
#define VANTREL_FUNCTION(record, short, function, code_index, body, docstring)           \
  static_assert(::vantrel::frame::SameText(kStrings[kCodeRecords[code_index].name].text, \
                                           #function),                                   \
                "the function's code record has another name");                          \
  extern const ::vantrel::frame::FunctionRecord record;                                  \
  const ::vantrel::frame::FunctionRecord record = {                                      \
      .method = {#function,                                                              \
                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(             \
                     &::vantrel::frame::CallEntry<record, body>)),                       \
                 ::vantrel::frame::kFastCallWithKeywords, docstring},                    \
      .entry_name = "vantrel." #short "." #function,                                     \
      .code_record = code_index,                                                         \
      .vectorcall = &::vantrel::frame::VectorcallEntry<record, body>,                    \
  }

// --- the module description ------------------------------------------------------

template <typename T>
struct Table {
  const T* items;
  int count;
};

template <typename T, size_t kCount>
constexpr Table<T> TableOf(const T (&items)[kCount]) {
  return {items, static_cast<int>(kCount)};
}

// A table whose items the frame keeps in ModuleState, checked against the
// capacity that holds them.
template <int kCapacity, typename T, size_t kCount>
constexpr Table<T> Fits(const T (&items)[kCount]) {
  static_assert(kCount <= static_cast<size_t>(kCapacity), "the table outgrew ModuleState");
  return TableOf(items);
}

// The position of `item` in a constant list, or -1; used where an index
// must follow the list it indexes. Only evaluated at compile time (not
// consteval: clang 14 refuses that in a template's constant).
template <typename T, size_t kCount>
constexpr int IndexIn(const T (&list)[kCount], T item) {
  for (size_t i = 0; i < kCount; ++i) {
    if (list[i] == item) return static_cast<int>(i);
  }
  return -1;
}

// The module's constant objects: enum Constant, checked against ModuleState.
#define VANTREL_CONSTANTS(...)                                     \
  enum Constant : uint8_t { __VA_ARGS__, kConstantCount };         \
  static_assert(kConstantCount <= ::vantrel::frame::kMaxConstants, \
                "the constants outgrew ModuleState")

// Everything a module hands the frame. Defined once by each module's source.
struct ModuleDescription {
  const char* short_name;       // the definition's name, "textops"
  const char* dotted_name;      // registration key and version-check name
  const char* init_entry_name;  // entry name of module-execution failures
  const char* source_name;      // file name of traceback entries
  const int32_t* main_flag;     // the exported flag
  const StringEntry* strings;
  Table<CodeDescriptor> code_records;
  Table<const FunctionRecord*> functions;
  // The module's own exec steps.
  long integer_constant;
  Table<uint8_t> captured;      // string indices of the builtins captured, in order
  int (*make_constants)() noexcept;  // 0, or -1 with an exception set
  // Checks what the fast paths rely on and turns each on or off; never fails.
  // Required: a module without fast paths gives one that does nothing.
  void (*find_fast_paths)() noexcept;
};

extern const ModuleDescription kModule;

// The library's static table, filled by module execution. Every entry is an
// owned reference that lives until the process ends.
struct ModuleState {
  PyObject* module_dict;
  PyObject* builtins;
  PyObject* empty_tuple;
  PyObject* empty_bytes;
  PyObject* strings[kMaxStrings];
  PyObject* integer_constant;
  PyTypeObject* metaclass;
  PyTypeObject* function_type;
  PyObject* captured[kMaxCaptured];
  PyObject* constants[kMaxConstants];
  PyObject* code_records[kMaxCodeRecords];
};

extern ModuleState state;

inline const CodeDescriptor& CodeOf(const FunctionRecord& record) noexcept {
  return kModule.code_records.items[record.code_record];
}

// The library's module definition, completed for the interpreter.
PyObject* InitModule() noexcept;

// Defines the module's exported symbols and its description, from the
// module's kStrings, kCodeRecords and kFunctions and the remaining fields of
// ModuleDescription, given in order as designated initializers.
#define VANTREL_MODULE(short, ...)                                               \
  extern "C" {                                                                   \
  /* Nonzero at module execution makes the module's __name__ "__main__". */      \
  [[gnu::visibility("default")]] int32_t module_is_main_vantrel__##short = 0;    \
  PyMODINIT_FUNC PyInit_##short(void) { return ::vantrel::frame::InitModule(); } \
  }                                                                              \
  namespace vantrel::frame {                                                     \
  using namespace ::vantrel::short;                                              \
  constexpr ModuleDescription kModule = {                                        \
      .short_name = #short,                                                      \
      .dotted_name = "vantrel." #short,                                          \
      .init_entry_name = "init vantrel." #short,                                 \
      .source_name = "vantrel/" #short,                                          \
      .main_flag = &module_is_main_vantrel__##short,                             \
      .strings = kStrings,                                                       \
      .code_records = Fits<kMaxCodeRecords>(kCodeRecords),                       \
      .functions = TableOf(kFunctions),                                          \
      __VA_ARGS__};                                                              \
  static_assert(kModule.find_fast_paths != nullptr, "fast paths: give a no-op");  \
  }

// --- operations for the bodies -----------------------------------------------------

// Looks a name up in the builtins module; NameError if it is missing.
PyObject* LookupBuiltin(PyObject* name) noexcept;

// Adds one traceback entry to the pending exception. Never fails in a way the
// caller must handle.
[[gnu::cold]] void AddTracebackEntry(const char* entry_name, int line) noexcept;

// The common end of a failing body: what it holds is released first, then
// its entry is added, and no object is returned.
template <typename... Held>
[[gnu::cold]] PyObject* Fail(const FunctionRecord& record, int line, Held&... held) noexcept {
  (held.reset(), ...);
  AddTracebackEntry(record.entry_name, line);
  return nullptr;
}

PyObject* CallWithOneArgument(PyObject* callable, PyObject* argument) noexcept;

// Enters the interpreter's recursion guard, and where that guard counts
// calls only, checks the stack's headroom as well; false, with
// RecursionError set, when either refuses.
bool EnterRecursionGuard(const char* where) noexcept;
inline void LeaveRecursionGuard() noexcept { Py_LeaveRecursiveCall(); }

// SystemError for a native call that returned no object and set no error.
[[gnu::cold]] PyObject* MissingResult() noexcept;

// A native callee called as the interpreter calls a Python object: inside the
// recursion guard; no object and no error set gives SystemError.
template <typename Native>
PyObject* GuardedCall(Native native) noexcept {
  if (!EnterRecursionGuard(" while calling a Python object")) return nullptr;
  PyObject* result = native();
  LeaveRecursionGuard();
  if (result == nullptr && !PyErr_Occurred()) [[unlikely]] return MissingResult();
  return result;
}

// The C function of `type`'s method `name`, if it is that type's own method
// descriptor of that name with exactly `flags`; else null. Errors are cleared: a check
// that cannot be made leaves the fast path off.
PyCFunction MethodFunction(PyTypeObject* type, const char* name, int flags) noexcept;

// Whether `object` is the builtins module's own function `name`.
bool IsBuiltinFunction(PyObject* object, const char* name) noexcept;

}  // namespace vantrel::frame
