// Ref: the one owner of a PyObject* reference. Move-only, so a failing path
// can neither leak nor release twice.
#pragma once

#include "compat.h"

namespace vantrel::frame {

class Ref {
 public:
  constexpr Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (or nullptr from a failed call).
  static Ref Steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a reference of its own to a borrowed object, as Py_NewRef.
  static Ref NewRef(PyObject* object) noexcept { return Ref(Py_NewRef(object)); }
  // The same for an object that may be missing, as Py_XNewRef.
  static Ref XNewRef(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset() noexcept {
    PyObject* old = object_;
    object_ = nullptr;
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace vantrel::frame
