// vantrel.textops: the text module's tables and the bodies of its three
// functions.
#include <utility>

#include "frame/frame.h"
#include "text_kernels.h"
#include "unicode_case.h"

namespace vantrel::textops {
namespace {

using namespace frame;

#define VANTREL_TEXTOPS_STRINGS(X)                                    \
  X(kSpace, " ", kPlain)                                              \
  X(kEmpty, "", kPlain)                                               \
  X(kCapitalize, "capitalize", kInterned)                             \
  X(kCapitalizeWords, "capitalize_words", kInterned)                  \
  X(kGenexprQualname, "capitalize_words.<locals>.genexpr", kInterned) \
  X(kClassGetItem, "__class_getitem__", kInterned)                    \
  X(kGenexpr, "genexpr", kInterned)                                   \
  X(kRemoveSpaces, "remove_spaces", kInterned)                        \
  X(kReplace, "replace", kInterned)                                   \
  X(kReverseString, "reverse_string", kInterned)                      \
  X(kSplit, "split", kInterned)                                       \
  X(kText, "text", kInterned)                                         \
  X(kWord, "word", kInterned)
VANTREL_STRING_TABLE(textops, VANTREL_TEXTOPS_STRINGS);

VANTREL_CONSTANTS(kReversingSlice, kSpaceAndEmpty);

int MakeConstants() noexcept {
  PyObject* slice = PySlice_New(Py_None, Py_None, state.integer_constant);
  if (slice == nullptr) return -1;
  Py_XSETREF(state.constants[kReversingSlice], slice);
  PyObject* pair = PyTuple_Pack(2, state.strings[kSpace], state.strings[kEmpty]);
  if (pair == nullptr) return -1;
  Py_XSETREF(state.constants[kSpaceAndEmpty], pair);
  return 0;
}

enum CodeRecord : uint8_t {
  kGenexprCode,
  kReverseStringCode,
  kCapitalizeWordsCode,
  kRemoveSpacesCode,
};

// Where each code unit of a record stands in the module's source, one row a
// line: the def, then each step. A body's failure lines are checked against
// its record's rows.
constexpr Position kGenexprUnits[] = {
    {7, 7, 35, 36},
};
constexpr Position kReverseStringUnits[] = {
    {1, 1, 0, 1},
    {3, 3, 4, 11}, {3, 3, 11, 15}, {3, 3, 15, 19}, {3, 3, 19, 20},
};
constexpr Position kCapitalizeWordsUnits[] = {
    {5, 5, 0, 1},
    {7, 7, 4, 11}, {7, 7, 11, 14}, {7, 7, 14, 19}, {7, 7, 19, 35}, {7, 7, 35, 36},
};
constexpr Position kRemoveSpacesUnits[] = {
    {9, 9, 0, 1},
    {11, 11, 4, 11}, {11, 11, 11, 15}, {11, 11, 15, 23}, {11, 11, 23, 24}, {11, 11, 24, 29},
    {11, 11, 29, 30},
};

constexpr CodeDescriptor kCodeRecords[] = {
    Code<kGenexprUnits>(kGenexpr, 0, {kWord}, kGeneratorFlags),
    Code<kReverseStringUnits>(kReverseString, 1, {kText}, kFunctionFlags),
    Code<kCapitalizeWordsUnits>(kCapitalizeWords, 1, {kText, kGenexpr, kGenexpr}, kFunctionFlags),
    Code<kRemoveSpacesUnits>(kRemoveSpaces, 1, {kText}, kFunctionFlags),
};

// The functions, in the order they are bound.
extern const FunctionRecord kReverseStringRecord, kCapitalizeWordsRecord, kRemoveSpacesRecord;
constexpr const FunctionRecord* kFunctions[] = {&kReverseStringRecord, &kCapitalizeWordsRecord,
                                                &kRemoveSpacesRecord};

// What the fast ways for an exact str rely on, checked at module execution:
// the host's own str methods, whose C functions or public equivalents the
// bodies then call directly.
struct FastPaths {
  PyCFunction capitalize;  // str.capitalize's C function, or null
  bool split;
  bool case_tables;  // the case tables hold the running interpreter's data
  bool replace;
};

FastPaths fast;

void FindFastPaths() noexcept {
  fast.capitalize = MethodFunction(&PyUnicode_Type, "capitalize", METH_NOARGS);
  fast.split = MethodFunction(&PyUnicode_Type, "split", METH_FASTCALL | METH_KEYWORDS) != nullptr;
  fast.replace = MethodFunction(&PyUnicode_Type, "replace", compat::kStrReplaceFlags) != nullptr;
  fast.case_tables = CaseTablesFitInterpreter();
}

// ---------------------------------------------------------------------------
// reverse_string: text[::-1] by a fixed dispatch over the type's slots.

constexpr int kLineSubscript = LineIn(kReverseStringUnits, 3);

// A type with only the item slot needs an index, and a slice has none: the
// conversion always raises its TypeError, and no item is fetched.
PyObject* SubscriptByIndex(PyObject* slice) noexcept {
  Py_XDECREF(PyNumber_Index(slice));
  return nullptr;
}

// An attribute through the type's own tp_getattro; PyObject_GetAttr serves a
// type whose slot is empty (C code can empty it after readying).
PyObject* GetAttrBySlot(PyObject* object, PyObject* name) noexcept {
  getattrofunc getattro = Py_TYPE(object)->tp_getattro;
  return getattro != nullptr ? getattro(object, name) : PyObject_GetAttr(object, name);
}

// The class's __class_getitem__, with every failure of the fetch discarded.
PyObject* FetchClassGetItem(PyObject* cls) noexcept {
  PyObject* name = state.strings[kClassGetItem];
  PyObject* found = Py_TYPE(cls)->tp_getattro == PyObject_GenericGetAttr
                        ? compat::GenericGetOptionalAttr(cls, name)
                        : GetAttrBySlot(cls, name);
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
    return SubscriptByIndex(slice);
  }
  if (PyType_Check(text)) {
    Ref class_getitem = Ref::Steal(FetchClassGetItem(text));
    return class_getitem ? CallWithOneArgument(class_getitem.get(), slice)
                         : NotSubscriptable(text);
  }
  return NotSubscriptable(text);
}

PyObject* ReverseString(PyObject* text, const FunctionRecord& function) noexcept {
  // str's own subscript slot, which no Python code can replace and which
  // enters no recursion guard: its step -1 slice written out.
  if (PyUnicode_CheckExact(text)) [[likely]] {
    if (PyObject* result = kernels::Reverse(text)) return result;
    return Fail(function, kLineSubscript);
  }
  PyObject* slice = state.constants[kReversingSlice];
  PyMappingMethods* mapping = Py_TYPE(text)->tp_as_mapping;
  PyObject* result = mapping != nullptr && mapping->mp_subscript != nullptr
                         ? mapping->mp_subscript(text, slice)
                         : SubscriptWithoutMapping(text, slice);
  if (result == nullptr) return Fail(function, kLineSubscript);
  return result;
}

VANTREL_FUNCTION(kReverseStringRecord, textops, reverse_string, kReverseStringCode,
                 ReverseString, "Reverse a string");

// ---------------------------------------------------------------------------
// capitalize_words: " ".join(word.capitalize() for word in text.split()),
// with the generator expression's walk as a loop of this body.

// The generator's entry and capitalize_words' both stand on the one line.
constexpr int kLineBody = LineIn(kGenexprUnits, LineIn(kCapitalizeWordsUnits, 7));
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

// The walk's end on failure: what it made is released, then the
// StopIteration rule and the "genexpr" entry. The iterable and the last word
// are released after it, as the generator's scope would release them.
template <typename... Held>
[[gnu::cold]] PyObject* WalkFailed(Held&... held) noexcept {
  (held.reset(), ...);
  ReplaceStopIteration();
  AddTracebackEntry(kGenexprEntry, kLineBody);
  return nullptr;
}

enum class Next { kWord, kEnd, kError };

// The walk's next element: by index for an exact list or tuple (the length
// read again each time, since a capitalize call may change the list), else
// from the iterator, where a StopIteration ends the walk.
Next NextWord(PyObject* source, PyObject* iterator, Py_ssize_t index, Ref& word) noexcept {
  if (iterator == nullptr) {
    if (index >= Py_SIZE(source)) return Next::kEnd;
    word = Ref::NewRef(PyList_CheckExact(source) ? PyList_GET_ITEM(source, index)
                                                 : PyTuple_GET_ITEM(source, index));
    return Next::kWord;
  }
  if (PyObject* next = Py_TYPE(iterator)->tp_iternext(iterator)) {
    word = Ref::Steal(next);
    return Next::kWord;
  }
  if (!PyErr_Occurred()) return Next::kEnd;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return Next::kError;
  PyErr_Clear();
  return Next::kEnd;
}

// The walk of the generator expression: one capitalize call by name per
// word, in order, into a new list.
PyObject* CapitalizeEach(Ref iterable) noexcept {
  Ref word;
  Ref words = Ref::Steal(PyList_New(0));
  if (!words) return WalkFailed();
  PyObject* source = iterable.get();
  Ref iterator;
  if (!PyList_CheckExact(source) && !PyTuple_CheckExact(source)) {
    iterator = Ref::Steal(PyObject_GetIter(source));
    if (!iterator) return WalkFailed(words);
  }
  for (Py_ssize_t i = 0;; ++i) {
    Next next = NextWord(source, iterator.get(), i, word);
    if (next == Next::kEnd) return words.release();
    if (next == Next::kError) return WalkFailed(words, iterator);
    Ref capitalized = Ref::Steal(CallMethodByName(word.get(), kCapitalize));
    if (!capitalized || Append(words.get(), std::move(capitalized)) < 0) {
      return WalkFailed(words, iterator);
    }
  }
}

// The whole body for ASCII text, in one pass over it for the length and one
// to write: each word's first letter upper-cased and the rest lower-cased,
// the words joined by single spaces. The result is a new string, as the
// join's would be, or the empty one.
PyObject* CapitalizeAscii(PyObject* text) noexcept {
  const Py_UCS1* in = PyUnicode_1BYTE_DATA(text);
  Py_ssize_t size = PyUnicode_GET_LENGTH(text);
  Py_ssize_t length = 0;
  for (Py_ssize_t i = 0; i < size;) {
    while (i < size && IsAsciiSpace(in[i])) ++i;
    if (i == size) break;
    if (length > 0) ++length;
    while (i < size && !IsAsciiSpace(in[i])) ++i, ++length;
  }
  PyObject* result = PyUnicode_New(length, 127);
  if (result == nullptr || length == 0) return result;
  Py_UCS1* out = PyUnicode_1BYTE_DATA(result);
  for (Py_ssize_t i = 0; i < size;) {
    while (i < size && IsAsciiSpace(in[i])) ++i;
    if (i == size) break;
    if (out != PyUnicode_1BYTE_DATA(result)) *out++ = ' ';
    *out++ = AsciiUpper(in[i++]);
    while (i < size && !IsAsciiSpace(in[i])) *out++ = AsciiLower(in[i++]);
  }
  return result;
}

// The body for other text: the host's split, its capitalize per word in
// place of the word, and one join. A capitalize that fails fails the walk.
PyObject* CapitalizeUnicode(PyObject* text, const FunctionRecord& function) noexcept {
  Ref words = Ref::Steal(PyUnicode_Split(text, nullptr, -1));
  if (!words) return Fail(function, kLineBody);
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(words.get()); i < n; ++i) {
    PyObject** slot = &compat::ListItems(words.get())[i];
    PyObject* capitalized = fast.capitalize(*slot, nullptr);
    if (capitalized == nullptr) {
      WalkFailed(words);
      return Fail(function, kLineBody);
    }
    Py_SETREF(*slot, capitalized);
  }
  Ref joined = Ref::Steal(PyUnicode_Join(state.strings[kSpace], words.get()));
  if (!joined) return Fail(function, kLineBody, words);
  return joined.release();
}

PyObject* CapitalizeWords(PyObject* text, const FunctionRecord& function) noexcept {
  // The generic way spends one recursion guard at a time (split, then each
  // capitalize): the fast ways run only where it would pass.
  if (PyUnicode_CheckExact(text) && fast.split && fast.capitalize != nullptr &&
      compat::RecursionBudgetCovers(1)) [[likely]] {
    PyObject* result;
    if (PyUnicode_IS_ASCII(text)) {
      result = CapitalizeAscii(text);
    } else if (fast.case_tables) {
      result = CapitalizeByTables(text);
    } else {
      return CapitalizeUnicode(text, function);
    }
    if (result != nullptr) return result;
    return Fail(function, kLineBody);
  }
  Ref split = Ref::Steal(CallMethodByName(text, kSplit));
  if (!split) return Fail(function, kLineBody);
  Ref capitalized = Ref::Steal(CapitalizeEach(std::move(split)));
  if (!capitalized) return Fail(function, kLineBody);
  Ref joined = Ref::Steal(PyUnicode_Join(state.strings[kSpace], capitalized.get()));
  if (!joined) return Fail(function, kLineBody, capitalized);
  return joined.release();
}

VANTREL_FUNCTION(kCapitalizeWordsRecord, textops, capitalize_words, kCapitalizeWordsCode,
                 CapitalizeWords, "Capitalize first letter of each word");

// ---------------------------------------------------------------------------
// remove_spaces: text.replace(" ", ""), the attribute fetched on every call
// and called with the module's one argument tuple.

constexpr int kLineReplace = LineIn(kRemoveSpacesUnits, 11);

// The fetched method called through its type's call slot, as the
// interpreter's own call of it would be.
PyObject* CallBySlot(PyObject* callable, PyObject* args) noexcept {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) return PyObject_Call(callable, args, nullptr);
  return GuardedCall([&] { return call(callable, args, nullptr); });
}

PyObject* RemoveSpaces(PyObject* text, const FunctionRecord& function) noexcept {
  // str.replace(" ", "") written out, without the bound method and the two
  // recursion guards of the generic call, where those guards would pass.
  if (PyUnicode_CheckExact(text) && fast.replace && compat::RecursionBudgetCovers(2))
      [[likely]] {
    if (PyObject* result = kernels::RemoveSpaces(text)) return result;
    return Fail(function, kLineReplace);
  }
  Ref replace = Ref::Steal(GetAttrBySlot(text, state.strings[kReplace]));
  if (!replace) return Fail(function, kLineReplace);
  PyObject* result = CallBySlot(replace.get(), state.constants[kSpaceAndEmpty]);
  if (result == nullptr) return Fail(function, kLineReplace, replace);
  return result;
}

VANTREL_FUNCTION(kRemoveSpacesRecord, textops, remove_spaces, kRemoveSpacesCode,
                 RemoveSpaces, "Remove all spaces from a string");

}  // namespace
}  // namespace vantrel::textops

VANTREL_MODULE(textops, .integer_constant = -1, .make_constants = MakeConstants,
               .find_fast_paths = FindFastPaths)
