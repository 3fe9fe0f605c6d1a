// AddTracebackEntry and the library's cache of entry codes: the code object
// each traceback entry is made from, one per (line, entry name).
#include <algorithm>
#include <cstring>

#include "frame.h"

#include <frameobject.h>

namespace vantrel::frame {
namespace {

struct EntryCode {
  int line;
  const char* entry_name;
  PyObject* code;  // owned by the cache
};

// Sorted by line, then entry name in byte order. Never shrinks or freed.
struct EntryCodeCache {
  EntryCode* items;
  Py_ssize_t count;
  Py_ssize_t capacity;
};

constexpr Py_ssize_t kCacheStep = 64;

EntryCodeCache cache;

// Orders the cache: by line, then entry name in byte order.
bool Before(const EntryCode& item, const EntryCode& key) noexcept {
  if (item.line != key.line) return item.line < key.line;
  return std::strcmp(item.entry_name, key.entry_name) < 0;
}

// Inserts a code at the position its lookup found free. A table that cannot
// be grown simply does not keep it.
void Insert(EntryCode* at, const EntryCode& key, PyObject* code) noexcept {
  Py_ssize_t index = at - cache.items;
  if (cache.count == cache.capacity) {
    Py_ssize_t capacity = cache.capacity + kCacheStep;
    void* grown = PyMem_Realloc(cache.items, sizeof(EntryCode) * static_cast<size_t>(capacity));
    if (grown == nullptr) return;
    cache.items = static_cast<EntryCode*>(grown);
    cache.capacity = capacity;
  }
  std::memmove(&cache.items[index + 1], &cache.items[index],
               sizeof(EntryCode) * static_cast<size_t>(cache.count - index));
  cache.items[index] = EntryCode{key.line, key.entry_name, Py_NewRef(code)};
  ++cache.count;
}

}  // namespace

void AddTracebackEntry(const char* entry_name, int line) noexcept {
  // The frame is made with the exception taken out of the thread state: with
  // one pending, the host cannot find builtins for a globals dict that lacks
  // them and returns no frame without saying why.
  Ref exception = Ref::Steal(PyErr_GetRaisedException());
  if (!exception) return;  // unreachable but for a native callee that fails without one
  Ref traceback = Ref::Steal(PyException_GetTraceback(exception.get()));

  Ref code;
  const EntryCode key{line, entry_name, nullptr};
  EntryCode* end = cache.items + cache.count;
  EntryCode* at = std::lower_bound(cache.items, end, key, Before);
  if (at != end && !Before(key, *at)) {
    code = Ref::NewRef(at->code);
  } else {
    code = Ref::Steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kModule.source_name, entry_name, line)));
    if (!code) return;  // the build failure replaces the exception
    // Making an empty code runs no Python code, so `at` is still the place.
    Insert(at, key, code.get());
  }

  // The frame reports its code's first line, which is the entry's line.
  Ref frame = Ref::Steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                  state.module_dict, nullptr)));
  if (!frame) return;  // the frame failure replaces the exception

  // The frame's lookups in the module's dict can run a key's __eq__, which
  // may have changed the exception's traceback.
  Ref now = Ref::Steal(PyException_GetTraceback(exception.get()));
  if (now.get() != traceback.get()) {
    PyException_SetTraceback(exception.get(), traceback ? traceback.get() : Py_None);
  }
  PyErr_Clear();  // whatever the build left pending gives way to the exception
  PyErr_SetRaisedException(exception.release());
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace vantrel::frame
