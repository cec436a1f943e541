// sampling.cpp: `sample_solutions`, the sampling use of the driver.
#include "sampling.hpp"

#include <string>

#include "names.hpp"

namespace karvel {

namespace {

// The sampling use: the structure is the item.
struct SamplingUse {
  using Item = Structure;
  using Sink = VectorSink<Item>;
  Structure evaluate(Structure&& structure) const { return std::move(structure); }
};

}  // namespace

std::vector<Structure> sample_solutions(std::uint32_t len, std::uint32_t sample_size,
                                        std::string_view method,
                                        std::uint32_t thermalization_factor,
                                        std::uint32_t autocorrelation_factor,
                                        std::string_view lattice, double arc_length, bool pbar) {
  const SamplingMethod parsed =
      parse_method(std::string(method), thermalization_factor, autocorrelation_factor);
  const LatticeKind kind = parse_lattice(lattice);
  return sample_walks(SamplingUse{}, len, sample_size, parsed, kind, arc_length, pbar);
}

}  // namespace karvel
