// method.hpp: the sampling method record handed to the sampling driver.
#pragma once

#include <cstdint>

namespace karvel {

// How the driver draws its walks: the pivot chain, dimerization, or every walk in turn.
struct SamplingMethod {
  enum class Tag : std::uint8_t { pivot = 0, dimerize = 1, enumerate = 2 };

  Tag tag;
  // Set for `Tag::pivot` only; 0 and never read for the other methods.
  std::uint32_t thermalization_factor;
  std::uint32_t autocorrelation_factor;
};

}  // namespace karvel
