// lib.cpp: the module karvel: its initialiser, its function table and the six argument wrappers.
#include <Python.h>

#include <array>
#include <cstdint>
#include <utility>

#include "doc_strings.hpp"
#include "entry_points.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/ref.hpp"
#include "support/interrupt.hpp"

namespace karvel {
namespace {

using python::ErrorAlreadySet;
using python::ParameterTable;
using python::Ref;

// ---------------------------------------------------------------------------------------------
// Argument conversion

// Replaces a pending exception whose type is exactly TypeError by TypeError
// "argument '<name>': <text>", keeping its cause; any other exception stays as it is.
void wrap_type_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type != PyExc_TypeError || value == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Ref old_type = Ref::steal_or_null(type);
  Ref old_value = Ref::steal_or_null(value);
  Ref old_traceback = Ref::steal_or_null(traceback);
  Ref text = Ref::steal_or_null(PyObject_Str(old_value.get()));
  if (!text) return;  // the error of str() is pending instead
  Ref wrapped = Ref::steal_or_null(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!wrapped) return;
  Ref replacement = Ref::steal_or_null(PyObject_CallOneArg(PyExc_TypeError, wrapped.get()));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(old_value.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// Converts one argument; a failure raised as exactly TypeError gets the parameter's name.
template <class Convert>
auto convert(const char* name, Convert&& conversion) -> decltype(conversion()) {
  try {
    return conversion();
  } catch (const ErrorAlreadySet&) {
    wrap_type_error(name);
    throw;
  }
}

// The slot's object, or the default when the argument was not given.
template <class T, class Convert>
T or_default(PyObject* slot, const char* name, T fallback, Convert&& conversion) {
  if (slot == nullptr) return fallback;
  return convert(name, [&] { return conversion(slot); });
}

// ---------------------------------------------------------------------------------------------
// Result conversion

Ref new_tuple(std::initializer_list<Ref> items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) python::abort_on_api_failure();
  Py_ssize_t i = 0;
  for (const Ref& item : items) {
    PyTuple_SET_ITEM(tuple, i++, Py_NewRef(item.get()));
  }
  return Ref::steal(tuple);
}

Ref stats_to_tuple(const StatsResult& r) {
  using python::new_float;
  return new_tuple(
      {new_float(r.correlation),
       new_tuple({new_float(r.min_cost), new_float(r.avg_cost), new_float(r.max_cost)}),
       new_tuple({new_float(r.min_rmsd), new_float(r.avg_rmsd), new_float(r.max_rmsd)}),
       new_tuple({new_float(r.min_cost_rmsd), new_float(r.max_cost_rmsd)})});
}

// Each structure's storage is released as soon as it has been converted. The collector stays
// paused for the whole list. Millions of structures take seconds, so the conversion can be
// interrupted too.
Ref structures_to_list(std::vector<Structure> structures) {
  const python::CollectorPause pause;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(structures.size()));
  if (list == nullptr) python::abort_on_api_failure();
  Ref owner = Ref::steal(list);
  support::InterruptPoll poll;
  for (std::size_t i = 0; i < structures.size(); ++i) {
    Ref item = python::try_structure_to_list(structures[i]);
    if (!item) python::abort_on_api_failure();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release());
    Structure().swap(structures[i]);
    poll.tick();
  }
  return owner;
}

// ---------------------------------------------------------------------------------------------
// Parameter tables and argument wrappers

constexpr const char* STATS_NAMES[] = {"seq",
                                       "gt",
                                       "cost",
                                       "sample_size",
                                       "method",
                                       "thermalization_factor",
                                       "autocorrelation_factor",
                                       "lattice",
                                       "arc_length",
                                       "kmin",
                                       "dmax",
                                       "pbar"};
constexpr const char* SAMPLE_SOLUTIONS_NAMES[] = {
    "len",     "sample_size", "method", "thermalization_factor", "autocorrelation_factor",
    "lattice", "arc_length",  "pbar"};
constexpr const char* MINIMIZE_RMSD_NAMES[] = {"gt", "lattice", "arc_length", "pbar"};
constexpr const char* MINIMIZE_COST_NAMES[] = {"seq",  "cost", "lattice", "arc_length",
                                               "kmin", "dmax", "pbar"};
constexpr const char* RMSD_NAMES[] = {"sol", "gt"};

constexpr ParameterTable STATS_TABLE{"stats", STATS_NAMES, 3};
constexpr ParameterTable CORRELATION_TABLE{"correlation", STATS_NAMES, 3};
constexpr ParameterTable SAMPLE_SOLUTIONS_TABLE{"sample_solutions", SAMPLE_SOLUTIONS_NAMES, 1};
constexpr ParameterTable MINIMIZE_RMSD_TABLE{"minimize_rmsd", MINIMIZE_RMSD_NAMES, 1};
constexpr ParameterTable MINIMIZE_COST_TABLE{"minimize_cost", MINIMIZE_COST_NAMES, 2};
constexpr ParameterTable RMSD_TABLE{"rmsd", RMSD_NAMES, 2};

constexpr double DEFAULT_ARC_LENGTH = 3.8;
constexpr double DEFAULT_DMAX = 7.8;

template <std::size_t N>
std::array<PyObject*, N> parse(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::array<PyObject*, N> slots{};
  python::parse_arguments(table, args, nargs, kwnames, slots);
  return slots;
}

StatsArguments convert_stats_arguments(const ParameterTable& table, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  const auto s = parse<12>(table, args, nargs, kwnames);
  StatsArguments a{};
  a.seq = convert("seq", [&] { return python::text(s[0]); });
  a.gt = convert("gt", [&] { return python::models(s[1]); });
  a.cost = s[2];
  a.sample_size = or_default(s[3], "sample_size", 10000u, python::count);
  a.method = convert("method", [&] { return python::optional_text(s[4]); });
  a.thermalization_factor = or_default(s[5], "thermalization_factor", 100u, python::count);
  a.autocorrelation_factor = or_default(s[6], "autocorrelation_factor", 10u, python::count);
  a.lattice = or_default(s[7], "lattice", std::string_view("tetrahedral"), python::text_view);
  a.arc_length = or_default(s[8], "arc_length", DEFAULT_ARC_LENGTH, python::real);
  a.kmin = or_default(s[9], "kmin", 1u, python::count);
  a.dmax = or_default(s[10], "dmax", DEFAULT_DMAX, python::real);
  a.pbar = or_default(s[11], "pbar", false, python::flag);
  return a;
}

Ref stats_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return stats_to_tuple(stats(convert_stats_arguments(STATS_TABLE, args, nargs, kwnames)));
}

Ref correlation_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::new_float(
      correlation(convert_stats_arguments(CORRELATION_TABLE, args, nargs, kwnames)));
}

Ref sample_solutions_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto s = parse<8>(SAMPLE_SOLUTIONS_TABLE, args, nargs, kwnames);
  const std::uint32_t len = convert("len", [&] { return python::count(s[0]); });
  const std::uint32_t sample_size = or_default(s[1], "sample_size", 10000u, python::count);
  const std::string_view method =
      or_default(s[2], "method", std::string_view("pivot"), python::text_view);
  const std::uint32_t thermalization_factor =
      or_default(s[3], "thermalization_factor", 10u, python::count);
  const std::uint32_t autocorrelation_factor =
      or_default(s[4], "autocorrelation_factor", 10u, python::count);
  const std::string_view lattice =
      or_default(s[5], "lattice", std::string_view("tetrahedral"), python::text_view);
  const double arc_length = or_default(s[6], "arc_length", DEFAULT_ARC_LENGTH, python::real);
  const bool pbar = or_default(s[7], "pbar", false, python::flag);
  return structures_to_list(sample_solutions(len, sample_size, method, thermalization_factor,
                                             autocorrelation_factor, lattice, arc_length, pbar));
}

Ref minimize_rmsd_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto s = parse<4>(MINIMIZE_RMSD_TABLE, args, nargs, kwnames);
  std::vector<Structure> gt = convert("gt", [&] { return python::models(s[0]); });
  const std::string_view lattice =
      or_default(s[1], "lattice", std::string_view("tetrahedral"), python::text_view);
  const double arc_length = or_default(s[2], "arc_length", DEFAULT_ARC_LENGTH, python::real);
  const bool pbar = or_default(s[3], "pbar", false, python::flag);
  return python::structure_to_list(minimize_rmsd(std::move(gt), lattice, arc_length, pbar));
}

Ref minimize_cost_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto s = parse<7>(MINIMIZE_COST_TABLE, args, nargs, kwnames);
  std::string seq = convert("seq", [&] { return python::text(s[0]); });
  PyObject* cost = s[1];
  const std::string_view lattice =
      or_default(s[2], "lattice", std::string_view("tetrahedral"), python::text_view);
  const double arc_length = or_default(s[3], "arc_length", DEFAULT_ARC_LENGTH, python::real);
  const std::uint32_t kmin = or_default(s[4], "kmin", 1u, python::count);
  const double dmax = or_default(s[5], "dmax", DEFAULT_DMAX, python::real);
  const bool pbar = or_default(s[6], "pbar", false, python::flag);
  return python::structure_to_list(
      minimize_cost(std::move(seq), cost, lattice, arc_length, kmin, dmax, pbar));
}

Ref rmsd_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto s = parse<2>(RMSD_TABLE, args, nargs, kwnames);
  Structure sol = convert("sol", [&] { return python::structure(s[0]); });
  std::vector<Structure> gt = convert("gt", [&] { return python::models(s[1]); });
  return python::new_float(rmsd(std::move(sol), std::move(gt)));
}

// One entry point per function: the wrapper inside the call guard.
template <Ref (*Wrapper)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* method_trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return python::call_guard([&] { return Wrapper(args, nargs, kwnames); });
}

template <Ref (*Wrapper)(PyObject* const*, Py_ssize_t, PyObject*)>
constexpr PyCFunction entry() {
  // The fast call with keywords has its own signature; the flags tell the interpreter.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<Wrapper>));
}

constexpr int METHOD_FLAGS = METH_FASTCALL | METH_KEYWORDS;  // 0x82

PyMethodDef method_definitions[] = {
    {"stats", entry<stats_wrapper>(), METHOD_FLAGS, doc::STATS},
    {"correlation", entry<correlation_wrapper>(), METHOD_FLAGS, doc::CORRELATION},
    {"sample_solutions", entry<sample_solutions_wrapper>(), METHOD_FLAGS, doc::SAMPLE_SOLUTIONS},
    {"minimize_rmsd", entry<minimize_rmsd_wrapper>(), METHOD_FLAGS, doc::MINIMIZE_RMSD},
    {"minimize_cost", entry<minimize_cost_wrapper>(), METHOD_FLAGS, doc::MINIMIZE_COST},
    {"rmsd", entry<rmsd_wrapper>(), METHOD_FLAGS, doc::RMSD},
};

// ---------------------------------------------------------------------------------------------
// Module attributes made on demand

constexpr const char* PANIC_EXCEPTION_NAME = "PanicException";

// The module's __getattr__: "PanicException" is looked up here, not in the module's dict, so that
// the type is still made on first use (an abort, or the first time someone asks for it, such as
// pickle looking the type up by name).
Ref module_getattr(PyObject* module, PyObject* name) {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, PANIC_EXCEPTION_NAME) == 0) {
    return Ref::borrow(python::panic_exception_type());
  }
  // The same AttributeError as the interpreter's own, with the name and the object it uses to
  // suggest a close name.
  Ref text = Ref::steal(PyUnicode_FromFormat("module 'karvel' has no attribute '%S'", name));
  Ref args = Ref::steal(PyTuple_Pack(1, text.get()));
  Ref keywords = Ref::steal(Py_BuildValue("{sOsO}", "name", name, "obj", module));
  Ref error = Ref::steal(PyObject_Call(PyExc_AttributeError, args.get(), keywords.get()));
  PyErr_SetObject(PyExc_AttributeError, error.get());
  throw ErrorAlreadySet{};
}

// The module's __dir__: its attributes and the type handed out by __getattr__.
Ref module_dir(PyObject* module) {
  Ref names = Ref::steal(PyDict_Keys(PyModule_GetDict(module)));
  Ref panic_name = Ref::steal(PyUnicode_FromString(PANIC_EXCEPTION_NAME));
  const int listed = PySequence_Contains(names.get(), panic_name.get());
  if (listed < 0) throw ErrorAlreadySet{};
  if (listed == 0 && PyList_Append(names.get(), panic_name.get()) < 0) throw ErrorAlreadySet{};
  if (PyList_Sort(names.get()) < 0) throw ErrorAlreadySet{};
  return names;
}

PyObject* getattr_entry(PyObject* module, PyObject* name) noexcept {
  return python::call_guard([&] { return module_getattr(module, name); });
}

PyObject* dir_entry(PyObject* module, PyObject* /*unused*/) noexcept {
  return python::call_guard([&] { return module_dir(module); });
}

PyMethodDef hook_definitions[] = {
    {"__getattr__", getattr_entry, METH_O, nullptr},
    {"__dir__", dir_entry, METH_NOARGS, nullptr},
};

// The version of the package this module was built from.
#ifndef KARVEL_VERSION
#error "KARVEL_VERSION must name the package version"
#endif
constexpr const char* VERSION = KARVEL_VERSION;

// __version__ and the attribute hooks; none of them is a function of __all__.
void add_module_attributes(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  for (PyMethodDef& definition : hook_definitions) {
    Ref hook = Ref::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
    if (PyObject_SetAttrString(module, definition.ml_name, hook.get()) < 0) {
      throw ErrorAlreadySet{};
    }
  }
  if (PyModule_AddStringConstant(module, "__version__", VERSION) < 0) throw ErrorAlreadySet{};
}

// ---------------------------------------------------------------------------------------------
// The module

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "karvel",
    "A Python module implemented in native code (C++).",
    0,        // no per-module state
    nullptr,  // functions are added after creation
    nullptr,  // single-phase: no slots
    nullptr,
    nullptr,
    nullptr,
};

// The module (a strong reference kept for the rest of the process), made by the main
// interpreter.
PyObject* module_object = nullptr;

void add_module_functions(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  for (PyMethodDef& definition : method_definitions) {
    Ref function = Ref::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    Ref all = Ref::steal_or_null(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
      PyErr_Clear();
      all = Ref::steal(PyList_New(0));
      if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw ErrorAlreadySet{};
    }
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) < 0) {
      PyErr_Clear();
      support::panic("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw ErrorAlreadySet{};
  }
}

Ref create_module() {
  // The owner is the main interpreter, whoever imports first: the module lives as long as the
  // process, and a sub-interpreter that took it would lock the main one out even after it is gone.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "karvel does not support sub-interpreters: only the main interpreter can "
                    "import it");
    throw ErrorAlreadySet{};
  }
  if (module_object != nullptr) return Ref::borrow(module_object);
  Ref module = Ref::steal(PyModule_Create2(&module_definition, 1013));
  add_module_functions(module.get());
  add_module_attributes(module.get());
  python::install_interrupt_check();
  module_object = Py_NewRef(module.get());
  return module;
}

}  // namespace
}  // namespace karvel

PyMODINIT_FUNC PyInit_karvel() {
  return karvel::python::call_guard([] { return karvel::create_module(); });
}
