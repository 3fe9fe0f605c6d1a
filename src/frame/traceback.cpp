// AddTracebackEntry and the library's traceback record cache.
#include <cstring>

#include "frame.h"

#include <frameobject.h>

namespace vantrel::frame {
namespace {

struct CachedRecord {
  int line;
  const char* entry_name;
  PyObject* code;  // owned by the cache
};

// Sorted by line, then entry name in byte order. Never shrinks or freed.
struct RecordCache {
  CachedRecord* entries;
  Py_ssize_t count;
  Py_ssize_t capacity;
};

constexpr Py_ssize_t kCacheStep = 64;

RecordCache cache;

int Compare(const CachedRecord& entry, int line, const char* entry_name) noexcept {
  if (entry.line != line) return entry.line < line ? -1 : 1;
  return std::strcmp(entry.entry_name, entry_name);
}

// The first position whose entry is not less than (line, entry_name).
Py_ssize_t LowerBound(int line, const char* entry_name) noexcept {
  Py_ssize_t low = 0;
  Py_ssize_t high = cache.count;
  while (low < high) {
    Py_ssize_t middle = low + (high - low) / 2;
    if (Compare(cache.entries[middle], line, entry_name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool Found(Py_ssize_t at, int line, const char* entry_name) noexcept {
  return at < cache.count && Compare(cache.entries[at], line, entry_name) == 0;
}

// Stores a record at its sorted place. A table that cannot be made or grown
// simply does not keep the record.
void Remember(int line, const char* entry_name, PyObject* code) noexcept {
  Py_ssize_t at = LowerBound(line, entry_name);
  if (Found(at, line, entry_name)) {
    Store(cache.entries[at].code, Py_NewRef(code));
    return;
  }
  if (cache.count == cache.capacity) {
    Py_ssize_t capacity = cache.capacity + kCacheStep;
    size_t bytes = sizeof(CachedRecord) * static_cast<size_t>(capacity);
    void* grown = cache.entries == nullptr ? PyMem_Malloc(bytes)
                                           : PyMem_Realloc(cache.entries, bytes);
    if (grown == nullptr) return;
    cache.entries = static_cast<CachedRecord*>(grown);
    cache.capacity = capacity;
  }
  std::memmove(&cache.entries[at + 1], &cache.entries[at],
               sizeof(CachedRecord) * static_cast<size_t>(cache.count - at));
  cache.entries[at] = CachedRecord{line, entry_name, Py_NewRef(code)};
  ++cache.count;
}

}  // namespace

void AddTracebackEntry(const char* entry_name, int line) noexcept {
  // The frame is made with the exception taken out of the thread state: with
  // one pending, the host cannot find builtins for a globals dict that lacks
  // them and returns no frame without saying why.
  Ref exception = Ref::Steal(PyErr_GetRaisedException());
  if (!exception) return;
  Ref traceback = Ref::Steal(PyException_GetTraceback(exception.get()));

  Ref code;
  Py_ssize_t at = LowerBound(line, entry_name);
  if (Found(at, line, entry_name)) {
    code = Ref::NewReference(cache.entries[at].code);
  } else {
    code = Ref::Steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kModule.source_name, entry_name, line)));
    if (!code) return;  // the build failure replaces the exception
    Remember(line, entry_name, code.get());
  }

  Ref frame = Ref::Steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                  state.module_dict, nullptr)));
  // The frame reports its code's first line, which is the entry's line.
  if (!frame) return;  // the frame failure replaces the exception

  Ref now = Ref::Steal(PyException_GetTraceback(exception.get()));
  if (now.get() != traceback.get()) {
    PyException_SetTraceback(exception.get(), traceback ? traceback.get() : Py_None);
  }
  PyErr_Clear();  // whatever the build left pending gives way to the exception
  PyErr_SetRaisedException(exception.release());
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace vantrel::frame
