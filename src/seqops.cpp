// vantrel.seqops: the sequence module's tables and the bodies of its three
// functions.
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

// True, False and None answer by identity, without a call.
int Truth(PyObject* data) noexcept {
  if (data == Py_True) return 1;
  if (data == Py_False || data == Py_None) return 0;
  return PyObject_IsTrue(data);
}

// Calls a captured builtin, holding a reference to it for the duration of
// the call.
template <String kBuiltin>
PyObject* CallCaptured(PyObject* data) noexcept {
  constexpr int kIndex = IndexIn(kCaptured, uint8_t{kBuiltin});
  static_assert(kIndex >= 0, "not a captured builtin");
  Ref builtin = Ref::XNewRef(state.captured[kIndex]);
  return CallWithOneArgument(builtin.get(), data);
}

// ---------------------------------------------------------------------------
// process_list: [] if not data else sorted(set(data))

constexpr int kLineListTruth = 3;
constexpr int kLineListEmpty = 4;
constexpr int kLineListSorted = 5;

PyObject* ProcessList(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLineListTruth);
  if (!truth) {
    PyObject* empty = PyList_New(0);
    if (empty == nullptr) return Fail(function, kLineListEmpty);
    return empty;
  }
  Ref unique = Ref::Steal(PySet_New(data));
  if (!unique) return Fail(function, kLineListSorted);
  Ref sorted = Ref::Steal(PySequence_List(unique.get()));
  unique.reset();
  if (!sorted) return Fail(function, kLineListSorted);
  if (PyList_Sort(sorted.get()) < 0) return Fail(function, kLineListSorted, sorted);
  return sorted.release();
}

VANTREL_FUNCTION(kProcessListRecord, seqops, process_list, kProcessListCode, ProcessList,
                 "Process a list of numbers by sorting and removing duplicates");

// ---------------------------------------------------------------------------
// find_max_min: (None, None) if not data else (max(data), min(data))

constexpr int kLinePairTruth = 9;
constexpr int kLinePair = 11;

PyObject* FindMaxMin(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLinePairTruth);
  if (!truth) return Py_NewRef(state.constants[kNonePair]);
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

VANTREL_FUNCTION(kFindMaxMinRecord, seqops, find_max_min, kFindMaxMinCode, FindMaxMin,
                 "Find maximum and minimum values in a list");

// ---------------------------------------------------------------------------
// calculate_average: 0 if not data else sum(data) / len(data)

constexpr int kLineAverageTruth = 15;
constexpr int kLineAverage = 17;

PyObject* CalculateAverage(PyObject* data, const FunctionRecord& function) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(function, kLineAverageTruth);
  if (!truth) return Py_NewRef(state.integer_constant);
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

VANTREL_FUNCTION(kCalculateAverageRecord, seqops, calculate_average, kCalculateAverageCode,
                 CalculateAverage, "Calculate the average of a list of numbers");

// ---------------------------------------------------------------------------


}  // namespace
}  // namespace vantrel::seqops

VANTREL_MODULE(seqops, .integer_constant = 0,
               .captured = Fits<kMaxCaptured>(kCaptured), .make_constants = MakeConstants)
