// vantrel.seqops: the sequence module's tables and the bodies of its three
// functions.
#include "frame/frame.h"

namespace vantrel::seqops {
namespace {

using frame::Fail;
using frame::FunctionRecord;
using frame::Ref;
using frame::state;

#define VANTREL_SEQOPS_STRINGS(X)                   \
  X(kCalculateAverage, "calculate_average", true)   \
  X(kData, "data", true)                            \
  X(kFindMaxMin, "find_max_min", true)              \
  X(kMain, "__main__", true)                        \
  X(kMax, "max", true)                              \
  X(kMin, "min", true)                              \
  X(kName, "__name__", true)                        \
  X(kProcessList, "process_list", true)             \
  X(kDottedName, "vantrel.seqops", true)            \
  X(kSourceName, "vantrel/seqops", false)           \
  X(kSum, "sum", true)                              \
  X(kTest, "__test__", true)

#define VANTREL_ENUM(id, text, interned) id,
enum String : uint8_t { VANTREL_SEQOPS_STRINGS(VANTREL_ENUM) kStringCount };
#undef VANTREL_ENUM

#define VANTREL_ENTRY(id, text, interned) {text, sizeof(text) - 1, interned},
constexpr frame::StringEntry kStrings[] = {
    VANTREL_SEQOPS_STRINGS(VANTREL_ENTRY){nullptr, 0, false}};
#undef VANTREL_ENTRY
static_assert(kStringCount <= frame::kMaxStrings);

enum Captured { kCapturedMax, kCapturedMin, kCapturedSum };
enum Constant { kNonePair };

constexpr frame::CodeLayout kCodeLayout = {
    .local_bits = 1, .flag_bits = 10, .line_bits = 4, .table_bits = 10};

constexpr char kProcessListTable[] =
    "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x71\xd8\x04\x11\x90\x11\x90"
    "\x23\x90\x51\x90\x61";
constexpr char kFindMaxMinTable[] =
    "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x76\x90\x51\xd8\x04\x0b\x88"
    "\x33\x88\x61\x88\x77\x90\x63\x98\x11\x98\x21";
constexpr char kCalculateAverageTable[] =
    "\x80\x01\xe0\x04\x07\x80\x74\x88\x31\xd8\x08\x0f\x88\x71\xd8\x04\x0b\x88\x33\x88"
    "\x61\x88\x76\x90\x52\x90\x73\x98\x21\x98\x31";

constexpr unsigned kFunctionFlags = 0x3;  // CO_OPTIMIZED | CO_NEWLOCALS

enum CodeRecord : uint8_t { kProcessListCode, kFindMaxMinCode, kCalculateAverageCode };

constexpr frame::CodeDescriptor kCodeRecords[] = {
    {frame::PackCode(kCodeLayout, {1, 0, 0, 1, kFunctionFlags, 1, sizeof kProcessListTable - 1}),
     kProcessListTable, kProcessList, {kData}},
    {frame::PackCode(kCodeLayout, {1, 0, 0, 1, kFunctionFlags, 7, sizeof kFindMaxMinTable - 1}),
     kFindMaxMinTable, kFindMaxMin, {kData}},
    {frame::PackCode(kCodeLayout,
                     {1, 0, 0, 1, kFunctionFlags, 13, sizeof kCalculateAverageTable - 1}),
     kCalculateAverageTable, kCalculateAverage, {kData}},
};

constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;

// True, False and None answer by identity, without a call.
int Truth(PyObject* data) noexcept {
  if (data == Py_True) return 1;
  if (data == Py_False || data == Py_None) return 0;
  return PyObject_IsTrue(data);
}

// Calls a builtin captured at module execution, holding a reference to it
// for the duration of the call.
PyObject* CallCaptured(Captured which, PyObject* data) noexcept {
  Ref builtin = Ref::NewReference(state.captured[which]);
  return frame::CallWithOneArgument(builtin.get(), data);
}

// ---------------------------------------------------------------------------
// process_list: [] if not data else sorted(set(data))

extern const FunctionRecord kProcessListRecord;
constexpr int kLineListTruth = 3;
constexpr int kLineListEmpty = 4;
constexpr int kLineListSorted = 5;

PyObject* ProcessListBody(PyObject* data) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(kProcessListRecord, kLineListTruth);
  if (!truth) {
    PyObject* empty = PyList_New(0);
    if (empty == nullptr) return Fail(kProcessListRecord, kLineListEmpty);
    return empty;
  }
  Ref unique = Ref::Steal(PySet_New(data));
  if (!unique) return Fail(kProcessListRecord, kLineListSorted);
  Ref sorted = Ref::Steal(PySequence_List(unique.get()));
  unique.reset();
  if (!sorted) return Fail(kProcessListRecord, kLineListSorted);
  if (PyList_Sort(sorted.get()) < 0) {
    sorted.reset();
    return Fail(kProcessListRecord, kLineListSorted);
  }
  return sorted.release();
}

const FunctionRecord kProcessListRecord = {
    .method = {"process_list", frame::EntryOf<kProcessListRecord, ProcessListBody>(),
               kFastCallWithKeywords,
               "Process a list of numbers by sorting and removing duplicates"},
    .parameter_name = kData,
    .entry_name = "vantrel.seqops.process_list",
    .binding_line = 1,
    .name = kProcessList,
    .code_record = kProcessListCode,
};

// ---------------------------------------------------------------------------
// find_max_min: (None, None) if not data else (max(data), min(data))

extern const FunctionRecord kFindMaxMinRecord;
constexpr int kLinePairTruth = 9;
constexpr int kLinePair = 11;

PyObject* FindMaxMinBody(PyObject* data) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(kFindMaxMinRecord, kLinePairTruth);
  if (!truth) return Py_NewRef(state.constants[kNonePair]);
  Ref largest = Ref::Steal(CallCaptured(kCapturedMax, data));
  if (!largest) return Fail(kFindMaxMinRecord, kLinePair);
  Ref smallest = Ref::Steal(CallCaptured(kCapturedMin, data));
  if (!smallest) {
    largest.reset();
    return Fail(kFindMaxMinRecord, kLinePair);
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    largest.reset();
    smallest.reset();
    return Fail(kFindMaxMinRecord, kLinePair);
  }
  PyTuple_SET_ITEM(pair, 0, largest.release());
  PyTuple_SET_ITEM(pair, 1, smallest.release());
  return pair;
}

const FunctionRecord kFindMaxMinRecord = {
    .method = {"find_max_min", frame::EntryOf<kFindMaxMinRecord, FindMaxMinBody>(),
               kFastCallWithKeywords, "Find maximum and minimum values in a list"},
    .parameter_name = kData,
    .entry_name = "vantrel.seqops.find_max_min",
    .binding_line = 7,
    .name = kFindMaxMin,
    .code_record = kFindMaxMinCode,
};

// ---------------------------------------------------------------------------
// calculate_average: 0 if not data else sum(data) / len(data)

extern const FunctionRecord kCalculateAverageRecord;
constexpr int kLineAverageTruth = 15;
constexpr int kLineAverage = 17;

PyObject* CalculateAverageBody(PyObject* data) noexcept {
  int truth = Truth(data);
  if (truth < 0) return Fail(kCalculateAverageRecord, kLineAverageTruth);
  if (!truth) return Py_NewRef(state.integer_constant);
  Ref total = Ref::Steal(CallCaptured(kCapturedSum, data));
  if (!total) return Fail(kCalculateAverageRecord, kLineAverage);
  Py_ssize_t size = PyObject_Size(data);
  if (size < 0) {
    total.reset();
    return Fail(kCalculateAverageRecord, kLineAverage);
  }
  Ref length = Ref::Steal(PyLong_FromSsize_t(size));
  if (!length) {
    total.reset();
    return Fail(kCalculateAverageRecord, kLineAverage);
  }
  PyObject* mean = PyNumber_TrueDivide(total.get(), length.get());
  total.reset();
  length.reset();
  if (mean == nullptr) return Fail(kCalculateAverageRecord, kLineAverage);
  return mean;
}

const FunctionRecord kCalculateAverageRecord = {
    .method = {"calculate_average",
               frame::EntryOf<kCalculateAverageRecord, CalculateAverageBody>(),
               kFastCallWithKeywords, "Calculate the average of a list of numbers"},
    .parameter_name = kData,
    .entry_name = "vantrel.seqops.calculate_average",
    .binding_line = 13,
    .name = kCalculateAverage,
    .code_record = kCalculateAverageCode,
};

// ---------------------------------------------------------------------------

constexpr const FunctionRecord* kFunctions[] = {
    &kProcessListRecord, &kFindMaxMinRecord, &kCalculateAverageRecord};

// max, min and sum, in this order, as the builtins module has them now.
int CaptureBuiltins() noexcept {
  constexpr String kNames[] = {kMax, kMin, kSum};
  for (int i = 0; i < 3; ++i) {
    PyObject* builtin = frame::LookupBuiltin(state.strings[kNames[i]]);
    if (builtin == nullptr) return -1;
    frame::Store(state.captured[i], builtin);
  }
  return 0;
}

int MakeConstants() noexcept {
  PyObject* pair = PyTuple_Pack(2, Py_None, Py_None);
  if (pair == nullptr) return -1;
  frame::Store(state.constants[kNonePair], pair);
  return 0;
}

}  // namespace
}  // namespace vantrel::seqops

extern "C" {
// Nonzero at module execution makes the module's __name__ "__main__".
[[gnu::visibility("default")]] int32_t module_is_main_vantrel__seqops = 0;

PyMODINIT_FUNC PyInit_seqops(void) { return vantrel::frame::InitModule(); }
}

namespace vantrel::frame {
using namespace seqops;
const ModuleDescription kModule = {
    .short_name = "seqops",
    .dotted_name = "vantrel.seqops",
    .init_entry_name = "init vantrel.seqops",
    .source_name = "vantrel/seqops",
    .strings = kStrings,
    .string_main = kMain,
    .string_name = kName,
    .string_test = kTest,
    .string_dotted_name = kDottedName,
    .string_source_name = kSourceName,
    .integer_constant = 0,
    .code_layout = kCodeLayout,
    .code_records = kCodeRecords,
    .code_record_count = static_cast<int>(std::size(kCodeRecords)),
    .functions = kFunctions,
    .function_count = static_cast<int>(std::size(kFunctions)),
    .main_flag = &module_is_main_vantrel__seqops,
    .capture_builtins = CaptureBuiltins,
    .make_constants = MakeConstants,
};
}  // namespace vantrel::frame
