// names.hpp: the method and lattice names of the Python functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coilwalk/lattice.hpp"
#include "method.hpp"

namespace karvel {

using coilwalk::LatticeKind;

// The method of `sample_solutions`: "pivot" (with the two factors), "dimerize" or "enumerate",
// compared byte by byte; anything else aborts with `Method "<name>" is not recognized !`.
SamplingMethod parse_method(const std::string& name, std::uint32_t thermalization_factor,
                            std::uint32_t autocorrelation_factor);

// The method of `stats` and `correlation`, where it is optional: none means "pivot". A refused
// name is shown as the optional it came in: `Method Some("<name>") is not recognized !`.
SamplingMethod parse_method(const std::optional<std::string>& name,
                            std::uint32_t thermalization_factor,
                            std::uint32_t autocorrelation_factor);

// "tetrahedral", "fcc", "bcc" or "cubic", compared byte by byte; anything else aborts with
// `Lattice "<name>" is not recognized !`.
LatticeKind parse_lattice(std::string_view name);

}  // namespace karvel
