// The character loops of the text module's fast ways for an exact str:
// reversal as str's own step -1 slice gives it, and removal of U+0020 as
// str.replace(" ", "") gives it. Only the x86-64 baseline (SSE2) is used, so
// no processor check is needed.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "frame/compat.h"

namespace vantrel::textops::kernels {

inline constexpr size_t kVector = sizeof(__m128i);

// A string's units, of the width its kind gives them, passed to `visit`:
// read-only, or to be written for a string being made.
template <typename Visit>
inline decltype(auto) WithUnits(PyObject* text, Visit visit) noexcept {
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return visit(static_cast<const Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND: return visit(static_cast<const Py_UCS2*>(data));
    default: return visit(static_cast<const Py_UCS4*>(data));
  }
}

template <typename Visit>
inline void WithUnitsToWrite(PyObject* made, Visit visit) noexcept {
  void* data = PyUnicode_DATA(made);
  switch (PyUnicode_KIND(made)) {
    case PyUnicode_1BYTE_KIND: return visit(static_cast<Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND: return visit(static_cast<Py_UCS2*>(data));
    default: return visit(static_cast<Py_UCS4*>(data));
  }
}

// The kind's maximum for characters whose OR is `bits`: the kinds' bounds
// are powers of two, so the OR falls in the same kind as the largest.
constexpr Py_UCS4 KindMaximum(uint32_t bits) noexcept {
  return bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
}

// The least character that needs units of this width (ASCII's end, for
// one-byte units).
template <typename Unit>
inline constexpr uint32_t kOwnKindStart = sizeof(Unit) == 1 ? 0x80 : sizeof(Unit) == 2 ? 0x100 : 0x10000;

// --- reversal -----------------------------------------------------------------

// A vector's units in reverse order. SSE2 has no byte shuffle: the dwords
// are reversed, then the words within each dword, then the bytes of each word.
template <typename Unit>
inline __m128i ReverseUnits(__m128i v) noexcept {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  if constexpr (sizeof(Unit) <= 2) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  }
  if constexpr (sizeof(Unit) == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

// out[i] = in[n - 1 - i] for units of one width. From one vector up, the
// last block overlaps the one before it instead of a scalar tail: the
// overlapping units are written twice with the same value.
template <typename Unit>
inline void ReverseSameKind(const Unit* in, Unit* out, Py_ssize_t n) noexcept {
  constexpr Py_ssize_t kPer = kVector / sizeof(Unit);
  if (n < kPer) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
    return;
  }
  Py_ssize_t i = 0;
  for (; i + 2 * kPer <= n; i += 2 * kPer) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - i - kPer));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - i - 2 * kPer));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), ReverseUnits<Unit>(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + kPer), ReverseUnits<Unit>(b));
  }
  if (i + kPer <= n) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - i - kPer));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), ReverseUnits<Unit>(a));
    i += kPer;
  }
  if (i < n) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - kPer), ReverseUnits<Unit>(a));
  }
}

// The same into narrower units, for a string stored wider than its
// characters need.
template <typename From, typename To>
inline void ReverseNarrowing(const From* in, To* out, Py_ssize_t n) noexcept {
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<To>(in[n - 1 - i]);
}

// The OR of all units, stopping once it reaches `limit`: below a power of
// two the OR is exactly when the largest unit is, so it tells the kind the
// largest character needs.
template <typename Unit>
inline uint32_t OrOfUnits(const Unit* in, Py_ssize_t n, uint32_t limit) noexcept {
  constexpr Py_ssize_t kPer = kVector / sizeof(Unit);
  constexpr Py_ssize_t kBlock = 4 * kPer;  // units between two checks of the limit
  uint32_t acc = 0;
  Py_ssize_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const auto* p = reinterpret_cast<const __m128i*>(in + i);
    __m128i v = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    if constexpr (sizeof(Unit) == 1) word |= word >> 16, word |= word >> 8, word &= 0xFF;
    if constexpr (sizeof(Unit) == 2) word = (word | word >> 16) & 0xFFFF;
    acc |= word;
    if (acc >= limit) return acc;
  }
  for (; i < n; ++i) acc |= in[i];
  return acc;
}

// The largest character the slice's result is made for, as the host's
// slice picks it: 127 for an ASCII string without looking; otherwise the
// characters are scanned until one needs the string's own kind. Only the
// kind and the ASCII flag of the result depend on it.
inline Py_UCS4 ResultMaxChar(PyObject* text) noexcept {
  if (PyUnicode_IS_ASCII(text)) return 127;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return KindMaximum(WithUnits(text, [n]<typename Unit>(const Unit* in) {
    return OrOfUnits(in, n, kOwnKindStart<Unit>);
  }));
}

// The result is never of a wider kind than the text.
template <typename From>
inline void ReverseInto(const From* in, PyObject* result, Py_ssize_t n) noexcept {
  WithUnitsToWrite(result, [in, n]<typename To>(To* out) {
    if constexpr (sizeof(To) == sizeof(From)) ReverseSameKind(in, out, n);
    else if constexpr (sizeof(To) < sizeof(From)) ReverseNarrowing(in, out, n);
  });
}

// text[::-1] for an exact str: the shared empty string for an empty one,
// else a new string (a one-character one included), of the kind that its
// largest character needs. Null with MemoryError set when allocation fails.
inline PyObject* Reverse(PyObject* text) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0) return PyUnicode_New(0, 0);
  PyObject* result = PyUnicode_New(n, ResultMaxChar(text));
  if (result == nullptr) return nullptr;
  WithUnits(text, [result, n](const auto* in) { ReverseInto(in, result, n); });
  return result;
}

// --- removal of spaces --------------------------------------------------------

// Which units of a vector are U+0020: all ones in each unit that is.
template <typename Unit>
inline __m128i SpacesIn(const Unit* at) noexcept {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (sizeof(Unit) == 1) return _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  else if constexpr (sizeof(Unit) == 2) return _mm_cmpeq_epi16(v, _mm_set1_epi16(' '));
  else return _mm_cmpeq_epi32(v, _mm_set1_epi32(' '));
}

// Each lane counts its spaces (subtracting all ones adds one), and the lanes
// are summed before any could pass 255, so that the byte sums are exact.
template <typename Unit>
inline __m128i AddLanes(__m128i counts, __m128i spaces) noexcept {
  if constexpr (sizeof(Unit) == 1) return _mm_sub_epi8(counts, spaces);
  else if constexpr (sizeof(Unit) == 2) return _mm_sub_epi16(counts, spaces);
  else return _mm_sub_epi32(counts, spaces);
}

inline Py_ssize_t SumOfLanes(__m128i counts) noexcept {
  __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_srli_si128(sums, 8));
}

template <typename Unit>
inline Py_ssize_t CountSpaces(const Unit* in, Py_ssize_t n) noexcept {
  constexpr Py_ssize_t kPer = kVector / sizeof(Unit);
  constexpr Py_ssize_t kMostPerLane = 255;
  Py_ssize_t count = 0, i = 0;
  while (i + kPer <= n) {
    __m128i counts = _mm_setzero_si128();
    for (Py_ssize_t v = 0; v < kMostPerLane && i + kPer <= n; ++v, i += kPer) {
      counts = AddLanes<Unit>(counts, SpacesIn(in + i));
    }
    count += SumOfLanes(counts);
  }
  for (; i < n; ++i) count += in[i] == ' ';
  return count;
}

// The bits of a space mask that stand for whole units: the lowest byte's.
template <typename Unit>
inline constexpr unsigned kUnitBits = sizeof(Unit) == 1 ? 0xFFFF : sizeof(Unit) == 2 ? 0x5555 : 0x1111;

// One block's units other than U+0020, from `block` to `at`: each run
// between two spaces is copied as one whole vector and `at` advanced by the
// run's length only, so that the next run overwrites the excess. Reads up to
// a vector past the block and writes up to a vector past what it keeps.
template <typename Unit>
inline char* CopyBlockWithoutSpaces(const char* block, char* at) noexcept {
  unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(
                        SpacesIn(reinterpret_cast<const Unit*>(block)))) & kUnitBits<Unit>;
  unsigned start = 0;
  for (; spaces != 0; spaces &= spaces - 1) {
    unsigned space = static_cast<unsigned>(__builtin_ctz(spaces));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + start)));
    at += space - start;
    start = space + sizeof(Unit);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + start)));
  return at + kVector - start;
}

// The last units of a string, no more than two blocks' worth, with the
// slack that the block copy needs: copied into a buffer padded with NULs
// (which are not spaces), compacted into another, and `kept` of them copied
// out. Short strings take only this way.
template <typename Unit>
struct Padded {
  static constexpr Py_ssize_t kMost = 2 * kVector / sizeof(Unit);
  alignas(kVector) char units[3 * kVector] = {};

  Padded(const Unit* in, Py_ssize_t n) noexcept { memcpy(units, in, n * sizeof(Unit)); }

  Py_ssize_t CountSpaces() const noexcept {
    __m128i counts = AddLanes<Unit>(_mm_setzero_si128(), SpacesIn(reinterpret_cast<const Unit*>(units)));
    counts = AddLanes<Unit>(counts, SpacesIn(reinterpret_cast<const Unit*>(units + kVector)));
    return SumOfLanes(counts);
  }

  void CopyWithoutSpaces(Unit* out, Py_ssize_t kept) const noexcept {
    alignas(kVector) char compacted[4 * kVector];
    char* at = CopyBlockWithoutSpaces<Unit>(units, compacted);
    CopyBlockWithoutSpaces<Unit>(units + kVector, at);
    memcpy(out, compacted, kept * sizeof(Unit));
  }
};

// The units of `in` other than U+0020 to `out`, which has room for exactly
// those and the terminating NUL. The block copy runs while a vector's slack
// is left on both sides; then the padded way, or for a tail of many spaces
// unit by unit, each written at the next place and kept only when it is not
// a space.
template <typename Unit>
inline void CopyWithoutSpaces(const Unit* in, Py_ssize_t n, Unit* out, Py_ssize_t kept) noexcept {
  constexpr Py_ssize_t kPer = kVector / sizeof(Unit);
  Py_ssize_t i = 0, j = 0;
  for (; i + 2 * kPer <= n && j + 2 * kPer <= kept + 1; i += kPer) {
    char* at = CopyBlockWithoutSpaces<Unit>(reinterpret_cast<const char*>(in + i),
                                            reinterpret_cast<char*>(out + j));
    j = static_cast<Py_ssize_t>((at - reinterpret_cast<char*>(out)) / sizeof(Unit));
  }
  if (n - i <= Padded<Unit>::kMost) {
    Padded<Unit>(in + i, n - i).CopyWithoutSpaces(out + j, kept - j);
  } else {
    for (; i < n; ++i) {
      out[j] = in[i];
      j += in[i] != ' ';
    }
  }
  out[kept] = 0;
}

// As the host's replace: the very string when nothing is found, the shared
// empty string when nothing is left, and otherwise a new string of the
// argument's own kind (its largest character is not looked for again).
inline PyObject* WithoutSpaces(PyObject* text, Py_ssize_t n, Py_ssize_t spaces) noexcept {
  if (spaces == 0) return Py_NewRef(text);
  if (spaces == n) return PyUnicode_New(0, 0);
  return PyUnicode_New(n - spaces, PyUnicode_MAX_CHAR_VALUE(text));
}

template <typename Unit>
inline PyObject* RemoveSpacesOfKind(PyObject* text, const Unit* in, Py_ssize_t n) noexcept {
  if (n <= Padded<Unit>::kMost) {
    Padded<Unit> padded(in, n);
    Py_ssize_t spaces = padded.CountSpaces();
    PyObject* result = WithoutSpaces(text, n, spaces);
    if (result == nullptr || result == text || spaces == n) return result;
    padded.CopyWithoutSpaces(static_cast<Unit*>(PyUnicode_DATA(result)), n - spaces);
    return result;
  }
  Py_ssize_t spaces = CountSpaces(in, n);
  PyObject* result = WithoutSpaces(text, n, spaces);
  if (result == nullptr || result == text || spaces == n) return result;
  CopyWithoutSpaces(in, n, static_cast<Unit*>(PyUnicode_DATA(result)), n - spaces);
  return result;
}

// text.replace(" ", "") for an exact str. Null with MemoryError set when
// allocation fails.
inline PyObject* RemoveSpaces(PyObject* text) noexcept {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return WithUnits(text, [text, n](const auto* in) { return RemoveSpacesOfKind(text, in, n); });
}

}  // namespace vantrel::textops::kernels
