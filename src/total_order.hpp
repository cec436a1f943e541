// total_order.hpp: the IEEE 754 total order of doubles as an unsigned key.
#pragma once

#include <bit>
#include <cstdint>

namespace karvel {

// A key whose unsigned order is the IEEE 754 totalOrder of doubles: negative NaNs, -inf,
// negative numbers, -0.0, +0.0, positive numbers, +inf, positive NaNs. Values with the sign bit
// set are reversed below, the others shifted above.
constexpr std::uint64_t total_order_key(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace karvel
