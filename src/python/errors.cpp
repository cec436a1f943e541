// python/errors.cpp: PanicException, fetched errors and their descriptions.
#include "python/errors.hpp"

#include <string_view>
#include <utility>

#include "python/convert.hpp"

namespace karvel::python {

namespace {

constexpr const char* PANIC_EXCEPTION_DOC =
    "The exception raised when karvel's native code aborts a call.\n\n"
    "It derives from BaseException, not from Exception, so that a handler for Exception lets an "
    "aborted call through.";

constexpr const char* DEFAULT_ABORT_TEXT = "karvel aborted the call";

PyObject* panic_type = nullptr;  // strong reference, kept for the rest of the process

// The text of an exception's str(), or the default text when it has none to give.
std::string text_of(PyObject* value, Probe& probe) {
  Ref text = Ref::steal_or_null(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!text) {
    probe.discard_error();
    return DEFAULT_ABORT_TEXT;
  }
  return utf8_lossy(text.get(), probe);
}

// Writes the exception and its traceback to sys.stderr. Not PyErr_Print: that would run
// sys.excepthook (which may exit), and it ends the process itself when the exception is also a
// SystemExit, whereas here the exception only goes on as the message of an abort.
void write_error(const FetchedError& error) {
  PyErr_Display(error.type.get(), error.value.get(), error.traceback.get());
}

}  // namespace

void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw ErrorAlreadySet{};
}

void raise_error(PyObject* type, const std::string& message) { raise_error(type, message.c_str()); }

void raise_error(PyObject* type, PyObject* value) {
  PyErr_SetObject(type, value);
  throw ErrorAlreadySet{};
}

void ensure_error_pending(const char* text) noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, text);
}

PanicWithCause::PanicWithCause(std::string message, Ref cause, FetchedError stop)
    : support::Panic(std::move(message)),
      cause_(cause.release(), [](PyObject* object) { Py_XDECREF(object); }),
      stop_(std::make_shared<const FetchedError>(std::move(stop))) {}

PyObject* panic_exception_type() {
  // The dotted name gives the type __module__ "karvel", under which the module's __getattr__
  // hands it out, so that pickle finds it by name. The base is BaseException alone, so that an
  // `except Exception` lets an aborted call through (multiprocessing.Pool and Dask treat it like
  // any BaseException; the README shows how to use them). Making the type can run a
  // collection, and with it Python code that may switch threads: a type made meanwhile by another
  // thread wins, since every abort must raise the one same type.
  if (panic_type == nullptr) {
    PyObject* made = throw_if_null(PyErr_NewExceptionWithDoc(
        "karvel.PanicException", PANIC_EXCEPTION_DOC, PyExc_BaseException, nullptr));
    if (panic_type == nullptr) {
      panic_type = made;
    } else {
      Py_DECREF(made);
    }
  }
  return panic_type;
}

void raise_panic_exception(const support::Panic& abort) noexcept {
  const auto* caused = dynamic_cast<const PanicWithCause*>(&abort);
  try {
    PyObject* type = panic_exception_type();
    const std::string& message = abort.message();
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    Ref value = Ref::steal(PyObject_CallOneArg(type, text.get()));
    if (caused != nullptr && caused->cause() != nullptr) {
      PyException_SetCause(value.get(), Py_NewRef(caused->cause()));  // steals the reference
    }
    PyErr_SetObject(type, value.get());
  } catch (const ErrorAlreadySet&) {
    // The pending error of the failed step is the best that can be reported.
  } catch (...) {
    PyErr_NoMemory();
  }
  if (const FetchedError* stop = caused != nullptr ? caused->stop() : nullptr) {
    // The request to stop came while the abort was being described: it ends the call, chained to
    // the abort as the interpreter chains an exception raised while another one is handled.
    FetchedError raised = fetch_normalized();
    if (raised.value && stop->value) {
      PyException_SetContext(stop->value.get(), raised.value.release());  // steals the reference
    }
    PyErr_Restore(Py_NewRef(stop->type.get()), Py_XNewRef(stop->value.get()),
                  Py_XNewRef(stop->traceback.get()));
  }
}

FetchedError fetch_normalized() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return FetchedError{};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return FetchedError{Ref::steal_or_null(type), Ref::steal_or_null(value),
                      Ref::steal_or_null(traceback)};
}

void Probe::discard_error(PyObject* unraisable_context) {
  if (!PyErr_Occurred()) return;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    if (unraisable_context != nullptr) {
      PyErr_WriteUnraisable(unraisable_context);
    } else {
      PyErr_Clear();
    }
    return;
  }
  if (phase_ == ProbePhase::message) {
    FetchedError stop = fetch_normalized();
    if (!stop_.type) stop_ = std::move(stop);
    return;
  }
  if (panic_type != nullptr && PyErr_ExceptionMatches(panic_type)) fetch_error();  // aborts
  if (phase_ == ProbePhase::arguments) throw ErrorAlreadySet{};
  throw support::Interrupted();
}

FetchedError fetch_error() {
  ensure_error_pending();
  FetchedError error = fetch_normalized();

  if (panic_type != nullptr && error.type &&
      PyErr_GivenExceptionMatches(error.type.get(), panic_type)) {
    Probe probe(ProbePhase::message);
    std::string message = text_of(error.value.get(), probe);
    PySys_WriteStderr(
        "--- karvel: a PanicException came back from Python code; the call aborts with its "
        "message ---\n");
    PySys_WriteStderr("Python stack trace below:\n");
    write_error(error);
    FetchedError stop = probe.take_stop();
    if (stop.type) throw PanicWithCause(std::move(message), Ref(), std::move(stop));
    support::panic_silently(std::move(message));
  }
  return error;
}

void panic_with_cause(std::string message, FetchedError error, FetchedError stop,
                      std::source_location where) {
  support::report_abort(message, where);
  throw PanicWithCause(std::move(message), std::move(error.value), std::move(stop));
}

std::string describe_error(const FetchedError& error, Probe& probe) {
  std::string text = "PyErr { type: ";
  text += error.type ? repr_lossy(error.type.get(), probe) : std::string("None");
  text += ", value: ";
  text += error.value ? repr_lossy(error.value.get(), probe) : std::string("None");
  text += ", traceback: ";
  if (!error.traceback) {
    text += "None";
  } else {
    // Each step runs only when the one before it succeeded, so that a failure leaves one error.
    Ref module = Ref::steal_or_null(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal_or_null(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                                error.traceback.get()))
                       : Ref();
    Ref empty = lines ? Ref::steal_or_null(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? Ref::steal_or_null(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    if (joined) {
      text += "Traceback (most recent call last):\n";
      text += utf8_lossy(joined.get(), probe);
    } else {
      probe.discard_error();
      text += "<traceback could not be formatted>";
    }
  }
  text += " }";
  return text;
}

void abort_on_api_failure() {
  if (PyErr_Occurred()) write_error(fetch_normalized());
  support::panic("Python API call failed");
}

}  // namespace karvel::python
