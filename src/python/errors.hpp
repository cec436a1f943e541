// python/errors.hpp: PanicException, the call guard, and fetching errors raised by Python code.
#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <source_location>
#include <string>

#include "python/ref.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel::python {

// The PanicException type, made on first use and kept for the rest of the process (a borrowed
// reference). Throws ErrorAlreadySet when it cannot be made.
PyObject* panic_exception_type();

// An abort caused by a Python exception (one raised by a Python cost function, say): the
// PanicException raised for it carries that exception as its __cause__, so that handlers still
// see the user's own exception and traceback. Copies share the one reference, which is released
// with the interpreter lock held like everything else in a call.
class PanicWithCause : public support::Panic {
 public:
  PanicWithCause(std::string message, Ref cause);
  PyObject* cause() const noexcept { return cause_.get(); }

 private:
  std::shared_ptr<PyObject> cause_;
};

// Makes PanicException(the abort's message) the interpreter's current exception, with the cause
// of a PanicWithCause as its __cause__.
void raise_panic_exception(const support::Panic& abort) noexcept;

// Runs one entry point's body and hands the interpreter an object or NULL with an exception set:
// a returned object passes through; a pending Python error stays pending; an abort becomes
// PanicException; a refused allocation becomes MemoryError, once everything has been released.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  } catch (const support::Interrupted&) {
    // A signal handler's exception stopped the call: it is pending, and it is the caller's.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "the call was interrupted without an exception");
    }
    return nullptr;
  } catch (const support::Panic& abort) {
    raise_panic_exception(abort);
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// A Python exception taken out of the interpreter: type, value and traceback, normalized.
struct FetchedError {
  Ref type;
  Ref value;
  Ref traceback;
};

// Takes the pending Python exception out of the interpreter (one must be pending).
// A PanicException is not an ordinary error: its banner and traceback are written to the error
// stream and the running call aborts with the same text, without a second report.
FetchedError fetch_error();

// Aborts the running call with `message` (reported like every abort) and `error`'s value as the
// cause of the PanicException that ends it.
[[noreturn]] void panic_with_cause(std::string message, FetchedError error,
                                   std::source_location where = std::source_location::current());

// The debug description of a fetched error, used in abort messages: its type, the repr of its
// value and its formatted traceback.
std::string describe_error(const FetchedError& error);

// Prints the pending Python error to the error stream and aborts with "Python API call failed".
[[noreturn]] void abort_on_api_failure();

}  // namespace karvel::python
