// python/error_stream.cpp: sys.stderr as the error stream, when it is not the process's fd 2.
//
// A notebook kernel replaces sys.stderr by a stream of its own and forwards what reaches fd 2
// from a thread that cannot run while a call holds the interpreter: a bar written to fd 2 shows
// only when the call has ended, all its redraws at once, and redirect_stderr never sees it. So a
// writer asks sys.stderr, once for a bar or a report, whether it is fd 2; when it is not, the text
// goes through its write() and flush(), which a kernel's stream hands to its sending thread and
// waits for.
//
// The stream's methods are Python code. What they raise is handled as the answer to a probe: an
// Exception is the stream's own failure ("not fd 2" from fileno(), "no terminal" from isatty(), a
// failed write reported on fd 2); anything else (KeyboardInterrupt, SystemExit, PanicException)
// is a request to stop, never swallowed (see support::OnStop for where it goes).
#include "python/error_stream.hpp"

#include <Python.h>

#include <climits>
#include <csignal>
#include <string>
#include <string_view>

#include "python/errors.hpp"
#include "python/ref.hpp"
#include "support/error_stream.hpp"
#include "support/interrupt.hpp"

namespace karvel::python {

namespace {

using support::OnStop;
using support::WriteResult;

// The names of the stream's methods, interned once: a redraw or a report then makes no name.
struct MethodNames {
  PyObject* fileno;
  PyObject* isatty;
  PyObject* write;
  PyObject* flush;
};

// Null when a name cannot be made (a refused allocation), which leaves the text on fd 2.
const MethodNames* method_names() {
  static const MethodNames* names = []() -> const MethodNames* {
    PyObject* made[] = {PyUnicode_InternFromString("fileno"), PyUnicode_InternFromString("isatty"),
                        PyUnicode_InternFromString("write"), PyUnicode_InternFromString("flush")};
    for (PyObject* name : made) {
      if (name == nullptr) {
        for (PyObject* other : made) Py_XDECREF(other);
        PyErr_Clear();
        return nullptr;
      }
    }
    return new MethodNames{made[0], made[1], made[2], made[3]};
  }();
  return names;
}

// The exception pending when the stream is used, put aside while its code runs and put back
// after it: a bar closed while a KeyboardInterrupt or an error unwinds the call, or an abort
// reported while one is pending, must neither run Python code with it set nor lose it.
class PutAside {
 public:
  PutAside() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }
  PutAside(const PutAside&) = delete;
  PutAside& operator=(const PutAside&) = delete;
  ~PutAside() {
#if PY_VERSION_HEX >= 0x030C0000
    if (value_ != nullptr) PyErr_SetRaisedException(value_);
#else
    if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
#endif
  }

  // Whether the call is already ending with a KeyboardInterrupt.
  bool interrupting() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* kind = value_;
#else
    PyObject* kind = type_;
#endif
    return kind != nullptr && PyErr_GivenExceptionMatches(kind, PyExc_KeyboardInterrupt) != 0;
  }

  // Drops the exception put aside: a request to stop from the stream ends the call instead.
  void drop() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    Py_CLEAR(type_);
    Py_CLEAR(traceback_);
#endif
    Py_CLEAR(value_);
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
  PyObject* value_ = nullptr;
};

// Takes the pending Exception out and returns its message: its str(), or its type's name when
// that is empty or cannot be had. A request to stop raised by str() is left pending instead.
std::string take_message() {
  const FetchedError error = fetch_normalized();
  std::string text;
  if (!error.value) return "unknown error";
  Ref str = Ref::steal_or_null(PyObject_Str(error.value.get()));
  if (!str && !PyErr_ExceptionMatches(PyExc_Exception)) return text;
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    text.assign(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();  // an Exception of str() or of the encoding: the type's name will do
  }
  if (text.empty()) text = Py_TYPE(error.value.get())->tp_name;
  return text;
}

// A request to stop is pending. With OnStop::interrupt it ends the call as itself (a
// PanicException aborts it with its text, as every PanicException coming back from Python code
// does), and what was put aside is dropped. With OnStop::defer it is taken out: a
// KeyboardInterrupt becomes a pending SIGINT again, which the interpreter's handler raises at its
// next check, right after the call (as for a Ctrl-C during a write to fd 2), unless the call
// already ends with one; anything else goes to sys.unraisablehook.
WriteResult stop(OnStop on_stop, PutAside& saved) {
  if (on_stop == OnStop::interrupt) {
    saved.drop();
    FetchedError error = fetch_error();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.value.release());
#else
    PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
#endif
    throw support::Interrupted();
  }
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    if (!saved.interrupting()) PyErr_SetInterruptEx(SIGINT);
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
  return WriteResult::stopped;
}

// After a call into the stream failed: an Exception is the stream's failure, taken out (its
// message into `message` when one is wanted); anything else is a request to stop.
WriteResult fail(OnStop on_stop, PutAside& saved, std::string* message) {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    if (message == nullptr) {
      PyErr_Clear();
      return WriteResult::failed;
    }
    *message = take_message();
    if (!PyErr_Occurred()) return WriteResult::failed;
  }
  return stop(on_stop, saved);
}

support::HostStream open_stream(OnStop on_stop) {
  // Without the interpreter held on this thread there is no Python code to run: fd 2.
  if (Py_IsInitialized() == 0 || PyGILState_Check() == 0) return {};
  PutAside saved;
  const MethodNames* names = method_names();
  PyObject* stream = PySys_GetObject("stderr");  // borrowed; none when missing
  if (names == nullptr || stream == nullptr || stream == Py_None) return {};
  Ref held = Ref::borrow(stream);

  int fd = -1;
  Ref number = Ref::steal_or_null(PyObject_CallMethodNoArgs(stream, names->fileno));
  const long n = number ? PyLong_AsLong(number.get()) : -1;
  if (n == -1 && PyErr_Occurred()) {
    // No descriptor, or not one it can name: not fd 2.
    if (fail(on_stop, saved, nullptr) == WriteResult::stopped) return {};
  } else if (n == 2) {
    return {};
  } else if (n >= 0 && n <= INT_MAX) {
    fd = static_cast<int>(n);
  }

  Ref answer = Ref::steal_or_null(PyObject_CallMethodNoArgs(stream, names->isatty));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0 && fail(on_stop, saved, nullptr) == WriteResult::stopped) return {};
  return {held.release(), truth == 1, fd};
}

WriteResult write_stream(void* handle, std::string_view text, OnStop on_stop,
                         std::string& message) {
  PyObject* stream = static_cast<PyObject*>(handle);
  const MethodNames* names = method_names();  // made when the stream was opened
  PutAside saved;
  Ref str = Ref::steal_or_null(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!str) return fail(on_stop, saved, &message);
  Ref written = Ref::steal_or_null(PyObject_CallMethodOneArg(stream, names->write, str.get()));
  if (!written) return fail(on_stop, saved, &message);
  Ref flushed = Ref::steal_or_null(PyObject_CallMethodNoArgs(stream, names->flush));
  if (!flushed) return fail(on_stop, saved, &message);
  return WriteResult::written;
}

void release_stream(void* handle) noexcept { Py_DECREF(static_cast<PyObject*>(handle)); }

constexpr support::ErrorStreamHooks SYS_STDERR{&open_stream, &write_stream, &release_stream};

}  // namespace

void install_error_stream() noexcept { support::set_error_stream_hooks(&SYS_STDERR); }

}  // namespace karvel::python
