// names.hpp: the method and lattice names of the Python functions, and the quoted form of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coilwalk/lattice.hpp"

namespace karvel {

using coilwalk::LatticeKind;

// The method record handed to the sampling driver.
struct SamplingMethod {
  enum class Tag : std::uint8_t { pivot = 0, dimerize = 1, enumerate = 2 };

  Tag tag;
  // Set for `Tag::pivot` only; 0 and never read for the other methods.
  std::uint32_t thermalization_factor;
  std::uint32_t autocorrelation_factor;
};

// The quoted (debug) form of a UTF-8 text: in double quotes, with `"` and `\` escaped, tab,
// carriage return, line feed and NUL as \t \r \n \0, every Grapheme_Extend or non-printable
// character as \u{hex}, everything else unchanged. A byte that is not part of well-formed UTF-8
// is written as \xNN.
std::string quoted(std::string_view text);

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
