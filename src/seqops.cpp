// vantrel.seqops: the sequence module's tables and the bodies of its three
// functions.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/frame.h"

namespace vantrel::seqops {
namespace {

using namespace frame;

// The builtins captured at module execution, in this order.
#define VANTREL_SEQOPS_CAPTURED(X) \
  X(kMax, "max", kInterned) X(kMin, "min", kInterned) X(kSum, "sum", kInterned)

#define VANTREL_SEQOPS_STRINGS(X)                      \
  X(kCalculateAverage, "calculate_average", kInterned) \
  X(kData, "data", kInterned)                          \
  X(kFindMaxMin, "find_max_min", kInterned)            \
  X(kProcessList, "process_list", kInterned)           \
  VANTREL_SEQOPS_CAPTURED(X)
VANTREL_STRING_TABLE(seqops, VANTREL_SEQOPS_STRINGS);

constexpr uint8_t kCaptured[] = {VANTREL_SEQOPS_CAPTURED(VANTREL_STRING_ID)};

VANTREL_CONSTANTS(kNonePair);

int MakeConstants() noexcept {
  PyObject* pair = PyTuple_Pack(2, Py_None, Py_None);
  if (pair == nullptr) return -1;
  Store(state.constants[kNonePair], pair);
  return 0;
}

enum CodeRecord : uint8_t { kProcessListCode, kFindMaxMinCode, kCalculateAverageCode };

// Location tables: one entry per code unit, giving the line of each step.
constexpr CodeDescriptor kCodeRecords[] = {
    Code(kProcessList, 1, {kData}, kFunctionFlags, 1,
         "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x71\xd8\x04\x11\x90\x11"
         "\x90\x23\x90\x51\x90\x61"),
    Code(kFindMaxMin, 1, {kData}, kFunctionFlags, 7,
         "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x76\x90\x51\xd8\x04\x0b"
         "\x88\x33\x88\x61\x88\x77\x90\x63\x98\x11\x98\x21"),
    Code(kCalculateAverage, 1, {kData}, kFunctionFlags, 13,
         "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x71\xd8\x04\x0b\x88\x33"
         "\x88\x61\x88\x76\x90\x52\x90\x73\x98\x21\x98\x31"),
};

// The functions, in the order they are bound.
extern const FunctionRecord kProcessListRecord, kFindMaxMinRecord, kCalculateAverageRecord;
constexpr const FunctionRecord* kFunctions[] = {&kProcessListRecord, &kFindMaxMinRecord,
                                                &kCalculateAverageRecord};

// True, False and None answer by identity, without a call, and an exact
// list or tuple by its size, as its length slot would.
int Truth(PyObject* data) noexcept {
  if (data == Py_True) return 1;
  if (data == Py_False || data == Py_None) return 0;
  if (PyList_CheckExact(data) || PyTuple_CheckExact(data)) return Py_SIZE(data) != 0;
  return PyObject_IsTrue(data);
}

// A captured builtin, found by its name at compile time.
template <String kBuiltin>
PyObject* Captured() noexcept {
  constexpr int kIndex = IndexIn(kCaptured, uint8_t{kBuiltin});
  static_assert(kIndex >= 0, "not a captured builtin");
  return state.captured[kIndex];
}

// Calls a captured builtin, holding a reference to it for the duration of
// the call.
template <String kBuiltin>
PyObject* CallCaptured(PyObject* data) noexcept {
  Ref builtin = Ref::XNewRef(Captured<kBuiltin>());
  return CallWithOneArgument(builtin.get(), data);
}

// ---------------------------------------------------------------------------
// The fast ways, for an exact list or tuple of exact ints and floats. What
// they compute is what the builtins would, bit for bit and object for
// object; an input they cannot vouch for goes the generic way. While one
// runs, no Python code does, so the items stay as they are.

// The captured max, min and sum are the builtins' own, checked at module
// execution.
struct FastPaths {
  bool max_min;
  bool sum;
};

FastPaths fast;

void FindFastPaths() noexcept {
  fast.max_min = IsBuiltinFunction(Captured<kMax>(), "max") &&
                 IsBuiltinFunction(Captured<kMin>(), "min");
  fast.sum = IsBuiltinFunction(Captured<kSum>(), "sum");
}

struct Items {
  PyObject* const* begin;
  Py_ssize_t count;
};

bool ExactItems(PyObject* data, Items& items) noexcept {
  if (!PyList_CheckExact(data) && !PyTuple_CheckExact(data)) return false;
  items = {PySequence_Fast_ITEMS(data), Py_SIZE(data)};
  return true;
}

// An exact int within a machine word.
bool WordValue(PyObject* item, long& value) noexcept {
  if (!PyLong_CheckExact(item)) return false;
  auto number = reinterpret_cast<PyLongObject*>(item);
  if (PyUnstable_Long_IsCompact(number)) [[likely]] {
    value = PyUnstable_Long_CompactValue(number);
    return true;
  }
  int overflow;
  value = PyLong_AsLongAndOverflow(item, &overflow);
  return overflow == 0;
}

constexpr long kExactInDouble = 1L << 53;

// An exact float, or an exact int that a double holds exactly: as doubles,
// both compare as the interpreter compares them.
bool DoubleValue(PyObject* item, double& value) noexcept {
  if (PyFloat_CheckExact(item)) {
    value = PyFloat_AS_DOUBLE(item);
    return true;
  }
  long word;
  if (!WordValue(item, word) || word < -kExactInDouble || word > kExactInDouble) return false;
  value = static_cast<double>(word);
  return true;
}

// max and min as the builtins find them: a later item replaces the current
// one only when strictly greater (smaller), so the first of equals stays,
// and so does a NaN that comes first.
template <typename Value, bool (*kRead)(PyObject*, Value&)>
bool FindExtremes(Items items, PyObject*& largest, PyObject*& smallest) noexcept {
  Value high;
  if (!kRead(items.begin[0], high)) return false;
  Value low = high;
  largest = smallest = items.begin[0];
  for (Py_ssize_t i = 1; i < items.count; ++i) {
    PyObject* item = items.begin[i];
    Value value;
    if (!kRead(item, value)) return false;
    if (value > high) high = value, largest = item;
    if (value < low) low = value, smallest = item;
  }
  return true;
}

bool Extremes(Items items, PyObject*& largest, PyObject*& smallest) noexcept {
  return FindExtremes<long, WordValue>(items, largest, smallest) ||
         FindExtremes<double, DoubleValue>(items, largest, smallest);
}

// sum(data) / len(data) as the builtins compute it: ints added exactly in a
// machine word; from the first float on, floats added with Neumaier's
// compensation and ints plainly, the compensation added last unless it is
// zero or not finite; then true division by the length. False where the
// interpreter would leave a machine word, or divide integers a double
// cannot hold exactly.
bool Mean(Items items, double& mean) noexcept {
  if (items.count > kExactInDouble) return false;  // unreachable: more than 2**53 items
  const auto length = static_cast<double>(items.count);
  long whole = 0;
  Py_ssize_t i = 0;
  for (long value; i < items.count && WordValue(items.begin[i], value); ++i) {
    if (__builtin_add_overflow(whole, value, &whole)) return false;
  }
  if (i == items.count) {
    if (whole < -kExactInDouble || whole > kExactInDouble) return false;
    mean = static_cast<double>(whole) / length;
    return true;
  }
  if (!PyFloat_CheckExact(items.begin[i])) return false;
  double total = static_cast<double>(whole) + PyFloat_AS_DOUBLE(items.begin[i]);
  double compensation = 0.0;
  for (++i; i < items.count; ++i) {
    PyObject* item = items.begin[i];
    if (PyFloat_CheckExact(item)) {
      double x = PyFloat_AS_DOUBLE(item);
      double t = total + x;
      compensation += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
      total = t;
      continue;
    }
    long value;
    if (!WordValue(item, value)) return false;
    total += static_cast<double>(value);
  }
  if (compensation != 0.0 && std::isfinite(compensation)) total += compensation;
  mean = total / length;
  return true;
}

enum class Fast { kDone, kFailed, kNotTaken };

template <typename Value>
struct Keyed {
  Value key;
  PyObject* item;
};

// Multiplicative hashing, read from the top bits: a double's low mantissa
// bits are all zero for whole and half numbers, so every bit must count.
uint64_t Mix(uint64_t bits) noexcept { return bits * 0x9E3779B97F4A7C15u; }
uint64_t HashOf(long key) noexcept { return Mix(static_cast<uint64_t>(key)); }
uint64_t HashOf(double key) noexcept {
  if (key == 0.0) key = 0.0;  // -0.0 equals 0.0
  uint64_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return Mix(bits ^ (bits >> 32));
}

// Scratch memory of a fast way: on the stack for a few items.
template <typename T, size_t kOnStack>
class Scratch {
 public:
  explicit Scratch(size_t count) noexcept
      : items_(count <= kOnStack ? local_ : static_cast<T*>(PyMem_Malloc(count * sizeof(T)))) {}
  ~Scratch() {
    if (items_ != local_) PyMem_Free(items_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* get() const noexcept { return items_; }

 private:
  T local_[kOnStack];
  T* items_;
};

// sorted(set(data)): the distinct items, the first of equals kept as the
// set keeps the first inserted, in ascending order, in a list of the
// capacity that sorted() gives such a set. NaN, which no order places, goes
// the generic way.
template <typename Value, bool (*kRead)(PyObject*, Value&)>
Fast SortedDistinct(Items items, PyObject*& result) noexcept {
  if (items.count > INT32_MAX / 4) return Fast::kNotTaken;  // unreachable in a test: 4 GiB of items
  int slot_bits = 3;
  while ((size_t{1} << slot_bits) < 2 * static_cast<size_t>(items.count)) ++slot_bits;
  const size_t slots = size_t{1} << slot_bits;
  Scratch<Keyed<Value>, 16> distinct(static_cast<size_t>(items.count));
  Scratch<int32_t, 32> table(slots);
  if (distinct.get() == nullptr || table.get() == nullptr) {
    PyErr_NoMemory();
    return Fast::kFailed;
  }
  std::fill_n(table.get(), slots, -1);
  int32_t count = 0;
  for (Py_ssize_t i = 0; i < items.count; ++i) {
    Value key;
    if (!kRead(items.begin[i], key) || key != key) return Fast::kNotTaken;
    size_t at = HashOf(key) >> (64 - slot_bits);
    while (table.get()[at] >= 0 && distinct.get()[table.get()[at]].key != key) {
      at = (at + 1) & (slots - 1);
    }
    if (table.get()[at] >= 0) continue;  // an equal item came first
    table.get()[at] = count;
    distinct.get()[count++] = {key, items.begin[i]};
  }
  std::sort(distinct.get(), distinct.get() + count,
            [](const Keyed<Value>& a, const Keyed<Value>& b) { return a.key < b.key; });
  result = PyList_New(compat::SortedListCapacity(count));
  if (result == nullptr) return Fast::kFailed;
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(result), count);
  for (int32_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(result, i, Py_NewRef(distinct.get()[i].item));
  }
  return Fast::kDone;
}

Fast SortedDistinctNumbers(Items items, PyObject*& result) noexcept {
  Fast words = SortedDistinct<long, WordValue>(items, result);
  if (words != Fast::kNotTaken) return words;
  return SortedDistinct<double, DoubleValue>(items, result);
}

// ---------------------------------------------------------------------------
// process_list: [] if not data else sorted(set(data))

constexpr int kLineListTruth = 3;
constexpr int kLineListEmpty = 4;
constexpr int kLineListSorted = 5;

// The true argument, out of line so that a false one stays a short call.
[[gnu::noinline]] PyObject* SortedUnique(PyObject* data, const FunctionRecord& function) noexcept {
  // Neither way recurses for ints alone, the generic sort of mixed items
  // once per comparison: the fast way runs only where that would pass.
  if (Items items; ExactItems(data, items) && compat::RecursionBudgetCovers(1)) {
    PyObject* sorted;
    Fast outcome = SortedDistinctNumbers(items, sorted);
    if (outcome == Fast::kDone) return sorted;
    if (outcome == Fast::kFailed) return Fail(function, kLineListSorted);
  }
  Ref unique = Ref::Steal(PySet_New(data));
  if (!unique) return Fail(function, kLineListSorted);
  Ref sorted = Ref::Steal(PySequence_List(unique.get()));
  unique.reset();
  if (!sorted) return Fail(function, kLineListSorted);
  if (PyList_Sort(sorted.get()) < 0) return Fail(function, kLineListSorted, sorted);
  return sorted.release();
}

PyObject* ProcessList(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLineListTruth);
  if (!truth) {
    PyObject* empty = PyList_New(0);
    if (empty == nullptr) return Fail(function, kLineListEmpty);
    return empty;
  }
  return SortedUnique(data, function);
}

VANTREL_FUNCTION(kProcessListRecord, seqops, process_list, kProcessListCode, ProcessList,
                 "Process a list of numbers by sorting and removing duplicates");

// ---------------------------------------------------------------------------
// find_max_min: (None, None) if not data else (max(data), min(data))

constexpr int kLinePairTruth = 9;
constexpr int kLinePair = 11;

// The true argument, out of line so that a false one stays a short call.
[[gnu::noinline]] PyObject* MaxAndMin(PyObject* data, const FunctionRecord& function) noexcept {
  // The generic way nests two guards: the call of max or min and each
  // comparison.
  if (Items items; fast.max_min && ExactItems(data, items) && compat::RecursionBudgetCovers(2)) {
    PyObject* largest;
    PyObject* smallest;
    if (Extremes(items, largest, smallest)) {
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) return Fail(function, kLinePair);
      PyTuple_SET_ITEM(pair, 0, Py_NewRef(largest));
      PyTuple_SET_ITEM(pair, 1, Py_NewRef(smallest));
      return pair;
    }
  }
  Ref largest = Ref::Steal(CallCaptured<kMax>(data));
  if (!largest) return Fail(function, kLinePair);
  Ref smallest = Ref::Steal(CallCaptured<kMin>(data));
  if (!smallest) return Fail(function, kLinePair, largest);
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return Fail(function, kLinePair, largest, smallest);
  PyTuple_SET_ITEM(pair, 0, largest.release());
  PyTuple_SET_ITEM(pair, 1, smallest.release());
  return pair;
}

PyObject* FindMaxMin(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLinePairTruth);
  if (!truth) return Py_NewRef(state.constants[kNonePair]);
  return MaxAndMin(data, function);
}

VANTREL_FUNCTION(kFindMaxMinRecord, seqops, find_max_min, kFindMaxMinCode, FindMaxMin,
                 "Find maximum and minimum values in a list");

// ---------------------------------------------------------------------------
// calculate_average: 0 if not data else sum(data) / len(data)

constexpr int kLineAverageTruth = 15;
constexpr int kLineAverage = 17;

// The true argument, out of line so that a false one stays a short call.
[[gnu::noinline]] PyObject* Average(PyObject* data, const FunctionRecord& function) noexcept {
  // The generic way spends one guard, on the call of sum.
  if (Items items; fast.sum && ExactItems(data, items) && compat::RecursionBudgetCovers(1)) {
    if (double mean; Mean(items, mean)) {
      PyObject* result = PyFloat_FromDouble(mean);
      if (result == nullptr) return Fail(function, kLineAverage);
      return result;
    }
  }
  Ref total = Ref::Steal(CallCaptured<kSum>(data));
  if (!total) return Fail(function, kLineAverage);
  Py_ssize_t size = PyObject_Size(data);
  if (size < 0) return Fail(function, kLineAverage, total);
  Ref length = Ref::Steal(PyLong_FromSsize_t(size));
  if (!length) return Fail(function, kLineAverage, total);
  PyObject* mean = PyNumber_TrueDivide(total.get(), length.get());
  if (mean == nullptr) return Fail(function, kLineAverage, total, length);
  return mean;
}

PyObject* CalculateAverage(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLineAverageTruth);
  if (!truth) return Py_NewRef(state.integer_constant);
  return Average(data, function);
}

VANTREL_FUNCTION(kCalculateAverageRecord, seqops, calculate_average, kCalculateAverageCode,
                 CalculateAverage, "Calculate the average of a list of numbers");

}  // namespace
}  // namespace vantrel::seqops

VANTREL_MODULE(seqops, .integer_constant = 0, .captured = Fits<kMaxCaptured>(kCaptured),
               .make_constants = MakeConstants, .find_fast_paths = FindFastPaths)
