// The case tables of capitalize_words' kernel and the kernel itself.
#include "unicode_case.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "frame/ref.h"
#include "text_kernels.h"

namespace vantrel::textops {
namespace {

using frame::Ref;

// One character's case data. A mapping to one character is a difference
// from the character; a longer one (its flag set) is an index into
// kCaseExpansions.
struct CaseRecord {
  int32_t lower;
  int32_t title;
  uint8_t flags;
};

struct Expansion {
  uint8_t length;  // 2 or 3
  Py_UCS4 chars[3];
};

// The same values stand in src/make_case_tables.py.
constexpr uint8_t kSpace = 1, kCased = 2, kIgnorable = 4, kLowerExpands = 8, kTitleExpands = 16;

#include "case_tables.inc"

constexpr Py_UCS4 kCharacters = 0x110000;
static_assert(std::size(kCaseBlocks) == kCharacters >> kCaseShift);
static_assert(std::size(kCaseIndex) % (1u << kCaseShift) == 0);
static_assert(std::size(kCaseRecords) - 1 <= UINT8_MAX || sizeof(kCaseIndex[0]) == 2);

constexpr Py_UCS4 kCapitalSigma = 0x3A3, kSmallSigma = 0x3C3, kFinalSigma = 0x3C2;

inline const CaseRecord& RecordOf(Py_UCS4 c) {
  constexpr Py_UCS4 kMask = (1u << kCaseShift) - 1;
  return kCaseRecords[kCaseIndex[(Py_UCS4{kCaseBlocks[c >> kCaseShift]} << kCaseShift) | (c & kMask)]];
}

// ASCII, the common part of most text, takes no table.
inline bool IsSpace(Py_UCS4 c) {
  return c < 128 ? IsAsciiSpace(c) : (RecordOf(c).flags & kSpace) != 0;
}

// The first pass: the result's length and the OR of its characters, which
// falls in the same kind as their maximum (the kinds' bounds are powers of
// two). Both sigma forms are of one kind, so the first pass need not choose.
struct Measure {
  static constexpr bool kExact = false;
  Py_ssize_t length = 0;
  Py_UCS4 bits = 0;
  void Put(Py_UCS4 c) {
    ++length;
    bits |= c;
  }
};

template <typename Out>
struct Write {
  static constexpr bool kExact = true;
  Out* out;
  void Put(Py_UCS4 c) { *out++ = static_cast<Out>(c); }
};

template <typename Sink>
inline void PutMapped(Sink& sink, Py_UCS4 c, int32_t field, bool expands) {
  if (!expands) [[likely]] {
    sink.Put(static_cast<Py_UCS4>(static_cast<int32_t>(c) + field));
    return;
  }
  // Spelt out: as a loop, GCC 16 makes it a call of a memcpy newer than
  // the C library the wheels promise.
  const Expansion& e = kCaseExpansions[field];
  sink.Put(e.chars[0]);
  if (e.length > 1) sink.Put(e.chars[1]);
  if (e.length > 2) sink.Put(e.chars[2]);
}

// str.lower's choice for a capital sigma at i of the word that starts at
// start: final after a cased character and not before one, case-ignorable
// characters skipped both ways; the word ends at whitespace.
template <typename In>
Py_UCS4 LowerSigma(const In* in, Py_ssize_t start, Py_ssize_t i, Py_ssize_t n) {
  Py_ssize_t j = i - 1;
  while (j >= start && (RecordOf(in[j]).flags & kIgnorable) != 0) --j;
  if (j < start || (RecordOf(in[j]).flags & kCased) == 0) return kSmallSigma;
  for (j = i + 1; j < n && !IsSpace(in[j]); ++j) {
    uint8_t flags = RecordOf(in[j]).flags;
    if ((flags & kIgnorable) == 0) return (flags & kCased) != 0 ? kSmallSigma : kFinalSigma;
  }
  return kFinalSigma;
}

// The split at whitespace, each word's first character title-cased and the
// rest lower-cased, and a space between words, all into the sink.
template <typename In, typename Sink>
void Capitalize(const In* in, Py_ssize_t n, Sink& sink) {
  bool first_word = true;
  for (Py_ssize_t i = 0;;) {
    Py_UCS4 c;
    while (true) {
      if (i == n) return;
      c = in[i];
      if (!IsSpace(c)) break;
      ++i;
    }
    if (!first_word) sink.Put(' ');
    first_word = false;
    Py_ssize_t start = i;
    if (c < 128) {
      sink.Put(AsciiUpper(c));
    } else {
      const CaseRecord& r = RecordOf(c);
      PutMapped(sink, c, r.title, (r.flags & kTitleExpands) != 0);
    }
    for (++i; i < n; ++i) {
      c = in[i];
      if (c < 128) {
        if (IsAsciiSpace(c)) break;
        sink.Put(AsciiLower(c));
        continue;
      }
      const CaseRecord& r = RecordOf(c);
      if ((r.flags & kSpace) != 0) break;
      if (c == kCapitalSigma) {
        sink.Put(Sink::kExact ? LowerSigma(in, start, i, n) : kSmallSigma);
        continue;
      }
      PutMapped(sink, c, r.lower, (r.flags & kLowerExpands) != 0);
    }
  }
}

template <typename In>
PyObject* CapitalizeKind(const In* in, Py_ssize_t n) {
  Measure measure;
  Capitalize(in, n, measure);
  // The kind's own maximum, as the join computes it from its items.
  PyObject* result =
      PyUnicode_New(measure.length, measure.length == 0 ? 0 : kernels::KindMaximum(measure.bits));
  if (result == nullptr || measure.length == 0) return result;
  kernels::WithUnitsToWrite(result, [in, n]<typename Out>(Out* out) {
    Write<Out> write{out};
    Capitalize(in, n, write);
  });
  return result;
}

// unicodedata as the import system has it (not through builtins.__import__,
// which Python code may replace), or where an import is not safe, as
// sys.modules has it; and only the interpreter's own module.
PyObject* FindUnicodedata() noexcept {
  if constexpr (frame::compat::kImportSurvivesMemoryFailure) {
    return PyImport_ImportModuleLevel("unicodedata", nullptr, nullptr, nullptr, 0);
  }
  Ref name = Ref::Steal(PyUnicode_FromString("unicodedata"));
  return name ? PyImport_GetModule(name.get()) : nullptr;
}

bool VersionMatches() noexcept {
  Ref module = Ref::Steal(FindUnicodedata());
  if (!module || !PyModule_Check(module.get())) return false;
  PyModuleDef* def = PyModule_GetDef(module.get());
  if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "unicodedata") != 0) {
    return false;
  }
  Ref version = Ref::Steal(PyObject_GetAttrString(module.get(), "unidata_version"));
  return version && PyUnicode_CheckExact(version.get()) &&
         PyUnicode_CompareWithASCIIString(version.get(), kCaseTablesVersion) == 0;
}

}  // namespace

bool CaseTablesFitInterpreter() noexcept {
  bool fits = VersionMatches();
  PyErr_Clear();
  return fits;
}

PyObject* CapitalizeByTables(PyObject* text) noexcept {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return kernels::WithUnits(text, [n](const auto* in) { return CapitalizeKind(in, n); });
}

}  // namespace vantrel::textops
