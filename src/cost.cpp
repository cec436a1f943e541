// cost.cpp: the dispatch of a cost to its kind.
#include "cost.hpp"

namespace karvel {

double evaluate_cost(const Cost& cost, const Structure& structure) {
  switch (cost.index()) {
    case 0: {
      const PythonCost& python = *std::get_if<PythonCost>(&cost);
      return python.evaluate(python, structure);
    }
    case 1:
      return evaluate_lua_cost(*std::get_if<LuaCost>(&cost), structure);
    default:
      return evaluate_contact_energy(*std::get_if<ContactEnergyCost>(&cost), structure);
  }
}

}  // namespace karvel
