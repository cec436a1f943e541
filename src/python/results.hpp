// python/results.hpp: the results of the six functions as new Python objects.
#pragma once

#include <Python.h>

#include <vector>

#include "python/ref.hpp"
#include "statistics.hpp"
#include "structure.hpp"

namespace karvel::python {

// Keeps the interpreter's cyclic collector from running while it lives, and puts back the state
// it found (on, or already off by the caller's choice) however the scope is left, an abort
// included. A result of many lists would otherwise start a collection every few hundred of them,
// each one traversing the lists made so far; none of them can be part of a cycle yet.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Result conversions. Each returns a new reference; a failure prints the pending error and aborts
// with "Python API call failed".
Ref new_float(double value);
// A structure as a result, built with the collector paused.
Ref structure_to_list(const Structure& structure);
// The list of [x, y, z] lists, or an empty Ref with the interpreter's error pending when it
// cannot be made. The collector is left as it is.
Ref try_structure_to_list(const Structure& structure);
// The result of stats: (correlation, (min, avg, max cost), (min, avg, max RMSD), (RMSD at the
// least cost, RMSD at the greatest)).
Ref stats_to_tuple(const StatsResult& result);
// The structures of sample_solutions, each released as soon as it is converted.
Ref structures_to_list(std::vector<Structure> structures);

}  // namespace karvel::python
