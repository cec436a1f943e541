// fake_cost.hpp: a cost for the C++ tests, standing where a Python callable stands in the module.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cost.hpp"
#include "structure.hpp"

namespace karvel::testing {

// What a fake cost gives and what it saw: `value` makes the value of the call numbered `call`
// (from 0) for `structure`; every structure scored is kept, in call order.
struct FakeCost {
  using Value = std::function<double(std::size_t call, const Structure& structure)>;

  explicit FakeCost(Value v) : value(std::move(v)) {}

  Value value;
  std::vector<Structure> seen;
  std::vector<std::string> seqs;
};

inline double evaluate_fake(const PythonCost& cost, const Structure& structure) {
  FakeCost& fake = *static_cast<FakeCost*>(cost.callable);
  const std::size_t call = fake.seen.size();
  fake.seen.push_back(structure);
  fake.seqs.push_back(cost.seq);
  return fake.value(call, structure);
}

// The Python cost of `seq` whose callable is `fake`, which must outlive it.
inline Cost fake_cost(FakeCost& fake, std::string seq) {
  return PythonCost{std::move(seq), &fake, &evaluate_fake};
}

}  // namespace karvel::testing
