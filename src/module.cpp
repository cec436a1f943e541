// module.cpp: the module karvel: its initialiser, its function table and the six argument wrappers.
#include <Python.h>

#include <array>
#include <cstdint>
#include <utility>

#include "doc_strings.hpp"
#include "minimize.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/cost_argument.hpp"
#include "python/error_stream.hpp"
#include "python/errors.hpp"
#include "python/interrupt_check.hpp"
#include "python/ref.hpp"
#include "python/results.hpp"
#include "rmsd.hpp"
#include "sampling.hpp"
#include "statistics.hpp"
#include "support/panic.hpp"

namespace karvel {
namespace {

using python::Arguments;
using python::ErrorAlreadySet;
using python::ParameterTable;
using python::Ref;
using python::throw_if_negative;

// ---------------------------------------------------------------------------------------------
// Parameter tables

constexpr std::array STATS_NAMES{"seq",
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

constexpr ParameterTable STATS_TABLE{"stats", STATS_NAMES, 3};
constexpr std::uint32_t DEFAULT_STATS_THERMALIZATION_FACTOR = 100;
constexpr ParameterTable CORRELATION_TABLE{"correlation", STATS_NAMES, 3};
constexpr ParameterTable SAMPLE_SOLUTIONS_TABLE{
    "sample_solutions",
    std::array{"len", "sample_size", "method", "thermalization_factor", "autocorrelation_factor",
               "lattice", "arc_length", "pbar"},
    1};
constexpr std::uint32_t DEFAULT_SAMPLE_SOLUTIONS_THERMALIZATION_FACTOR = 10;
constexpr ParameterTable MINIMIZE_RMSD_TABLE{"minimize_rmsd",
                                             std::array{"gt", "lattice", "arc_length", "pbar"}, 1};
constexpr ParameterTable MINIMIZE_COST_TABLE{
    "minimize_cost", std::array{"seq", "cost", "lattice", "arc_length", "kmin", "dmax", "pbar"}, 2};
constexpr ParameterTable RMSD_TABLE{"rmsd", std::array{"sol", "gt"}, 2};

// ---------------------------------------------------------------------------------------------
// The options several functions share, each converted in one place with its default

constexpr std::uint32_t DEFAULT_SAMPLE_SIZE = 10000;
constexpr std::uint32_t DEFAULT_AUTOCORRELATION_FACTOR = 10;
constexpr double DEFAULT_ARC_LENGTH = 3.8;
constexpr std::uint32_t DEFAULT_KMIN = 1;
constexpr double DEFAULT_DMAX = 7.8;

// The lattice to walk on and the length of its bonds.
struct LatticeOptions {
  std::string_view name;
  double arc_length;
};

template <const auto& Table>
LatticeOptions lattice_options(const Arguments<Table>& a) {
  // A braced list is evaluated in order: the lattice is converted first, as it comes first.
  return {a.get_or("lattice", std::string_view("tetrahedral"), python::text_view),
          a.get_or("arc_length", DEFAULT_ARC_LENGTH, python::real)};
}

// Which pairs of residues are in contact: at least kmin apart in the chain, at most dmax apart
// in space.
struct ContactOptions {
  std::uint32_t kmin;
  double dmax;
};

template <const auto& Table>
ContactOptions contact_options(const Arguments<Table>& a) {
  return {a.get_or("kmin", DEFAULT_KMIN, python::count),
          a.get_or("dmax", DEFAULT_DMAX, python::real)};
}

// Whether to draw the progress bar.
template <const auto& Table>
bool pbar_option(const Arguments<Table>& a) {
  return a.get_or("pbar", false, python::flag);
}

// ---------------------------------------------------------------------------------------------
// Argument wrappers

template <const auto& Table>
StatsArguments convert_stats_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = python::parse_arguments<Table>(args, nargs, kwnames);
  StatsArguments s{};
  s.seq = a.get("seq", python::text);
  s.gt = a.get("gt", python::models);
  s.sample_size = a.get_or("sample_size", DEFAULT_SAMPLE_SIZE, python::count);
  s.method = a.get("method", python::optional_text);
  s.thermalization_factor =
      a.get_or("thermalization_factor", DEFAULT_STATS_THERMALIZATION_FACTOR, python::count);
  s.autocorrelation_factor =
      a.get_or("autocorrelation_factor", DEFAULT_AUTOCORRELATION_FACTOR, python::count);
  const LatticeOptions lattice = lattice_options(a);
  s.lattice = lattice.name;
  s.arc_length = lattice.arc_length;
  const ContactOptions contact = contact_options(a);
  s.pbar = pbar_option(a);
  // Built once every argument is converted: a Lua cost's chunk runs here.
  s.cost = python::build_cost(a["cost"], s.seq, contact.kmin, contact.dmax);
  return s;
}

Ref stats_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::stats_to_tuple(stats(convert_stats_arguments<STATS_TABLE>(args, nargs, kwnames)));
}

Ref correlation_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::new_float(
      correlation(convert_stats_arguments<CORRELATION_TABLE>(args, nargs, kwnames)));
}

Ref sample_solutions_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = python::parse_arguments<SAMPLE_SOLUTIONS_TABLE>(args, nargs, kwnames);
  const std::uint32_t len = a.get("len", python::count);
  const std::uint32_t sample_size = a.get_or("sample_size", DEFAULT_SAMPLE_SIZE, python::count);
  const std::string_view method = a.get_or("method", std::string_view("pivot"), python::text_view);
  const std::uint32_t thermalization_factor = a.get_or(
      "thermalization_factor", DEFAULT_SAMPLE_SOLUTIONS_THERMALIZATION_FACTOR, python::count);
  const std::uint32_t autocorrelation_factor =
      a.get_or("autocorrelation_factor", DEFAULT_AUTOCORRELATION_FACTOR, python::count);
  const LatticeOptions lattice = lattice_options(a);
  const bool pbar = pbar_option(a);
  return python::structures_to_list(sample_solutions(len, sample_size, method,
                                                     thermalization_factor, autocorrelation_factor,
                                                     lattice.name, lattice.arc_length, pbar));
}

Ref minimize_rmsd_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = python::parse_arguments<MINIMIZE_RMSD_TABLE>(args, nargs, kwnames);
  std::vector<Structure> gt = a.get("gt", python::models);
  const LatticeOptions lattice = lattice_options(a);
  const bool pbar = pbar_option(a);
  return python::structure_to_list(
      minimize_rmsd(std::move(gt), lattice.name, lattice.arc_length, pbar));
}

Ref minimize_cost_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = python::parse_arguments<MINIMIZE_COST_TABLE>(args, nargs, kwnames);
  std::string seq = a.get("seq", python::text);
  const LatticeOptions lattice = lattice_options(a);
  const ContactOptions contact = contact_options(a);
  const bool pbar = pbar_option(a);
  Cost cost = python::build_cost(a["cost"], seq, contact.kmin, contact.dmax);
  return python::structure_to_list(
      minimize_cost(std::move(seq), std::move(cost), lattice.name, lattice.arc_length, pbar));
}

Ref rmsd_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = python::parse_arguments<RMSD_TABLE>(args, nargs, kwnames);
  const Structure sol = a.get("sol", python::structure);
  const GroundTruth gt = a.get("gt", python::ground_truth);
  return python::new_float(min_rmsd(gt, sol));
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
  python::raise_error(PyExc_AttributeError, error.get());
}

// The module's __dir__: its attributes and the type handed out by __getattr__.
Ref module_dir(PyObject* module) {
  Ref names = Ref::steal(PyDict_Keys(PyModule_GetDict(module)));
  Ref panic_name = Ref::steal(PyUnicode_FromString(PANIC_EXCEPTION_NAME));
  const int listed = throw_if_negative(PySequence_Contains(names.get(), panic_name.get()));
  if (listed == 0) throw_if_negative(PyList_Append(names.get(), panic_name.get()));
  throw_if_negative(PyList_Sort(names.get()));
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
    throw_if_negative(PyObject_SetAttrString(module, definition.ml_name, hook.get()));
  }
  throw_if_negative(PyModule_AddStringConstant(module, "__version__", VERSION));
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
      throw_if_negative(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) < 0) {
      PyErr_Clear();
      support::panic("could not append __name__ to __all__");
    }
    throw_if_negative(PyObject_SetAttr(module, name.get(), function.get()));
  }
}

Ref create_module() {
  // The owner is the main interpreter, whoever imports first: the module lives as long as the
  // process, and a sub-interpreter that took it would lock the main one out even after it is gone.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    python::raise_error(PyExc_ImportError,
                        "karvel does not support sub-interpreters: only the main interpreter can "
                        "import it");
  }
  if (module_object != nullptr) return Ref::borrow(module_object);
  // The API version the module is built against (1013 for every Python 3).
  Ref module = Ref::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
  add_module_functions(module.get());
  add_module_attributes(module.get());
  python::install_interrupt_check();
  python::install_error_stream();
  module_object = Py_NewRef(module.get());
  return module;
}

}  // namespace
}  // namespace karvel

PyMODINIT_FUNC PyInit_karvel() {
  return karvel::python::call_guard([] { return karvel::create_module(); });
}
