// python/errors.hpp: what a failed C-API call becomes, PanicException, the call guard, and
// fetching errors raised by Python code.
//
// A C-API call that fails returns NULL or a negative status and leaves an exception pending.
// What becomes of it depends only on the phase of the call it failed in, and each phase has its
// helper:
//
// 1. Reading the arguments, and making the module and its attributes: throw_if_null,
//    throw_if_negative and Ref::steal (python/ref.hpp), or raise_error / raise_formatted for an
//    exception of the module's own. They throw ErrorAlreadySet, and the call guard hands the
//    pending exception to the caller as it is: it tells the caller what was wrong with what they
//    passed (a TypeError, or an exception their own __index__ raised), and nothing has been
//    computed yet that would be lost. The one step that aborts instead is listing a function in
//    the module's __all__, with a message of its own.
// 2. Building the result: abort_if_null, or abort_on_api_failure for a failure seen otherwise
//    (an empty Ref). The pending error is written to the error stream and the call aborts with
//    "Python API call failed". By then the work is done and the failure (a refused allocation, in
//    practice) says nothing about the arguments: it is an internal failure like any other abort,
//    and what was already built is released on the way out.
// 3. Calling a Python cost while the core runs: the reference is taken with Ref::steal_or_null
//    and tested. The failure is the cost's: fetch_error takes it out, and panic_with_cause aborts
//    with the cost's message and the exception as the __cause__ of the PanicException, because
//    the core cannot go on without a value and the user needs their own traceback. A
//    KeyboardInterrupt stops the call with that very exception instead. try_structure_to_list
//    serves this phase: it returns an empty Ref, so that a failure to build the coordinates is
//    reported as the cost's too.
// 4. Asking an object something it may not answer (a probe: whether a cost is a dict of energies,
//    the length a sequence reports, str() or repr() for a message): Probe::discard_error. An
//    Exception is the answer "no": it is cleared, or handed to sys.unraisablehook, and the answer
//    is "no" or a placeholder. Anything else (KeyboardInterrupt, SystemExit, a PanicException) is
//    no answer but a request to stop, and ends the call as itself, as the interpreter's own probes
//    let it through: it is left pending, and ErrorAlreadySet (reading the arguments) or
//    support::Interrupted (after them) ends the call with it; a PanicException goes to
//    fetch_error, which aborts the call with its text. While the message of an abort already
//    under way is built (the description of a cost's exception, the text of a PanicException from
//    Python code), the request is put aside, the message finished with its placeholder and the
//    abort made; the request then ends the call in its place, with the PanicException as its
//    __context__, so that neither the Ctrl-C nor the account of the failure is lost.
#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <utility>

#include "python/ref.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel::python {

// Makes type(message) the interpreter's exception and throws ErrorAlreadySet.
[[noreturn]] void raise_error(PyObject* type, const char* message);
[[noreturn]] void raise_error(PyObject* type, const std::string& message);
// Makes `value`, an instance of `type`, the interpreter's exception and throws ErrorAlreadySet.
[[noreturn]] void raise_error(PyObject* type, PyObject* value);

// raise_error with the message made by PyUnicode_FromFormat (%s, %S, %U, %zd, ...).
template <class... Args>
[[noreturn]] void raise_formatted(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw ErrorAlreadySet{};
}

// The interpreter's own text for a call that failed without setting an exception.
inline constexpr const char* NO_EXCEPTION_SET = "attempted to fetch exception but none was set";

// Makes SystemError(text) the interpreter's exception unless one is pending, so that a failure
// reported without an exception still reaches the caller as one.
void ensure_error_pending(const char* text = NO_EXCEPTION_SET) noexcept;

// The PanicException type, made on first use and kept for the rest of the process (a borrowed
// reference). Throws ErrorAlreadySet when it cannot be made.
PyObject* panic_exception_type();

// A Python exception taken out of the interpreter: type, value and traceback, normalized.
struct FetchedError {
  Ref type;
  Ref value;
  Ref traceback;
};

// An abort caused by a Python exception (one raised by a Python cost function, say): the
// PanicException raised for it carries that exception as its __cause__, so that handlers still
// see the user's own exception and traceback. A request to stop that came while its message was
// built (see Probe) ends the call in its place. Copies share the references, which are released
// with the interpreter lock held like everything else in a call.
class PanicWithCause : public support::Panic {
 public:
  PanicWithCause(std::string message, Ref cause, FetchedError stop = {});
  PyObject* cause() const noexcept { return cause_.get(); }
  // The request to stop, or nullptr.
  const FetchedError* stop() const noexcept { return stop_->type ? stop_.get() : nullptr; }

 private:
  std::shared_ptr<PyObject> cause_;
  std::shared_ptr<const FetchedError> stop_;
};

// Makes PanicException(the abort's message) the interpreter's current exception, with the cause
// of a PanicWithCause as its __cause__; a PanicWithCause's request to stop is raised in its place,
// with the PanicException as its __context__.
void raise_panic_exception(const support::Panic& abort) noexcept;

// Runs one entry point's body and hands the interpreter an object or NULL with an exception set:
// a returned object passes through; a pending Python error stays pending; an abort becomes
// PanicException; a refused allocation becomes MemoryError, once everything has been released.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const ErrorAlreadySet&) {
    ensure_error_pending();
    return nullptr;
  } catch (const support::Interrupted&) {
    // A signal handler's exception stopped the call: it is pending, and it is the caller's.
    ensure_error_pending("the call was interrupted without an exception");
    return nullptr;
  } catch (const support::Panic& abort) {
    raise_panic_exception(abort);
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// Takes the pending Python exception out of the interpreter as it is, normalized, its traceback
// set on its value (empty references when none is pending).
FetchedError fetch_normalized();

// Where a probe runs, which decides how a request to stop ends the call.
enum class ProbePhase {
  arguments,  // reading the arguments: ErrorAlreadySet, the exception goes to the caller as is
  call,       // after them (recognising the cost): support::Interrupted, the interrupted path
  message,    // building the message of an abort under way: put aside until the abort is raised
};

// A probe is a question asked of an object whose failure means only "no answer" (the length a
// sequence reports, str() of an object for a message, whether a value converts to a float).
// discard_error is the one way such a failure is dropped: only an Exception is an answer. Anything
// else is the user's request to stop (Ctrl-C's KeyboardInterrupt, a SystemExit) or an abort coming
// back from Python code (a PanicException), and the interpreter's own probes let it through too.
class Probe {
 public:
  explicit Probe(ProbePhase phase) noexcept : phase_(phase) {}

  // After a probe failed: an Exception pending is cleared, or handed to sys.unraisablehook with
  // `unraisable_context` when that is given. Anything else ends the call, left pending: a
  // PanicException through fetch_error (an abort with its text), any other by ErrorAlreadySet or
  // support::Interrupted, by the phase. In the message phase it is taken out instead and kept (the
  // first one) for take_stop, so that the message can be finished.
  void discard_error(PyObject* unraisable_context = nullptr);

  // The request to stop kept in the message phase (empty references when none came).
  FetchedError take_stop() noexcept { return std::move(stop_); }

 private:
  ProbePhase phase_;
  FetchedError stop_;
};

// Takes the pending Python exception out of the interpreter (one must be pending).
// A PanicException is not an ordinary error: its banner and traceback are written to the error
// stream and the running call aborts with the same text, without a second report.
FetchedError fetch_error();

// Aborts the running call with `message` (reported like every abort) and `error`'s value as the
// cause of the PanicException that ends it; `stop`, a request to stop that came while the message
// was built, ends the call in its place.
[[noreturn]] void panic_with_cause(std::string message, FetchedError error, FetchedError stop,
                                   std::source_location where = std::source_location::current());

// The debug description of a fetched error, used in abort messages: its type, the repr of its
// value and its formatted traceback. Its probes are `probe`'s (the message phase).
std::string describe_error(const FetchedError& error, Probe& probe);

// Prints the pending Python error to the error stream and aborts with "Python API call failed".
[[noreturn]] void abort_on_api_failure();

// The pointer a C-API call returned while building a result; NULL aborts (abort_on_api_failure).
template <class T>
T* abort_if_null(T* p) {
  if (p == nullptr) abort_on_api_failure();
  return p;
}

}  // namespace karvel::python
