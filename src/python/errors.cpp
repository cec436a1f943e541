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
std::string text_of(PyObject* value) {
  Ref text = Ref::steal_or_null(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!text) {
    PyErr_Clear();
    return DEFAULT_ABORT_TEXT;
  }
  return utf8_lossy(text.get());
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

PanicWithCause::PanicWithCause(std::string message, Ref cause)
    : support::Panic(std::move(message)),
      cause_(cause.release(), [](PyObject* object) { Py_XDECREF(object); }) {}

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
  try {
    PyObject* type = panic_exception_type();
    const std::string& message = abort.message();
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    Ref value = Ref::steal(PyObject_CallOneArg(type, text.get()));
    const auto* caused = dynamic_cast<const PanicWithCause*>(&abort);
    if (caused != nullptr && caused->cause() != nullptr) {
      PyException_SetCause(value.get(), Py_NewRef(caused->cause()));  // steals the reference
    }
    PyErr_SetObject(type, value.get());
  } catch (const ErrorAlreadySet&) {
    // The pending error of the failed step is the best that can be reported.
  } catch (...) {
    PyErr_NoMemory();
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

FetchedError fetch_error() {
  ensure_error_pending();
  FetchedError error = fetch_normalized();

  if (panic_type != nullptr && error.type &&
      PyErr_GivenExceptionMatches(error.type.get(), panic_type)) {
    std::string message = text_of(error.value.get());
    PySys_WriteStderr(
        "--- karvel: a PanicException came back from Python code; the call aborts with its "
        "message ---\n");
    PySys_WriteStderr("Python stack trace below:\n");
    write_error(error);
    support::panic_silently(std::move(message));
  }
  return error;
}

void panic_with_cause(std::string message, FetchedError error, std::source_location where) {
  support::report_abort(message, where);
  throw PanicWithCause(std::move(message), std::move(error.value));
}

std::string describe_error(const FetchedError& error) {
  std::string text = "PyErr { type: ";
  text += error.type ? repr_lossy(error.type.get()) : std::string("None");
  text += ", value: ";
  text += error.value ? repr_lossy(error.value.get()) : std::string("None");
  text += ", traceback: ";
  if (!error.traceback) {
    text += "None";
  } else {
    Ref module = Ref::steal_or_null(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal_or_null(PyObject_CallMethod(module.get(), "format_tb", "O",
                                                                error.traceback.get()))
                       : Ref();
    Ref empty = Ref::steal_or_null(PyUnicode_FromString(""));
    Ref joined =
        lines && empty ? Ref::steal_or_null(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    if (joined) {
      text += "Traceback (most recent call last):\n";
      text += utf8_lossy(joined.get());
    } else {
      PyErr_Clear();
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
