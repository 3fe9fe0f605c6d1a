// vantrel.seqops: the sequence module's tables and the bodies of its three
// functions.
#include <algorithm>
#include <bit>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include "frame/frame.h"
#include "processor.h"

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
  Py_XSETREF(state.constants[kNonePair], pair);
  return 0;
}

enum CodeRecord : uint8_t { kProcessListCode, kFindMaxMinCode, kCalculateAverageCode };

// Where each code unit of a record stands in the module's source, one row a
// line: the def, then each step. A body's failure lines are checked against
// its record's rows.
constexpr Position kProcessListUnits[] = {
    {1, 1, 0, 1},
    {3, 3, 4, 7}, {3, 3, 7, 11}, {3, 3, 11, 12},
    {4, 4, 8, 15}, {4, 4, 15, 16},
    {5, 5, 4, 17}, {5, 5, 17, 18}, {5, 5, 18, 21}, {5, 5, 21, 22}, {5, 5, 22, 23},
};
constexpr Position kFindMaxMinUnits[] = {
    {7, 7, 0, 1},
    {9, 9, 4, 7}, {9, 9, 7, 11}, {9, 9, 11, 12},
    {10, 10, 8, 15}, {10, 10, 15, 21}, {10, 10, 21, 22},
    {11, 11, 4, 11}, {11, 11, 11, 14}, {11, 11, 14, 15}, {11, 11, 15, 22}, {11, 11, 22, 25},
    {11, 11, 25, 26}, {11, 11, 26, 27},
};
constexpr Position kCalculateAverageUnits[] = {
    {13, 13, 0, 1},
    {15, 15, 4, 7}, {15, 15, 7, 11}, {15, 15, 11, 12},
    {16, 16, 8, 15}, {16, 16, 15, 16},
    {17, 17, 4, 11}, {17, 17, 11, 14}, {17, 17, 14, 15}, {17, 17, 15, 21}, {17, 17, 21, 23},
    {17, 17, 23, 26}, {17, 17, 26, 27}, {17, 17, 27, 28},
};

constexpr CodeDescriptor kCodeRecords[] = {
    Code<kProcessListUnits>(kProcessList, 1, {kData}, kFunctionFlags),
    Code<kFindMaxMinUnits>(kFindMaxMin, 1, {kData}, kFunctionFlags),
    Code<kCalculateAverageUnits>(kCalculateAverage, 1, {kData}, kFunctionFlags),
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

// The captured max, min and sum are the builtins' own, and the processor
// has POPCNT for the narrow way's counts: checked at module execution.
struct FastPaths {
  bool max_min;
  bool sum;
  bool count_ones;
};

FastPaths fast;

// The seed of process_list's hash, drawn once at module execution from the
// interpreter's randomised string hash: a caller who cannot read this
// process's hashes cannot aim at it.
uint64_t hash_seed;

void FindFastPaths() noexcept {
  fast.max_min = IsBuiltinFunction(Captured<kMax>(), "max") &&
                 IsBuiltinFunction(Captured<kMin>(), "min");
  fast.sum = IsBuiltinFunction(Captured<kSum>(), "sum");
  fast.count_ones = processor::HasPopcount();
  hash_seed = static_cast<uint64_t>(PyObject_Hash(state.strings[kProcessList]));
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

// An exact int of at most one digit: |value| < 2**30.
bool CompactValue(PyObject* item, long& value) noexcept {
  if (!PyLong_CheckExact(item)) return false;
  auto number = reinterpret_cast<PyLongObject*>(item);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  value = compat::CompactLongValue(number);
  return true;
}

// An exact int within a machine word.
bool WordValue(PyObject* item, long& value) noexcept {
  if (!PyLong_CheckExact(item)) return false;
  auto number = reinterpret_cast<PyLongObject*>(item);
  if (PyUnstable_Long_IsCompact(number)) [[likely]] {
    value = compat::CompactLongValue(number);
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
  if (PyFloat_CheckExact(item)) [[likely]] {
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
// and so does a NaN that comes first. Past a block of items the scan
// carries values alone, a block at a time, and notes the first block that
// raised (lowered) the extreme; the item is then found in that block: its
// first equal item is the list's first, since no earlier block reached the
// value. That spares the scan the moves of the items, which a list of a
// block or less still makes, sparing the second look.
constexpr Py_ssize_t kExtremesBlock = 64;

template <typename Value, bool (*kRead)(PyObject*, Value&)>
PyObject* FirstEqual(Items items, Py_ssize_t from, Value extreme) noexcept {
  for (Py_ssize_t i = from; i < items.count; ++i) {
    Value value;
    if (kRead(items.begin[i], value) && value == extreme) return items.begin[i];
  }
  return items.begin[from];  // not reached: the extreme is a value of that block
}

template <typename Value, bool (*kRead)(PyObject*, Value&)>
bool FindExtremes(Items items, PyObject*& largest, PyObject*& smallest) noexcept {
  Value high;
  if (!kRead(items.begin[0], high)) return false;
  Value low = high;
  largest = smallest = items.begin[0];
  if (items.count <= kExtremesBlock) {  // a block at most: its items carried along
    for (Py_ssize_t i = 1; i < items.count; ++i) {
      PyObject* item = items.begin[i];
      Value value;
      if (!kRead(item, value)) return false;
      if (value > high) high = value, largest = item;
      if (value < low) low = value, smallest = item;
    }
    return true;
  }
  Py_ssize_t high_block = 0, low_block = 0;
  for (Py_ssize_t start = 0; start < items.count; start += kExtremesBlock) {
    const Py_ssize_t end = std::min(items.count, start + kExtremesBlock);
    Value block_high = high, block_low = low;
#pragma GCC unroll 4
    for (Py_ssize_t i = start; i < end; ++i) {
      Value value;
      if (!kRead(items.begin[i], value)) return false;
      block_high = value > block_high ? value : block_high;
      block_low = value < block_low ? value : block_low;
    }
    if (block_high > high) high = block_high, high_block = start;
    if (block_low < low) low = block_low, low_block = start;
  }
  if (high != high) return true;  // a NaN first, which no item compares above or below
  largest = FirstEqual<Value, kRead>(items, high_block, high);
  smallest = FirstEqual<Value, kRead>(items, low_block, low);
  return true;
}

bool Extremes(Items items, PyObject*& largest, PyObject*& smallest) noexcept {
  return FindExtremes<long, WordValue>(items, largest, smallest) ||
         FindExtremes<double, DoubleValue>(items, largest, smallest);
}

// sum(data) / len(data) as the builtins compute it: ints added exactly in a
// machine word; from the first float on, floats added with Neumaier's
// compensation and ints plainly (from 3.14 with the compensation too), the
// compensation added last unless it is zero or not finite; then true
// division by the length. False where the interpreter would leave a machine
// word, or divide integers a double cannot hold exactly.
bool Mean(Items items, double& mean) noexcept {
  if (items.count > kExactInDouble) return false;  // unreachable: more than 2**53 items
  const auto length = static_cast<double>(items.count);
  long whole = 0;
  Py_ssize_t i = 0;
  // sum leaves the word at the first partial total outside it, even when a
  // later item would bring the total back, and from there adds floats
  // without the compensation: each int's add is checked, but for runs of
  // one-digit ints that start while the total is within 2**62 (its top two
  // bits alike). Up to 2**32 of them (each under 2**30) keep every partial
  // total of the run inside the word, so they are added unchecked.
  static_assert(sizeof(long) == 8);
  while (i < items.count) {
    long value;
    if (const long top = whole >> 62; top == 0 || top == -1) {
      const Py_ssize_t stop = std::min(items.count, i + (Py_ssize_t{1} << 32));
      long run = 0;
#pragma GCC unroll 4
      for (; i < stop && CompactValue(items.begin[i], value); ++i) run += value;
      whole += run;
      if (i == stop) continue;
    }
    if (!WordValue(items.begin[i], value)) break;
    if (__builtin_add_overflow(whole, value, &whole)) return false;
    ++i;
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
    double x;
    if (PyFloat_CheckExact(item)) {
      x = PyFloat_AS_DOUBLE(item);
    } else {
      long value;
      if (!WordValue(item, value)) return false;
      x = static_cast<double>(value);
      if (!compat::kSumCompensatesInts) {
        total += x;
        continue;
      }
    }
    double t = total + x;
    compensation += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
    total = t;
  }
  if (compensation != 0.0 && std::isfinite(compensation)) total += compensation;
  mean = total / length;
  return true;
}

// kNotTaken: an item the fast way cannot vouch for; kGaveUp: it could, but
// the walk's bound was reached; kOutgrown: the distinct keys outgrew the
// caches, so sorting the whole list is the quicker way.
enum class Fast { kDone, kFailed, kNotTaken, kGaveUp, kOutgrown };

template <typename Value>
struct Keyed {
  Value key;
  PyObject* item;
};

// Multiplicative hashing of the key and the seed, read from the top bits: a
// double's low mantissa bits are all zero for whole and half numbers, so its
// halves are folded together first.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15u;
uint64_t HashOf(long key) noexcept { return (static_cast<uint64_t>(key) ^ hash_seed) * kGolden; }
// -0.0 as 0.0, which it equals; every other value, a NaN too, as it was.
// A comparison, not an addition of 0.0, whose sum is -0.0 where a caller
// set the rounding mode downwards.
double WithoutNegativeZero(double key) noexcept { return key == 0.0 ? 0.0 : key; }
uint64_t HashOf(double key) noexcept {
  key = WithoutNegativeZero(key);
  uint64_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return (bits ^ (bits >> 32) ^ hash_seed) * kGolden;
}

// The distinct keys of the items, each with the first item that had it, and
// an open-addressing table of their indices, in one block; both grow with
// the distinct keys, never with the list.
// Worst case: past 6 extra probes an item it gives up to the generic way: O(n), O(distinct) bytes.
template <typename Value, bool (*kRead)(PyObject*, Value&)>
class DistinctKeys {
 public:
  DistinctKeys() noexcept { std::fill_n(local_slots_, kLocalSlots, kEmpty); }
  ~DistinctKeys() {
    if (keys_ != local_keys_) PyMem_Free(keys_);  // the table's slots with them
  }
  DistinctKeys(const DistinctKeys&) = delete;
  DistinctKeys& operator=(const DistinctKeys&) = delete;

  // kNotTaken at an item that is not a Value or is NaN; kGaveUp when the
  // probe budget is spent or memory runs out (no error set). The walk keeps
  // the table in locals, which its stores cannot alias.
  Fast Collect(Items items) noexcept {
    spare_probes_ = kSpareProbes + kProbesPerItem * items.count;
    Keyed<Value>* keys = keys_;
    uint32_t* slots = slots_;
    size_t mask = slot_mask_;
    int shift = shift_;
    uint32_t count = 0, full_at = full_at_;
    Py_ssize_t spare = spare_probes_;
    for (Py_ssize_t i = 0; i < items.count; ++i) {
      Value key;
      if (!kRead(items.begin[i], key) || key != key) return Fast::kNotTaken;
      size_t at = HashOf(key) >> shift;
      uint32_t index;
      while ((index = slots[at]) != kEmpty && keys[index].key != key) {
        if (--spare < 0) return Fast::kGaveUp;
        at = (at + 1) & mask;
      }
      if (index != kEmpty) continue;  // an equal item came first
      if (count == full_at) [[unlikely]] {
        if (Outgrown(count, i, items.count)) return Fast::kOutgrown;
        count_ = count;
        spare_probes_ = spare;
        if (!Grow()) return Fast::kGaveUp;
        keys = keys_, slots = slots_, mask = slot_mask_, shift = shift_;
        full_at = full_at_, spare = spare_probes_;
        for (at = HashOf(key) >> shift; slots[at] != kEmpty; at = (at + 1) & mask) {}
      }
      slots[at] = count;
      keys[count++] = {key, items.begin[i]};
    }
    count_ = count;
    return Fast::kDone;
  }

  Keyed<Value>* begin() const noexcept { return keys_; }
  // The table's slots, which the walk no longer needs once done: at least
  // two a key, by the load limit of a half (Grow), which OrderOfKeys needs.
  uint32_t* spare() const noexcept { return slots_; }
  uint32_t size() const noexcept { return count_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kLocalKeys = 16, kLocalSlots = 2 * kLocalKeys;
  static constexpr uint32_t kMaxKeys = uint32_t{1} << 30;
  // Below this many keys the room grows eightfold, saving copies while
  // copying is most of the cost; from there, twofold.
  static constexpr uint32_t kQuickGrowth = uint32_t{1} << 16;
  // Linear probing at a load of at most a half takes 1.5 extra probes per
  // key on average; four times that, plus room for a small input's luck.
  static constexpr Py_ssize_t kProbesPerItem = 6, kSpareProbes = 256;

  // Past this many distinct keys the table no longer fits the caches, and a
  // list where at least a quarter of the items seen so far were new is
  // sorted instead; mostly repeated keys stay in the table, whose memory
  // follows the distinct keys.
  static constexpr uint32_t kCachedKeys = uint32_t{1} << 13;
  static bool Outgrown(uint32_t count, Py_ssize_t seen, Py_ssize_t length) noexcept {
    return count >= kCachedKeys && 4 * Py_ssize_t{count} > seen && length < Py_ssize_t{UINT32_MAX};
  }

  // At the keys' room or the table's load limit of a half (which spare()
  // promises): the keys' room grows (see kQuickGrowth), or the table is
  // rebuilt eight times as large, so that the rebuilds cost a seventh of a
  // key's insertion per key. Keys and table move to one new block, as the
  // sort's scratch is one: as two blocks, freed on every call, their few
  // hundred KiB made the C library give the top of its heap back to the
  // system between calls and fault it in again on the next (16 page faults
  // a call from 1,025 distinct keys: slower than sorted(set(d))).
  bool Grow() noexcept {
    if (count_ == kMaxKeys) return false;
    uint32_t capacity = capacity_;
    if (count_ == capacity_) capacity = capacity_ < kQuickGrowth ? 8 * capacity_ : 2 * capacity_;
    const bool rebuild = 2 * size_t{count_} >= slot_mask_ + 1;
    const size_t slots = rebuild ? 8 * (slot_mask_ + 1) : slot_mask_ + 1;
    void* block = PyMem_Malloc(capacity * sizeof *keys_ + slots * sizeof *slots_);
    if (block == nullptr) return false;
    auto keys = static_cast<Keyed<Value>*>(block);
    auto table = reinterpret_cast<uint32_t*>(keys + capacity);
    std::memcpy(keys, keys_, count_ * sizeof *keys_);
    if (!rebuild) std::memcpy(table, slots_, slots * sizeof *slots_);
    if (keys_ != local_keys_) PyMem_Free(keys_);
    keys_ = keys, slots_ = table, capacity_ = capacity;
    if (rebuild) {
      slot_mask_ = slots - 1;
      shift_ -= 3;
      std::fill_n(table, slots, kEmpty);
      for (uint32_t i = 0; i < count_; ++i) {  // distinct keys: no compare
        size_t at = HashOf(keys[i].key) >> shift_;
        for (; table[at] != kEmpty; at = (at + 1) & slot_mask_) {
          if (--spare_probes_ < 0) return false;
        }
        table[at] = i;
      }
    }
    full_at_ = std::min<size_t>(capacity_, (slot_mask_ + 1) / 2);
    return true;
  }

  Py_ssize_t spare_probes_ = 0;
  uint32_t count_ = 0, capacity_ = kLocalKeys, full_at_ = kLocalKeys;
  size_t slot_mask_ = kLocalSlots - 1;
  int shift_ = 64 - std::countr_zero(kLocalSlots);
  Keyed<Value>* keys_ = local_keys_;
  uint32_t* slots_ = local_slots_;
  Keyed<Value> local_keys_[kLocalKeys];
  uint32_t local_slots_[kLocalSlots];
};

// A key as an unsigned word in the same order: a long with its sign bit
// flipped; a double's bits with every bit flipped when negative and the sign
// bit set when not, -0.0 folded into 0.0 first, as they are equal.
constexpr uint64_t kSignBit = uint64_t{1} << 63;
uint64_t OrderedBits(long key) noexcept { return static_cast<uint64_t>(key) ^ kSignBit; }
uint64_t OrderedBits(double key) noexcept {
  key = WithoutNegativeZero(key);
  uint64_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return bits & kSignBit ? ~bits : bits | kSignBit;
}

// Scratch of many megabytes that a sort scatters into: where the system
// grants 2 MiB pages on request, they spare most of its page faults and
// address-translation misses. Advice only; a refusal changes nothing.
void AdviseLargePages(void* start, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(kLargePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// sorted(set(data))'s result: a list of `count` slots, in the capacity
// that sorted() gives such a set, for the caller to fill. Where its slots
// are memory new to the process (the C library maps a large block anew at
// times), their scattered first writes would fault in a page each: large
// pages are asked for.
PyObject** NewSortedList(Py_ssize_t count, PyObject*& result) noexcept {
  result = PyList_New(compat::SortedListCapacity(count));
  if (result == nullptr) return nullptr;
  Py_SET_SIZE(reinterpret_cast<PyVarObject*>(result), count);
  PyObject** slots = reinterpret_cast<PyListObject*>(result)->ob_item;
  AdviseLargePages(slots, count * sizeof *slots);
  return slots;
}

// Packed: a sort's passes move twelve bytes a key, not sixteen.
struct [[gnu::packed]] Ranked {
  uint64_t key;
  uint32_t position;
};
static_assert(sizeof(Ranked) == 12);

// A key and its position, or where the key's differing bits and the
// position fit one word together, that word alone (eight bytes to move, not
// twelve; the position is its lowest bits, so it orders equal keys too).
uint64_t KeyOf(const Ranked& ranked) noexcept { return ranked.key; }
uint64_t KeyOf(uint64_t word) noexcept { return word; }
struct OwnKey {
  uint64_t operator()(const auto& record) const noexcept { return KeyOf(record); }
};

constexpr int kDigitBits = 11, kDigits = 1 << kDigitBits;
constexpr int kMaxPasses = (64 + kDigitBits - 1) / kDigitBits;
// Room for every pass's counts, whatever the width of the digits: passes
// times digits is largest at the widest.
using DigitCounts = uint32_t[kMaxPasses * kDigits];

// How a sort by digits takes the bits in `varying` (every key has the same
// value in the others): digits of at most 11 bits, whose counts fit the
// first-level cache, and narrower for a short range, whose counts would
// outweigh it.
struct DigitPlan {
  DigitPlan(uint64_t varying, size_t length) noexcept {
    if (varying == 0) return;
    low = std::countr_zero(varying);
    const int span = 64 - std::countl_zero(varying) - low;
    const int widest = std::clamp(static_cast<int>(std::bit_width(length)) - 1, 4, kDigitBits);
    passes = (span + widest - 1) / widest;
    width = (span + passes - 1) / passes;
    digits = size_t{1} << width;
  }
  int low = 0, width = 0, passes = 0;
  size_t digits = 0;
};

// Calls `body` with the plan's pass count: the common counts as constants,
// so that a loop over the passes unrolls; others (up to 16, for narrow
// digits over a wide span) as they are.
template <typename Body>
void WithPasses(const DigitPlan& plan, Body body) noexcept {
  switch (plan.passes) {
    case 1: body(std::integral_constant<int, 1>{}); break;
    case 2: body(std::integral_constant<int, 2>{}); break;
    case 3: body(std::integral_constant<int, 3>{}); break;
    default: body(plan.passes); break;
  }
}

// Every pass's counts from one read of the keys.
template <typename Record, typename SortKey, typename Passes>
void CountDigits(const Record* data, size_t length, const DigitPlan& plan, uint32_t* counts,
                 SortKey sort_key, Passes passes) noexcept {
  const uint64_t mask = plan.digits - 1;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t key = sort_key(data[i]) >> plan.low;
    for (int p = 0; p < passes; ++p) ++counts[p * plan.digits + ((key >> (p * plan.width)) & mask)];
  }
}

// Whether more than `most` keys share a digit of the last pass.
bool Bunched(const DigitPlan& plan, const uint32_t* counts, size_t most) noexcept {
  const uint32_t* last = counts + (plan.passes - 1) * plan.digits;
  return *std::max_element(last, last + plan.digits) > most;
}

// A pass's counts made the places where each digit's records start.
void StartsOfDigits(uint32_t* counts, size_t digits) noexcept {
  uint32_t start = 0;
  for (size_t d = 0; d < digits; ++d) start += std::exchange(counts[d], start);
}

// A stable LSD radix sort over only the bits in `varying` (DigitPlan), all
// digits' counts from one pass. Returns the buffer that holds the result:
// data or room; or null, before any record moved, where more than `most`
// records share the last pass's digit. The key sorted by is the record's
// own, or what `sort_key` makes of it.
template <typename Record, typename SortKey = OwnKey>
Record* SortByDigits(Record* data, Record* room, size_t length, uint64_t varying,
                     DigitCounts& counts, SortKey sort_key = {}, size_t most = SIZE_MAX) noexcept {
  if (varying == 0) return data;
  const DigitPlan plan(varying, length);
  std::fill_n(counts, plan.passes * plan.digits, 0);
  WithPasses(plan, [&](auto passes) { CountDigits(data, length, plan, counts, sort_key, passes); });
  if (most < length && Bunched(plan, counts, most)) return nullptr;
  const uint64_t mask = plan.digits - 1;
  for (int p = 0; p < plan.passes; ++p) {
    uint32_t* next = counts + p * plan.digits;
    StartsOfDigits(next, plan.digits);
    const int shift = plan.low + p * plan.width;
    for (size_t i = 0; i < length; ++i) room[next[(sort_key(data[i]) >> shift) & mask]++] = data[i];
    std::swap(data, room);
  }
  return data;
}

// Few keys: insertion, which keeps equal keys in order.
constexpr size_t kInsertedRecords = 32;

template <typename Record, typename KeyFn>
void SortFew(Record* data, size_t length, KeyFn key) noexcept {
  for (size_t i = 1; i < length; ++i) {
    const Record moved = data[i];
    const uint64_t moved_key = key(moved);
    size_t j = i;
    for (; j > 0 && key(data[j - 1]) > moved_key; --j) data[j] = data[j - 1];
    data[j] = moved;
  }
}

uint64_t VaryingBits(auto* data, size_t length) noexcept {
  uint64_t all_ones = ~uint64_t{0}, any_ones = 0;
  for (size_t i = 0; i < length; ++i) all_ones &= KeyOf(data[i]), any_ones |= KeyOf(data[i]);
  return all_ones ^ any_ones;
}

// The top bits of the keys that a sort by digits takes first: those the
// length needs to tell keys apart, and eight more.
constexpr int TopBitsSortedFirst(size_t length) noexcept {
  return static_cast<int>(std::bit_width(length)) + 8;
}

// Records sorted by a coarse key that never decreases as their key grows
// are out of order only among those of one coarse key: each such run is
// finished where its first inversion is met (record `i` below the one
// before), the short by insertion, the longer by digits of the bits that
// vary in it, with room for as many records. Returns the run's bounds; the
// record after it has a later coarse key, so it is above the run's largest.
template <typename Record, typename CoarseKey>
std::pair<size_t, size_t> FinishRunAt(Record* sorted, size_t length, size_t i, CoarseKey coarse,
                                      Record* room, DigitCounts& counts) noexcept {
  const uint64_t run = coarse(sorted[i]);
  size_t begin = i - 1, end = i + 1;
  while (begin > 0 && coarse(sorted[begin - 1]) == run) --begin;
  while (end < length && coarse(sorted[end]) == run) ++end;
  Record* const first = sorted + begin;
  const size_t size = end - begin;
  if (size <= kInsertedRecords) {
    SortFew(first, size, OwnKey{});
  } else if (SortByDigits(first, room, size, VaryingBits(first, size), counts) != first) {
    std::copy_n(room, size, first);
  }
  return {begin, end};
}

// Every run that holds an inversion finished (FinishRunAt); a sorted run
// costs one comparison a record.
template <typename Record, typename CoarseKey>
void FinishRuns(Record* sorted, Record* spare, size_t length, CoarseKey coarse,
                DigitCounts& counts) noexcept {
  for (size_t i = 1; i < length; ++i) {
    if (KeyOf(sorted[i]) >= KeyOf(sorted[i - 1])) [[likely]] continue;
    i = FinishRunAt(sorted, length, i, coarse, spare, counts).second - 1;
  }
}

// Sorting on the top few bits more than the length needs to tell keys
// apart leaves short runs of keys equal in those bits, mostly of one key,
// for half the passes through memory: the runs are then finished in the
// cache.
template <typename Record>
Record* SortKeys(Record* data, Record* room, size_t length, uint64_t varying,
                 DigitCounts& counts) noexcept {
  const int top = 64 - std::countl_zero(varying);
  const int enough = TopBitsSortedFirst(length);
  if (varying == 0 || top - std::countr_zero(varying) <= enough + kDigitBits) {
    return SortByDigits(data, room, length, varying, counts);
  }
  const uint64_t prefix = ~((uint64_t{1} << (top - enough)) - 1);
  Record* sorted = SortByDigits(data, room, length, varying & prefix, counts);
  FinishRuns(sorted, sorted == data ? room : data, length,
             [=](const Record& record) { return KeyOf(record) & prefix; }, counts);
  return sorted;
}

// The order of a table's distinct keys where there are so many that a
// comparison sort's mispredicted branches cost more than passes by digits
// (5,000 distinct floats: 2.5 times as fast): their indices sorted by the
// digits of the keys' top bits (TopBitsSortedFirst), each key's ordered bits
// read from the table, where they replace the key. The few keys left equal
// in those bits are finished by comparison, O(n log n) at worst. The two
// buffers of indices are the table's slots, so that the sort asks the C
// library for no memory.
template <typename Value>
const uint32_t* OrderOfKeys(Keyed<Value>* keys, uint32_t count, uint32_t* spare) noexcept {
  static_assert(sizeof(Value) == sizeof(uint64_t));
  uint32_t* order = spare;
  uint32_t* room = spare + count;
  uint64_t all_ones = ~uint64_t{0}, any_ones = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bits = OrderedBits(keys[i].key);
    std::memcpy(&keys[i].key, &bits, sizeof bits);
    order[i] = i;
    all_ones &= bits, any_ones |= bits;
  }
  const auto bits_of = [keys](uint32_t i) {
    uint64_t bits;
    std::memcpy(&bits, &keys[i].key, sizeof bits);
    return bits;
  };
  const uint64_t varying = all_ones ^ any_ones;  // not 0: keys out of order, all distinct
  const int bottom = std::countr_zero(varying), top = 64 - std::countl_zero(varying);
  const int low = std::max(top - TopBitsSortedFirst(count), bottom);
  // Digits of at most eight bits, whose counts the stack holds (2 KiB).
  constexpr int kWidest = 8;
  const int passes = (top - low + kWidest - 1) / kWidest;
  const int width = (top - low + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  // Each pass counts and places in two interleaved streams, the front
  // forward from each digit's start and the back backward from its end, so
  // that keys of one digit in a row (a nearly sorted input) make two chains
  // of increments through memory, not one (random floats: 15 % less time).
  // The counts are taken in the keys' own order, which they do not depend
  // on, so that their reads run through the table.
  for (int p = 0; p < passes; ++p) {
    const int shift = low + p * width;
    const auto digit = [&](uint32_t i) { return (bits_of(i) >> shift) & mask; };
    uint32_t next[size_t{1} << kWidest] = {}, end[size_t{1} << kWidest] = {};
    for (uint32_t i = 0; i + 1 < count; i += 2) ++next[digit(i)], ++end[digit(i + 1)];
    if (count & 1) ++next[digit(count - 1)];
    uint32_t start = 0;
    for (uint64_t d = 0; d <= mask; ++d) {
      const uint32_t size = next[d] + end[d];
      next[d] = start, start += size, end[d] = start;
    }
    const uint32_t half = count / 2;
    for (uint32_t i = 0; i < half; ++i) {
      const uint32_t front = order[i], back = order[count - 1 - i];
      room[next[digit(front)]++] = front;
      room[--end[digit(back)]] = back;
    }
    if (count & 1) room[next[digit(order[half])]++] = order[half];  // the middle, after the front
    std::swap(order, room);
  }
  if (low == bottom) return order;
  for (uint32_t begin = 0, end; begin < count; begin = end) {
    const uint64_t run = bits_of(order[begin]) >> low;
    for (end = begin + 1; end < count && bits_of(order[end]) >> low == run; ++end) {}
    if (end - begin <= kInsertedRecords) {
      SortFew(order + begin, end - begin, bits_of);  // mostly runs of one or two
    } else {
      std::sort(order + begin, order + end,
                [&](uint32_t a, uint32_t b) { return bits_of(a) < bits_of(b); });
    }
  }
  return order;
}

// The room for the sort: two buffers of twelve bytes an item and the
// counts, which a small thread's stack may not hold, freed on every exit.
// One block, not three: the C library keeps a block of that size for the
// next call once one was freed, where three smaller ones would each be
// mapped and faulted in anew.
class RadixScratch {
 public:
  explicit RadixScratch(size_t length) noexcept
      : half_((length * sizeof(Ranked) + kAlign - 1) / kAlign * kAlign),
        block_(static_cast<char*>(PyMem_Malloc(2 * half_ + sizeof(DigitCounts)))) {}
  ~RadixScratch() { PyMem_Free(block_); }
  RadixScratch(const RadixScratch&) = delete;
  RadixScratch& operator=(const RadixScratch&) = delete;

  bool ok() noexcept {
    if (block_ == nullptr) return false;
    AdviseLargePages(block_, 2 * half_);
    return true;
  }
  template <typename Record>
  Record* first() const noexcept { return reinterpret_cast<Record*>(block_); }
  template <typename Record>
  Record* second() const noexcept { return reinterpret_cast<Record*>(block_ + half_); }
  // The buffer that `sorted` does not lie in.
  template <typename Record = uint32_t>
  Record* other(const void* sorted) const noexcept {
    return reinterpret_cast<Record*>(sorted == block_ ? block_ + half_ : block_);
  }
  DigitCounts& counts() const noexcept { return *reinterpret_cast<DigitCounts*>(block_ + 2 * half_); }

 private:
  static constexpr size_t kAlign = 64;  // each buffer starts a cache line
  size_t half_;
  char* block_;
};

// What FirstOfRuns is given where its records are sorted already.
struct AlreadySorted {};

// The list of the first item of each run of equal keys in `sorted`, in that
// order. Its places are noted by position first, and the items then taken
// in input order, where their objects mostly lie in memory order; both
// scatters ask for their places a few keys ahead, so that the misses
// overlap. Records sorted only by a coarse key are finished here, where
// they are read anyway: at an inversion `finish` sorts the run that holds
// it and gives its bounds, and the places noted in the run are taken back
// (the last noted) and noted again.
template <typename Record, typename KeyFn, typename PositionFn, typename Finish = AlreadySorted>
Fast FirstOfRuns(Items items, Record* sorted, uint32_t* rank, KeyFn key, PositionFn position,
                 PyObject*& result, Finish finish = {}) noexcept {
  const size_t length = items.count;
  constexpr uint32_t kDropped = UINT32_MAX;
  constexpr size_t kAhead = 16;
  std::fill_n(rank, length, kDropped);
  uint32_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i + kAhead < length) __builtin_prefetch(&rank[position(sorted[i + kAhead])], 1);
    if constexpr (!std::is_same_v<Finish, AlreadySorted>) {
      if (i > 0 && key(sorted[i]) < key(sorted[i - 1])) [[unlikely]] {
        const auto [begin, end] = finish(i);
        for (size_t j = begin; j < end; ++j) {
          uint32_t& noted = rank[position(sorted[j])];
          if (noted != kDropped) noted = kDropped, --count;
        }
        i = begin;
      }
    }
    if (i == 0 || key(sorted[i]) != key(sorted[i - 1])) rank[position(sorted[i])] = count++;
  }
  PyObject** slots = NewSortedList(count, result);
  if (slots == nullptr) return Fast::kFailed;
  for (size_t i = 0; i < length; ++i) {
    if (i + kAhead < length && rank[i + kAhead] != kDropped) {
      __builtin_prefetch(&slots[rank[i + kAhead]], 1);
    }
    if (rank[i] != kDropped) slots[rank[i]] = Py_NewRef(items.begin[i]);
  }
  return Fast::kDone;
}

// The ones of a word, without the instruction the x86-64 baseline lacks:
// the twin of processor::CountOnesByInstruction.
constexpr int CountOnes(uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}
static_assert(CountOnes(0) == 0 && CountOnes(~uint64_t{0}) == 64 && CountOnes(0x8001) == 2);

// Narrow range: at most this many possible keys an item, ints from a small
// range (counts, ids, codes) are placed without a sort.
constexpr uint64_t kKeysPerItemInRange = 4;

// The narrow way's scratch, freed on every exit. Every value of a narrow
// list lies within kKeysPerItemInRange × length of the first item's, so a
// window that wide on either side has a bit for each before the range is
// known, and one read of the items decides which are kept. Each kept item
// is referenced as it is read, while its object is in the cache, and noted
// with its value's offset; on a way out before PlaceInto, the destructor
// gives those references back.
// About 13.5 bytes an item, in one block, as the sort's scratch is, so that
// the C library keeps it for the next call.
class NarrowKeys {
 public:
  NarrowKeys(Items items, uint64_t reach) noexcept
      : window_words_((2 * reach >> 6) + 1),
        bytes_(window_words_ * (sizeof(uint64_t) + sizeof(uint32_t)) +
               items.count * (sizeof(PyObject*) + sizeof(uint32_t))),
        block_(PyMem_Malloc(bytes_)),
        met_(static_cast<uint64_t*>(block_)),
        kept_(reinterpret_cast<PyObject**>(met_ + window_words_)),
        offsets_(reinterpret_cast<uint32_t*>(kept_ + items.count)),
        below_(offsets_ + items.count) {
    if (block_ == nullptr) return;
    AdviseLargePages(block_, bytes_);  // before the window's clearing touches its pages
    std::fill_n(met_, window_words_, 0);
  }
  ~NarrowKeys() {
    for (uint32_t k = 0; k < count_; ++k) Py_DECREF(kept_[k]);
    PyMem_Free(block_);
  }
  NarrowKeys(const NarrowKeys&) = delete;
  NarrowKeys& operator=(const NarrowKeys&) = delete;

  bool ok() const noexcept { return block_ != nullptr; }
  // An item whose value lies at `at` in the window: kept when its value was
  // not met before (the first of equals).
  // (The word's bit read and written whole: the compiler makes a bit test
  // of it, where a mask would take a shift through a register of its own.)
  void Meet(PyObject* item, uint64_t at) noexcept {
    const uint64_t word = met_[at >> 6];
    if ((word >> (at & 63)) & 1) return;
    met_[at >> 6] = word | uint64_t{1} << (at & 63);
    kept_[count_] = Py_NewRef(item);
    offsets_[count_++] = static_cast<uint32_t>(at);
  }
  uint32_t size() const noexcept { return count_; }
  // The lowest and the highest offset met, found in the window once rather
  // than compared for every item; at least one item was met.
  uint64_t Lowest() const noexcept {
    size_t w = 0;
    while (met_[w] == 0) ++w;
    return w * 64 + std::countr_zero(met_[w]);
  }
  uint64_t Highest() const noexcept {
    size_t w = window_words_ - 1;
    while (met_[w] == 0) --w;
    return w * 64 + 63 - std::countl_zero(met_[w]);
  }
  // Each kept item stored in `slots` at the number of values met below its
  // own (all between `lowest` and `highest`), counted by kOnes; then the
  // references belong to the result.
  template <int (*kOnes)(uint64_t) noexcept>
  void PlaceInto(PyObject** slots, uint64_t lowest, uint64_t highest) noexcept {
    const size_t first_word = lowest >> 6, last_word = highest >> 6;
    uint32_t count = 0;
    for (size_t w = first_word; w <= last_word; ++w) {
      below_[w - first_word] = count, count += kOnes(met_[w]);
    }
    for (uint32_t k = 0; k < count_; ++k) {
      const uint32_t at = offsets_[k];
      const uint64_t lower = met_[at >> 6] & ((uint64_t{1} << (at & 63)) - 1);
      slots[below_[(at >> 6) - first_word] + kOnes(lower)] = kept_[k];
    }
    count_ = 0;
  }

 private:
  size_t window_words_, bytes_;
  uint32_t count_ = 0;
  void* block_;
  uint64_t* met_;  // one bit a value in the window
  PyObject** kept_;
  uint32_t* offsets_;
  uint32_t* below_;
};

// How many items across a list the narrow way looks at before it makes
// its window.
constexpr size_t kSampled = 16;

// The step between items that samples about `samples` of them across a
// list of `length`, the first among them.
constexpr size_t SampleStep(size_t length, size_t samples) noexcept { return length / samples + 1; }

// sorted(set(data)) for ints of a narrow range: one read of the items marks
// each value met in a window around the first (an item is kept when its
// value's bit was still clear, so the first of equals is), and a kept item's
// place in the result is the number of values met below its own. kOutgrown
// where the range is not narrow.
Fast DistinctOfNarrowRange(Items items, PyObject*& result) noexcept {
  const size_t length = items.count;
  long first;
  if (!WordValue(items.begin[0], first)) return Fast::kNotTaken;
  // Offsets within the window fit 32 bits.
  if (length > (size_t{1} << 28)) return Fast::kOutgrown;
  const uint64_t reach = kKeysPerItemInRange * length;
  // A window across an end of a word would take in values from the other
  // end, whose differences wrap to small ones: such a list takes the sort.
  if (first < LONG_MIN + static_cast<long>(reach) || first > LONG_MAX - static_cast<long>(reach)) {
    return Fast::kOutgrown;
  }
  const uint64_t base = static_cast<uint64_t>(first) - reach;
  // Tried before the table on shorter lists of ints (kNarrowFirst): a wide
  // range is mostly told by a few items, before the window is made and
  // cleared.
  for (size_t i = 0; i < length; i += SampleStep(length, kSampled)) {
    long value;
    if (WordValue(items.begin[i], value) && static_cast<uint64_t>(value) - base >= 2 * reach) {
      return Fast::kOutgrown;
    }
  }
  NarrowKeys keys(items, reach);
  if (!keys.ok()) return Fast::kGaveUp;
  for (size_t i = 0; i < length; ++i) {
    long value;
    if (!WordValue(items.begin[i], value)) return Fast::kNotTaken;
    const uint64_t at = static_cast<uint64_t>(value) - base;
    if (at >= 2 * reach) return Fast::kOutgrown;
    keys.Meet(items.begin[i], at);
  }
  const uint64_t lowest = keys.Lowest(), highest = keys.Highest();
  if (highest - lowest >= reach) return Fast::kOutgrown;
  PyObject** slots = NewSortedList(keys.size(), result);
  if (slots == nullptr) return Fast::kFailed;
  if (fast.count_ones) {
    keys.PlaceInto<processor::CountOnesByInstruction>(slots, lowest, highest);
  } else {
    keys.PlaceInto<CountOnes>(slots, lowest, highest);
  }
  return Fast::kDone;
}

// Long lists of narrow ints: each kept item is stored at its value's
// offset in a window of slots that then becomes the result's item array,
// packed down in order of the values once the read is done. The pair way
// notes each kept item and places it in a pass of its own, scattered over
// the result; here the scattered stores overlap the read's misses, and the
// result is not written twice. Before Pack a kept item's reference is in
// its value's slot, after it in the first slots; the destructor gives back
// whichever there are.
// The slots have room for the result's capacity. The bits, a bit a value,
// are a block of their own: behind the slots, in one block, the bench's
// 10^7 ints took 0.145 to 0.165 of sorted(set(d))'s time, against 0.136 as
// two.
class ValueWindow {
 public:
  ValueWindow(uint64_t start, size_t width) noexcept
      : start_(start),
        width_(width),
        words_((width + 63) / 64),
        room_(std::max<size_t>(width, compat::SortedListCapacity(width))),
        slots_(static_cast<PyObject**>(PyMem_Malloc(room_ * sizeof(PyObject*)))),
        met_(static_cast<uint64_t*>(PyMem_Malloc(words_ * sizeof(uint64_t)))) {
    if (!ok()) return;
    AdviseLargePages(slots_, room_ * sizeof(PyObject*));  // scattered first writes: a fault a page
    std::fill_n(met_, words_, 0);
  }
  ~ValueWindow() {
    if (slots_ != nullptr && packed_) {
      for (size_t k = 0; k < count_; ++k) Py_DECREF(slots_[k]);
    } else if (ok()) {
      for (size_t w = 0; w < words_; ++w) {
        for (uint64_t bits = met_[w]; bits != 0; bits &= bits - 1) {
          Py_DECREF(slots_[w * 64 + std::countr_zero(bits)]);
        }
      }
    }
    PyMem_Free(slots_);
    PyMem_Free(met_);
  }
  ValueWindow(const ValueWindow&) = delete;
  ValueWindow& operator=(const ValueWindow&) = delete;

  bool ok() const noexcept { return slots_ != nullptr && met_ != nullptr; }
  // False where the value lies outside the window. An item is kept when
  // its value was not met before (the first of equals).
  bool Meet(PyObject* item, long value) noexcept {
    const uint64_t at = static_cast<uint64_t>(value) - start_;
    if (at >= width_) return false;
    const uint64_t word = met_[at >> 6];
    if ((word >> (at & 63)) & 1) return true;
    met_[at >> 6] = word | uint64_t{1} << (at & 63);
    slots_[at] = Py_NewRef(item);
    return true;
  }
  // The kept items in the order of their values, in a list of the capacity
  // that sorted() gives as many; null with an error set where memory runs
  // out. Where the slots are at most a quarter more than that capacity (a
  // dense range) the list takes their block whole; otherwise the items move
  // to a list of their own and the block is freed. A block shrunk to the
  // capacity, freed smaller than the next call's window, made the C library
  // map that window anew and fault its pages in on every call of a program
  // that calls process_list alone (10^5 of the bench's ints: 101 faults,
  // 0.76 ms a call against 0.41).
  PyObject* TakeList() noexcept {
    Pack();
    const Py_ssize_t capacity = compat::SortedListCapacity(count_);
    if (room_ <= static_cast<size_t>(capacity) + static_cast<size_t>(capacity) / 4) {
      PyObject* list = compat::ListAroundItems(slots_, count_, capacity);
      if (list != nullptr) slots_ = nullptr;  // the list's now
      return list;
    }
    PyObject* list;
    PyObject** slots = NewSortedList(count_, list);
    if (slots == nullptr) return nullptr;
    std::copy_n(slots_, count_, slots);
    count_ = 0;  // the references are the list's
    return list;
  }

 private:
  // Each kept item moved down to the number of values met below its own:
  // never above where it stands, so one pass upwards does it.
  void Pack() noexcept {
    size_t count = 0;
    for (size_t w = 0; w < words_; ++w) {
      PyObject** word_slots = slots_ + w * 64;
      uint64_t bits = met_[w];
      if (bits == ~uint64_t{0}) {  // a dense range: a word's slots at once
        std::memmove(slots_ + count, word_slots, 64 * sizeof *slots_);
        count += 64;
        continue;
      }
      for (; bits != 0; bits &= bits - 1) slots_[count++] = word_slots[std::countr_zero(bits)];
    }
    count_ = count;
    packed_ = true;
  }

  uint64_t start_;
  size_t width_, words_, room_;
  PyObject** slots_;
  uint64_t* met_;
  size_t count_ = 0;
  bool packed_ = false;
};

// The window's width is guessed from this many items sampled across the
// list, with a margin on either side of a part of their range (the
// sample's extremes lie about a 257th of the range inside the list's) and
// a few values more. It may span at most this many slots an item, as much
// memory as the pair way takes; a wider one, or an item outside, leaves
// the list to the table.
constexpr size_t kWindowSamples = 256;
constexpr uint64_t kWindowMarginPart = 32, kWindowMarginValues = 64;
constexpr uint64_t kWindowSlotsPerItem = 2;

// sorted(set(data)) for a long list of ints of a narrow range, in a
// ValueWindow. kOutgrown where the sample or an item falls outside it.
// Worst case: O(n), one read (an item outside the window ends it); about 2.13 slots an item and a bit a slot.
Fast DistinctInValueWindow(Items items, PyObject*& result) noexcept {
  const size_t length = items.count;
  long lowest = LONG_MAX, highest = LONG_MIN;
  for (size_t i = 0; i < length; i += SampleStep(length, kWindowSamples)) {
    long value;
    if (!WordValue(items.begin[i], value)) return Fast::kNotTaken;
    lowest = std::min(lowest, value), highest = std::max(highest, value);
  }
  const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
  if (span > kWindowSlotsPerItem * length) return Fast::kOutgrown;
  const uint64_t margin = span / kWindowMarginPart + kWindowMarginValues;
  // Within a word on both sides, so that no value outside wraps into it.
  if (lowest < LONG_MIN + static_cast<long>(margin) || highest > LONG_MAX - static_cast<long>(margin)) {
    return Fast::kOutgrown;
  }
  ValueWindow window(static_cast<uint64_t>(lowest) - margin, span + 2 * margin + 1);
  if (!window.ok()) return Fast::kGaveUp;
  for (size_t i = 0; i < length; ++i) {
    long value;
    if (!WordValue(items.begin[i], value)) return Fast::kNotTaken;
    if (!window.Meet(items.begin[i], value)) return Fast::kOutgrown;
  }
  result = window.TakeList();
  return result != nullptr ? Fast::kDone : Fast::kFailed;
}

// Lists of ints with between these many items try the narrow way before
// the table: from the first bound one read and a bit a value take fewer
// instructions than hashing and sorting the distinct ones; up to the
// second the narrow way's scratch, sized by the list, stays under a
// megabyte. Longer lists try the value window first, whose slots become
// the result, where a sample says their range is narrow; then the table,
// whose memory follows the distinct items, and the narrow way only once it
// outgrew.
constexpr Py_ssize_t kNarrowFirst = 64, kNarrowFirstUpTo = Py_ssize_t{1} << 16;
constexpr bool NarrowBeforeTable(Py_ssize_t count) noexcept {
  return count >= kNarrowFirst && count <= kNarrowFirstUpTo;
}

// A double's step in its list's range, of 2^bits steps, as a coarse key of
// its ordered bits (-0.0 read as 0.0): subtraction and multiplication round
// monotonically, so that the step never decreases as the value grows. Of
// values spread over their range, as many steps as the length's bits leave
// mostly one value a step, in two passes, where the top bits of doubles
// leave half of them in one binade, for three.
class ValueSteps {
 public:
  ValueSteps(uint64_t lowest, uint64_t highest, int bits) noexcept
      : low_(ValueOf(lowest)),
        scale_(static_cast<double>(uint64_t{1} << bits) / (ValueOf(highest) - low_)),
        top_((uint64_t{1} << bits) - 1),
        top_step_(static_cast<double>(top_)) {}
  // A range past the largest double (infinities, or halves of it apart), or
  // too narrow for its steps to be told apart, has no steps.
  bool ok() const noexcept { return scale_ > 0.0 && scale_ <= DBL_MAX; }
  uint64_t top() const noexcept { return top_; }
  uint64_t operator()(const Ranked& ranked) const noexcept {
    // Clamped as a double (the highest value may round to the range's end),
    // then converted as a signed word, one instruction where an unsigned one
    // takes a branch.
    const double step = std::min((ValueOf(ranked.key) - low_) * scale_, top_step_);
    return static_cast<uint64_t>(static_cast<int64_t>(step));
  }

 private:
  static double ValueOf(uint64_t bits) noexcept {
    bits = bits & kSignBit ? bits ^ kSignBit : ~bits;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  double low_, scale_;
  uint64_t top_;
  double top_step_;
};

// Values are sorted by their steps only where no last-pass digit holds more
// than this part of them (values bunched in a few steps, as where one
// outlier widens the range); else by their top bits.
constexpr size_t kBunchedPart = 16;

// The bits that tell a list's positions apart.
int PositionBits(size_t length) noexcept { return std::bit_width(length - 1); }

// Records sorted by their steps, stably, each step computed once for the
// count and once for each pass but the first and the last, where the
// position's word has room above the position for a digit (below 2^24
// items, but for 2^21 to 2^22, whose positions of 22 bits and digits of 11
// take 33): the count keeps the step in the position's place, which until
// the first pass holds the record's index, and each pass writes the
// position back with the next pass's digit above it, which that pass takes
// and clears. Else by digits of the step computed in each pass. Returns
// the buffer that holds the result; or null, the records as they were,
// where more than length / kBunchedPart of them share a last-pass digit.
// Out of line: in its caller's body the passes' loops kept their values on
// the stack (by hand, 10^6 floats: 5 % slower). The steps take two passes
// at least: a list sorted here has thousands of distinct keys, so its steps
// have more bits than a digit.
[[gnu::noinline]] Ranked* SortBySteps(Ranked* keys, Ranked* room, size_t length,
                                      const ValueSteps& steps, DigitCounts& counts) noexcept {
  const DigitPlan plan(steps.top(), length);
  const int position_bits = PositionBits(length);
  if (position_bits + plan.width > 32) {
    return SortByDigits(keys, room, length, steps.top(), counts, steps, length / kBunchedPart);
  }
  const uint64_t mask = plan.digits - 1;
  const auto digit = [&](uint64_t step, int pass) -> uint32_t {
    return (step >> (pass * plan.width)) & mask;
  };
  std::fill_n(counts, plan.passes * plan.digits, 0);
  WithPasses(plan, [&](auto passes) {
    for (size_t i = 0; i < length; ++i) {
      const auto step = static_cast<uint32_t>(steps(keys[i]));
      keys[i].position = step;
      for (int p = 0; p < passes; ++p) ++counts[p * plan.digits + digit(step, p)];
    }
  });
  if (Bunched(plan, counts, length / kBunchedPart)) {
    for (size_t i = 0; i < length; ++i) keys[i].position = static_cast<uint32_t>(i);
    return nullptr;
  }
  for (int p = 0; p < plan.passes; ++p) StartsOfDigits(counts + p * plan.digits, plan.digits);
  uint32_t* next = counts;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t step = keys[i].position;
    const uint32_t carried = static_cast<uint32_t>(i) | digit(step, 1) << position_bits;
    room[next[step & mask]++] = {keys[i].key, carried};
  }
  std::swap(keys, room);
  const uint32_t position_mask = (uint32_t{1} << position_bits) - 1;
  const auto pass = [&](int p, auto last) {
    next = counts + p * plan.digits;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t carried = keys[i].position;
      const uint32_t then = last() ? 0 : digit(steps(keys[i]), p + 1) << position_bits;
      room[next[carried >> position_bits]++] = {keys[i].key, (carried & position_mask) | then};
    }
    std::swap(keys, room);
  };
  for (int p = 1; p + 1 < plan.passes; ++p) pass(p, std::false_type{});
  pass(plan.passes - 1, std::true_type{});
  return keys;
}

// sorted(set(data)) for a list of many distinct keys: the keys are sorted
// with their positions and the first of each run of equal keys kept (the
// sort is stable, so that is the item the set keeps). Doubles are sorted by
// their steps where they spread over them, other keys by their top bits.
// Worst case: O(n), ten passes a record (four by top bits or steps, six in its run); 24 bytes an item.
template <typename Value, bool (*kRead)(PyObject*, Value&)>
Fast SortedDistinctOfMany(Items items, PyObject*& result) noexcept {
  if constexpr (std::is_same_v<Value, long>) {
    if (!NarrowBeforeTable(items.count)) {  // else it was tried, and outgrown, before the table
      if (Fast narrow = DistinctOfNarrowRange(items, result); narrow != Fast::kOutgrown) return narrow;
    }
  }
  const size_t length = items.count;
  RadixScratch scratch(length);
  if (!scratch.ok()) return Fast::kGaveUp;
  Ranked* keys = scratch.first<Ranked>();
  uint64_t all_ones = ~uint64_t{0}, any_ones = 0, lowest = ~uint64_t{0}, highest = 0;
  for (size_t i = 0; i < length; ++i) {
    Value key;
    if (!kRead(items.begin[i], key)) return Fast::kNotTaken;
    const uint64_t bits = OrderedBits(key);
    keys[i] = {bits, static_cast<uint32_t>(i)};
    all_ones &= bits, any_ones |= bits;
    lowest = std::min(lowest, bits), highest = std::max(highest, bits);
  }
  // A NaN, which no order places, has ordered bits beyond the infinities':
  // one look at the range after the read, not one at each key.
  if constexpr (std::is_same_v<Value, double>) {
    if (lowest < OrderedBits(-HUGE_VAL) || highest > OrderedBits(HUGE_VAL)) return Fast::kNotTaken;
  }
  const auto ranked_key = [](const Ranked& ranked) { return ranked.key; };
  const auto ranked_position = [](const Ranked& ranked) { return ranked.position; };
  // Keys in order, or strictly in reverse (equal keys must keep their
  // positions' order), are a sorted input: no pass needed. Each look stops
  // at the first pair out of its order, in an unsorted input mostly the
  // first pairs.
  const auto before = [](const Ranked& a, const Ranked& b) { return a.key < b.key; };
  const auto not_after = [](const Ranked& a, const Ranked& b) { return a.key <= b.key; };
  const bool ascending = std::is_sorted(keys, keys + length, before);
  const bool descending =
      !ascending && std::adjacent_find(keys, keys + length, not_after) == keys + length;
  if (descending) std::reverse(keys, keys + length);
  if (ascending || descending) {
    return FirstOfRuns(items, keys, scratch.other(keys), ranked_key, ranked_position, result);
  }
  const uint64_t varying = all_ones ^ any_ones;
  const int low = varying == 0 ? 0 : std::countr_zero(varying);
  const int span = varying == 0 ? 0 : 64 - std::countl_zero(varying) - low;
  const int position_bits = PositionBits(length);
  if (span < 64 && span + position_bits <= 64) {
    const uint64_t span_mask = (uint64_t{1} << span) - 1;
    uint64_t* words = scratch.second<uint64_t>();
    for (size_t i = 0; i < length; ++i) {
      words[i] = ((keys[i].key >> low) & span_mask) << position_bits | keys[i].position;
    }
    uint64_t* sorted = SortKeys(words, scratch.first<uint64_t>(), length,
                                          span_mask << position_bits, scratch.counts());
    const uint64_t position_mask = (uint64_t{1} << position_bits) - 1;
    return FirstOfRuns(
        items, sorted, scratch.other(sorted), [=](uint64_t word) { return word >> position_bits; },
        [=](uint64_t word) { return static_cast<uint32_t>(word & position_mask); }, result);
  }
  if constexpr (std::is_same_v<Value, double>) {
    const ValueSteps steps(lowest, highest, std::bit_width(length));
    if (Ranked* sorted = steps.ok() ? SortBySteps(keys, scratch.second<Ranked>(), length, steps,
                                                  scratch.counts())
                                    : nullptr) {
      // The other buffer holds the places noted in its last third (8 to 12
      // bytes an item) and a run's room in front: a run of one step shares
      // its last-pass digit, so it holds at most length / kBunchedPart.
      Ranked* room = scratch.other<Ranked>(sorted);
      uint32_t* rank = scratch.other(sorted) + 2 * length;
      const auto finish = [&](size_t i) {
        return FinishRunAt(sorted, length, i, steps, room, scratch.counts());
      };
      return FirstOfRuns(items, sorted, rank, ranked_key, ranked_position, result, finish);
    }
  }
  Ranked* sorted = SortKeys(keys, scratch.second<Ranked>(), length, varying, scratch.counts());
  return FirstOfRuns(items, sorted, scratch.other(sorted), ranked_key, ranked_position, result);
}

// From this many distinct keys the table's are sorted by digits
// (OrderOfKeys); below, the passes' fixed cost outweighs a comparison sort
// (random floats: even at 1,100 keys, a tenth faster at 1,300 to 1,500).
constexpr uint32_t kKeysSortedByDigits = 1536;

// sorted(set(data)): the distinct items, the first of equals kept as the
// set keeps the first inserted, in ascending order, in a list of the
// capacity that sorted() gives such a set. NaN, which no order places, goes
// the generic way, and so does a walk that gives up.
template <typename Value, bool (*kRead)(PyObject*, Value&)>
Fast SortedDistinct(Items items, PyObject*& result) noexcept {
  if constexpr (std::is_same_v<Value, long>) {
    if (NarrowBeforeTable(items.count)) {
      if (Fast narrow = DistinctOfNarrowRange(items, result); narrow != Fast::kOutgrown) return narrow;
    } else if (items.count > kNarrowFirstUpTo) {
      if (Fast narrow = DistinctInValueWindow(items, result); narrow != Fast::kOutgrown) return narrow;
    }
  }
  DistinctKeys<Value, kRead> distinct;
  if (Fast walk = distinct.Collect(items); walk != Fast::kDone) {
    return walk == Fast::kOutgrown ? SortedDistinctOfMany<Value, kRead>(items, result) : walk;
  }
  const uint32_t count = distinct.size();
  Keyed<Value>* keys = distinct.begin();
  const uint32_t* order = nullptr;  // null: the keys themselves are in order
  const auto before = [](const Keyed<Value>& a, const Keyed<Value>& b) { return a.key < b.key; };
  const auto after = [](const Keyed<Value>& a, const Keyed<Value>& b) { return a.key > b.key; };
  // Keys met in order or in reverse (a sorted input) need no sort.
  if (std::is_sorted(keys, keys + count, after)) {
    std::reverse(keys, keys + count);
  } else if (!std::is_sorted(keys, keys + count, before)) {
    if (count >= kKeysSortedByDigits) {
      order = OrderOfKeys(keys, count, distinct.spare());
    } else {
      std::sort(keys, keys + count, before);
    }
  }
  PyObject** slots = NewSortedList(count, result);
  if (slots == nullptr) return Fast::kFailed;
  for (uint32_t i = 0; i < count; ++i) slots[i] = Py_NewRef(keys[order ? order[i] : i].item);
  return Fast::kDone;
}

Fast SortedDistinctNumbers(Items items, PyObject*& result) noexcept {
  Fast words = SortedDistinct<long, WordValue>(items, result);
  if (words != Fast::kNotTaken) return words;  // a walk that gave up is not tried again
  return SortedDistinct<double, DoubleValue>(items, result);
}

// ---------------------------------------------------------------------------
// process_list: [] if not data else sorted(set(data))

constexpr int kLineListTruth = LineIn(kProcessListUnits, 3);
constexpr int kLineListEmpty = LineIn(kProcessListUnits, 4);
constexpr int kLineListSorted = LineIn(kProcessListUnits, 5);

// set(data). A list or tuple iterated by its type's own iterator runs no
// code; any other iteration can call this function again with no Python
// frame between (a map of it over an iterable of such maps), so it is
// guarded as a Python call would be and ends in RecursionError before the
// stack runs out.
PyObject* SetOfItems(PyObject* data) noexcept {
  getiterfunc iterate = Py_TYPE(data)->tp_iter;
  if (iterate == PyList_Type.tp_iter || iterate == PyTuple_Type.tp_iter) return PySet_New(data);
  if (!EnterRecursionGuard("")) return nullptr;
  PyObject* unique = PySet_New(data);
  LeaveRecursionGuard();
  return unique;
}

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
  Ref unique = Ref::Steal(SetOfItems(data));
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

constexpr int kLinePairTruth = LineIn(kFindMaxMinUnits, 9);
constexpr int kLinePair = LineIn(kFindMaxMinUnits, 11);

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

constexpr int kLineAverageTruth = LineIn(kCalculateAverageUnits, 15);
constexpr int kLineAverage = LineIn(kCalculateAverageUnits, 17);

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
