// vantrel.textops: the text module's tables and the bodies of its three
// functions.
#include "frame/frame.h"

namespace vantrel::textops {
namespace {

using frame::Fail;
using frame::FunctionRecord;
using frame::Ref;
using frame::state;

// The string table: text, interned. Indices are the enum below.
#define VANTREL_TEXTOPS_STRINGS(X)                                   \
  X(kSpace, " ", false)                                              \
  X(kEmpty, "", false)                                               \
  X(kCapitalize, "capitalize", true)                                 \
  X(kCapitalizeWords, "capitalize_words", true)                      \
  X(kGenexprQualname, "capitalize_words.<locals>.genexpr", true)     \
  X(kClassGetItem, "__class_getitem__", true)                        \
  X(kGenexpr, "genexpr", true)                                       \
  X(kMain, "__main__", true)                                         \
  X(kName, "__name__", true)                                         \
  X(kRemoveSpaces, "remove_spaces", true)                            \
  X(kReplace, "replace", true)                                       \
  X(kReverseString, "reverse_string", true)                          \
  X(kDottedName, "vantrel.textops", true)                            \
  X(kSourceName, "vantrel/textops", false)                           \
  X(kSplit, "split", true)                                           \
  X(kTest, "__test__", true)                                         \
  X(kText, "text", true)                                             \
  X(kWord, "word", true)

#define VANTREL_ENUM(id, text, interned) id,
enum String : uint8_t { VANTREL_TEXTOPS_STRINGS(VANTREL_ENUM) kStringCount };
#undef VANTREL_ENUM

#define VANTREL_ENTRY(id, text, interned) {text, sizeof(text) - 1, interned},
constexpr frame::StringEntry kStrings[] = {
    VANTREL_TEXTOPS_STRINGS(VANTREL_ENTRY){nullptr, 0, false}};
#undef VANTREL_ENTRY
static_assert(kStringCount <= frame::kMaxStrings);

enum Constant { kReversingSlice, kSpaceAndEmpty };

constexpr frame::CodeLayout kCodeLayout = {
    .local_bits = 2, .flag_bits = 10, .line_bits = 4, .table_bits = 9};

constexpr char kGenexprTable[] = "\xa0\x31";
constexpr char kReverseStringTable[] = "\x80\x01\xe0\x04\x0b\x88\x34\x88\x74\x90\x31";
constexpr char kCapitalizeWordsTable[] =
    "\x80\x01\xe0\x04\x0b\x88\x33\x88\x65\xd0\x13\x23\xa0\x31";
constexpr char kRemoveSpacesTable[] =
    "\x80\x01\xe0\x04\x0b\x88\x34\x88\x78\x90\x71\x98\x05\x98\x51";

constexpr unsigned kFunctionFlags = 0x3;  // CO_OPTIMIZED | CO_NEWLOCALS
constexpr unsigned kGeneratorFlags = 0x23;  // and CO_GENERATOR

enum CodeRecord : uint8_t {
  kGenexprCode,
  kReverseStringCode,
  kCapitalizeWordsCode,
  kRemoveSpacesCode,
};

constexpr frame::CodeDescriptor kCodeRecords[] = {
    {frame::PackCode(kCodeLayout, {0, 0, 0, 1, kGeneratorFlags, 7, sizeof kGenexprTable - 1}),
     kGenexprTable, kGenexpr, {kWord}},
    {frame::PackCode(kCodeLayout,
                     {1, 0, 0, 1, kFunctionFlags, 1, sizeof kReverseStringTable - 1}),
     kReverseStringTable, kReverseString, {kText}},
    {frame::PackCode(kCodeLayout,
                     {1, 0, 0, 3, kFunctionFlags, 5, sizeof kCapitalizeWordsTable - 1}),
     kCapitalizeWordsTable, kCapitalizeWords, {kText, kGenexpr, kGenexpr}},
    {frame::PackCode(kCodeLayout,
                     {1, 0, 0, 1, kFunctionFlags, 9, sizeof kRemoveSpacesTable - 1}),
     kRemoveSpacesTable, kRemoveSpaces, {kText}},
};

constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;

// ---------------------------------------------------------------------------
// reverse_string: text[::-1] by a fixed dispatch over the type's slots.

extern const FunctionRecord kReverseStringRecord;
constexpr int kLineSubscript = 3;

// A type with only the item slot needs an index; a slice has none, so the
// conversion raises its TypeError and no item is fetched.
PyObject* SubscriptByIndex(PyObject* text, PyObject* slice) noexcept {
  Ref index = Ref::Steal(PyNumber_Index(slice));
  if (!index) return nullptr;
  Py_ssize_t i = PyNumber_AsSsize_t(index.get(), PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  return Py_TYPE(text)->tp_as_sequence->sq_item(text, i);
}

// The class's __class_getitem__, with every failure of the fetch discarded.
PyObject* FetchClassGetItem(PyObject* cls) noexcept {
  PyObject* name = state.strings[kClassGetItem];
  getattrofunc getattro = Py_TYPE(cls)->tp_getattro;
  PyObject* found;
  if (getattro == PyObject_GenericGetAttr) {
    found = _PyObject_GenericGetAttrWithDict(cls, name, nullptr, 1);
  } else {
    found = getattro != nullptr ? getattro(cls, name) : PyObject_GetAttr(cls, name);
    if (found == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  }
  if (found == nullptr) PyErr_Clear();
  return found;
}

PyObject* NotSubscriptable(PyObject* text) noexcept {
  return PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable",
                      Py_TYPE(text)->tp_name);
}

// The three ways for a type without the mapping slot; out of line, so that
// the common way keeps the body short.
[[gnu::noinline]] PyObject* SubscriptWithoutMapping(PyObject* text, PyObject* slice) noexcept {
  PyTypeObject* type = Py_TYPE(text);
  if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
    return SubscriptByIndex(text, slice);
  }
  if (PyType_Check(text)) {
    Ref class_getitem = Ref::Steal(FetchClassGetItem(text));
    return class_getitem ? frame::CallWithOneArgument(class_getitem.get(), slice)
                         : NotSubscriptable(text);
  }
  return NotSubscriptable(text);
}

PyObject* ReverseStringBody(PyObject* text) noexcept {
  PyObject* slice = state.constants[kReversingSlice];
  PyMappingMethods* mapping = Py_TYPE(text)->tp_as_mapping;
  PyObject* result = mapping != nullptr && mapping->mp_subscript != nullptr
                         ? mapping->mp_subscript(text, slice)
                         : SubscriptWithoutMapping(text, slice);
  if (result == nullptr) return Fail(kReverseStringRecord, kLineSubscript);
  return result;
}

const FunctionRecord kReverseStringRecord = {
    .method = {"reverse_string",
               frame::EntryOf<kReverseStringRecord, ReverseStringBody>(),
               kFastCallWithKeywords, "Reverse a string"},
    .parameter_name = kText,
    .entry_name = "vantrel.textops.reverse_string",
    .binding_line = 1,
    .name = kReverseString,
    .code_record = kReverseStringCode,
};

// ---------------------------------------------------------------------------
// capitalize_words: " ".join(word.capitalize() for word in text.split()),
// with the generator expression's walk as a loop of this body.

extern const FunctionRecord kCapitalizeWordsRecord;
constexpr int kLineBody = 7;
constexpr char kGenexprEntry[] = "genexpr";

PyObject* CallMethodByName(PyObject* object, String name) noexcept {
  return PyObject_VectorcallMethod(state.strings[name], &object,
                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Appends into the list's spare capacity when it has some.
int Append(PyObject* list, Ref item) noexcept {
  auto* l = reinterpret_cast<PyListObject*>(list);
  Py_ssize_t size = Py_SIZE(l);
  if (size < l->allocated) {
    PyList_SET_ITEM(list, size, item.release());
    Py_SET_SIZE(l, size + 1);
    return 0;
  }
  return PyList_Append(list, item.get());
}

// A StopIteration escaping the walk becomes RuntimeError, caused by it
// (and so with it as context, the context suppressed).
[[gnu::cold]] void ReplaceStopIteration() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  Ref stop = Ref::Steal(PyErr_GetRaisedException());
  Ref message = Ref::Steal(PyUnicode_FromString("generator raised StopIteration"));
  if (!message) return;
  Ref error = Ref::Steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  if (!error) return;
  PyException_SetContext(error.get(), Py_NewRef(stop.get()));
  PyException_SetCause(error.get(), stop.release());
  PyErr_SetRaisedException(error.release());
}

// The walk of the generator expression: one capitalize call by name per
// word, in order, into a new list. On failure the "genexpr" entry is added;
// `iterable` and the last word are released after it, as the generator's
// scope would release them.
PyObject* CapitalizeEach(Ref iterable) noexcept {
  Ref word;
  Ref words = Ref::Steal(PyList_New(0));
  if (words) {
    PyObject* source = iterable.get();
    bool by_index = PyList_CheckExact(source) || PyTuple_CheckExact(source);
    Ref iterator;
    if (!by_index) iterator = Ref::Steal(PyObject_GetIter(source));
    bool failed = !by_index && !iterator;
    for (Py_ssize_t i = 0; !failed; ++i) {
      if (by_index) {
        // The length is read again each time: the list may change meanwhile.
        if (i >= Py_SIZE(source)) break;
        word = Ref::NewReference(PyList_CheckExact(source) ? PyList_GET_ITEM(source, i)
                                                           : PyTuple_GET_ITEM(source, i));
      } else {
        PyObject* next = Py_TYPE(iterator.get())->tp_iternext(iterator.get());
        if (next == nullptr) {
          if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
              failed = true;
              break;
            }
            PyErr_Clear();
          }
          break;
        }
        word = Ref::Steal(next);
      }
      Ref capitalized = Ref::Steal(CallMethodByName(word.get(), kCapitalize));
      failed = !capitalized || Append(words.get(), static_cast<Ref&&>(capitalized)) < 0;
    }
    if (!failed) return words.release();
    words.reset();
  }
  ReplaceStopIteration();
  frame::AddTracebackEntry(kGenexprEntry, kLineBody);
  return nullptr;
}

PyObject* CapitalizeWordsBody(PyObject* text) noexcept {
  Ref split = Ref::Steal(CallMethodByName(text, kSplit));
  if (!split) return Fail(kCapitalizeWordsRecord, kLineBody);
  Ref capitalized = Ref::Steal(CapitalizeEach(static_cast<Ref&&>(split)));
  if (!capitalized) return Fail(kCapitalizeWordsRecord, kLineBody);
  Ref joined = Ref::Steal(PyUnicode_Join(state.strings[kSpace], capitalized.get()));
  if (!joined) return Fail(kCapitalizeWordsRecord, kLineBody);
  return joined.release();
}

const FunctionRecord kCapitalizeWordsRecord = {
    .method = {"capitalize_words",
               frame::EntryOf<kCapitalizeWordsRecord, CapitalizeWordsBody>(),
               kFastCallWithKeywords, "Capitalize first letter of each word"},
    .parameter_name = kText,
    .entry_name = "vantrel.textops.capitalize_words",
    .binding_line = 5,
    .name = kCapitalizeWords,
    .code_record = kCapitalizeWordsCode,
};

// ---------------------------------------------------------------------------
// remove_spaces: text.replace(" ", ""), the attribute fetched on every call
// and called with the module's one argument tuple.

extern const FunctionRecord kRemoveSpacesRecord;
constexpr int kLineReplace = 11;

PyObject* GuardedCall(PyObject* callable, PyObject* args) noexcept {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) return PyObject_Call(callable, args, nullptr);
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = call(callable, args, nullptr);
  Py_LeaveRecursiveCall();
  if (result == nullptr && !PyErr_Occurred()) return frame::MissingResult();
  return result;
}

PyObject* RemoveSpacesBody(PyObject* text) noexcept {
  PyObject* name = state.strings[kReplace];
  getattrofunc getattro = Py_TYPE(text)->tp_getattro;
  Ref replace = Ref::Steal(getattro != nullptr ? getattro(text, name)
                                               : PyObject_GetAttr(text, name));
  if (!replace) return Fail(kRemoveSpacesRecord, kLineReplace);
  PyObject* result = GuardedCall(replace.get(), state.constants[kSpaceAndEmpty]);
  if (result == nullptr) return Fail(kRemoveSpacesRecord, kLineReplace);
  return result;
}

const FunctionRecord kRemoveSpacesRecord = {
    .method = {"remove_spaces", frame::EntryOf<kRemoveSpacesRecord, RemoveSpacesBody>(),
               kFastCallWithKeywords, "Remove all spaces from a string"},
    .parameter_name = kText,
    .entry_name = "vantrel.textops.remove_spaces",
    .binding_line = 9,
    .name = kRemoveSpaces,
    .code_record = kRemoveSpacesCode,
};

// ---------------------------------------------------------------------------

constexpr const FunctionRecord* kFunctions[] = {
    &kReverseStringRecord, &kCapitalizeWordsRecord, &kRemoveSpacesRecord};

int MakeConstants() noexcept {
  PyObject* slice = PySlice_New(Py_None, Py_None, state.integer_constant);
  if (slice == nullptr) return -1;
  frame::Store(state.constants[kReversingSlice], slice);
  PyObject* pair = PyTuple_Pack(2, state.strings[kSpace], state.strings[kEmpty]);
  if (pair == nullptr) return -1;
  frame::Store(state.constants[kSpaceAndEmpty], pair);
  return 0;
}

}  // namespace
}  // namespace vantrel::textops

extern "C" {
// Nonzero at module execution makes the module's __name__ "__main__".
[[gnu::visibility("default")]] int32_t module_is_main_vantrel__textops = 0;

PyMODINIT_FUNC PyInit_textops(void) { return vantrel::frame::InitModule(); }
}

namespace vantrel::frame {
using namespace textops;
const ModuleDescription kModule = {
    .short_name = "textops",
    .dotted_name = "vantrel.textops",
    .init_entry_name = "init vantrel.textops",
    .source_name = "vantrel/textops",
    .strings = kStrings,
    .string_main = kMain,
    .string_name = kName,
    .string_test = kTest,
    .string_dotted_name = kDottedName,
    .string_source_name = kSourceName,
    .integer_constant = -1,
    .code_layout = kCodeLayout,
    .code_records = kCodeRecords,
    .code_record_count = static_cast<int>(std::size(kCodeRecords)),
    .functions = kFunctions,
    .function_count = static_cast<int>(std::size(kFunctions)),
    .main_flag = &module_is_main_vantrel__textops,
    .capture_builtins = nullptr,
    .make_constants = MakeConstants,
};
}  // namespace vantrel::frame
