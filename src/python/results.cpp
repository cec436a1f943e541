// python/results.cpp: the results of the six functions as new Python objects.
#include "python/results.hpp"

#include <initializer_list>
#include <utility>

#include "python/errors.hpp"
#include "support/interrupt.hpp"

namespace karvel::python {

namespace {

Ref new_tuple(std::initializer_list<Ref> items) {
  Ref tuple = Ref::steal(abort_if_null(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (const Ref& item : items) {
    PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item.get()));
  }
  return tuple;
}

}  // namespace

Ref new_float(double value) { return Ref::steal(abort_if_null(PyFloat_FromDouble(value))); }

Ref try_structure_to_list(const Structure& structure) {
  Ref list = Ref::steal_or_null(PyList_New(static_cast<Py_ssize_t>(structure.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < structure.size(); ++i) {
    const Point& p = structure[i];
    PyObject* xyz = PyList_New(3);
    if (xyz == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), xyz);
    const double values[3] = {p.x, p.y, p.z};
    for (Py_ssize_t k = 0; k < 3; ++k) {
      PyObject* f = PyFloat_FromDouble(values[k]);
      if (f == nullptr) return Ref();
      PyList_SET_ITEM(xyz, k, f);
    }
  }
  return list;
}

Ref structure_to_list(const Structure& structure) {
  const CollectorPause pause;
  Ref list = try_structure_to_list(structure);
  if (!list) abort_on_api_failure();
  return list;
}

Ref stats_to_tuple(const StatsResult& r) {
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
  const CollectorPause pause;
  Ref list = Ref::steal(abort_if_null(PyList_New(static_cast<Py_ssize_t>(structures.size()))));
  support::InterruptPoll poll;
  for (std::size_t i = 0; i < structures.size(); ++i) {
    Ref item = structure_to_list(structures[i]);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    Structure().swap(structures[i]);
    poll.tick();
  }
  return list;
}

}  // namespace karvel::python
