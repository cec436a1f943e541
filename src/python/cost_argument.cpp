// python/cost_argument.cpp: recognising the cost argument, and calling a Python cost.
#include "python/cost_argument.hpp"

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "python/contact_energy_dict.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "python/results.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel::python {

namespace {

// The UTF-8 text of a str or str subclass, or nothing (with the error discarded, a probe) when the
// object is no text or does not encode.
std::optional<std::string_view> try_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    Probe(ProbePhase::call).discard_error();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// str() of the object for the "Cannot recognize" message. When str() raises, the error goes to
// the unraisable hook and a placeholder naming the type stands in. The abort has not begun: a
// request to stop ends the call at once, since the object is the caller's own and nothing would
// be lost.
std::string printable(PyObject* object) {
  Probe probe(ProbePhase::call);
  Ref text = Ref::steal_or_null(PyObject_Str(object));
  if (text) return utf8_lossy(text.get(), probe);
  probe.discard_error(object);
  Ref name = Ref::steal_or_null(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    return "<unprintable " + utf8_lossy(name.get(), probe) + " object>";
  }
  probe.discard_error();
  return "<unprintable object>";
}

// The cost's pending error ends the call: an abort with `what` and the error's description, the
// error as its cause. Ctrl-C while the cost runs arrives as its KeyboardInterrupt: the call then
// stops with that very exception, left pending with its traceback, instead of aborting. One that
// arrives while the error is described ends the call once the abort is made (ProbePhase::message).
[[noreturn]] void fail_cost(std::string_view what,
                            std::source_location where = std::source_location::current()) {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw support::Interrupted();
  FetchedError error = fetch_error();
  Probe probe(ProbePhase::message);
  std::string message = std::string(what) + describe_error(error, probe);
  panic_with_cause(std::move(message), std::move(error), probe.take_stop(), where);
}

double evaluate_python_cost(const PythonCost& cost, const Structure& structure) {
  PyObject* callable = static_cast<PyObject*>(cost.callable);
  Ref result;
  {
    Ref seq = Ref::steal_or_null(
        PyUnicode_DecodeUTF8(cost.seq.data(), static_cast<Py_ssize_t>(cost.seq.size()), nullptr));
    Ref coordinates = seq ? try_structure_to_list(structure) : Ref();
    if (coordinates) {
      PyObject* args[] = {seq.get(), coordinates.get()};
      result = Ref::steal_or_null(PyObject_Vectorcall(callable, args, 2, nullptr));
    }
    if (!result) fail_cost("Python function failed to run !: ");
  }
  try {
    return real(result.get());
  } catch (const ErrorAlreadySet&) {
    fail_cost("Python function did not return a float !: ");
  }
}

}  // namespace

Cost build_cost(PyObject* cost, std::string seq, std::uint32_t kmin, double dmax) {
  // 1. Any callable, even a tuple or dict subclass that defines __call__.
  if (PyCallable_Check(cost)) return PythonCost{std::move(seq), cost, &evaluate_python_cost};

  // 2. A tuple of exactly two texts: the Lua function's name, then the Lua source.
  if (PyTuple_Check(cost) && PyTuple_GET_SIZE(cost) == 2) {
    // Hold the items: nothing below runs Python code, but the tuple may be a subclass.
    Ref name_object = Ref::borrow(PyTuple_GET_ITEM(cost, 0));
    Ref source_object = Ref::borrow(PyTuple_GET_ITEM(cost, 1));
    if (std::optional<std::string_view> name = try_text(name_object.get())) {
      if (std::optional<std::string_view> source = try_text(source_object.get())) {
        return build_lua_cost(*name, *source, std::move(seq));
      }
    }
  }

  // 3. A dict of dicts of contact energies; one that cannot be read falls through.
  if (PyDict_Check(cost)) {
    Ref hold = Ref::borrow(cost);
    if (std::optional<ContactEnergyMap> energies = read_contact_energy_dict(cost)) {
      return build_contact_energy_cost(*energies, seq, kmin, dmax);
    }
  }

  // 4. Nothing else is a cost.
  support::panic("Cannot recognize " + printable(cost) + " !");
}

}  // namespace karvel::python
