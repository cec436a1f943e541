// python/ref.hpp: the owning reference to a Python object, and the "error already set" exception.
#pragma once

#include <Python.h>

#include <utility>

namespace karvel::python {

// Thrown when a C-API call failed and left its exception pending in the interpreter; the call
// guard hands it to the interpreter as it is.
struct ErrorAlreadySet {};

// Throws ErrorAlreadySet when a C-API call returned NULL (its exception is pending).
template <class T>
T* throw_if_null(T* p) {
  if (p == nullptr) throw ErrorAlreadySet{};
  return p;
}

// Throws ErrorAlreadySet when a C-API call returned a negative status or size (its exception is
// pending).
template <class T>
T throw_if_negative(T status) {
  if (status < 0) throw ErrorAlreadySet{};
  return status;
}

// Owns one strong reference to a Python object (or nothing).
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; throws ErrorAlreadySet when it is NULL.
  static Ref steal(PyObject* p) { return Ref(throw_if_null(p)); }
  // Takes over a new reference that may be NULL without an error.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller receives the new reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace karvel::python
