// rmsd_kernels.hpp: the passes over a block's models, one vector lane each, in one instance per
// instruction set, and which instance runs.
#pragma once

#include <cstddef>
#include <span>

#include "rmsd_superposition.hpp"
#include "structure.hpp"

namespace karvel {
namespace detail {

// The passes over a block's points, in one instance per instruction set. Every lane does the
// same operations in the same order in each, so the bits do not depend on the instance.
struct Kernels {
  // The block from its models' points, each centred by its centroid, and their spreads.
  void (*centre)(const Point* const (&)[LANES], std::size_t, double*, double (&)[LANES]);
  // The correlations of the structure, centred by c, with the block's models.
  void (*correlate)(const double*, std::span<const Point>, const Point&, double (&)[9][LANES]);
  // The same from the structure's points already centred: the same bits, without the subtraction
  // in every block.
  void (*correlate_centred)(const double*, std::span<const Point>, double (&)[9][LANES]);
  // Everything up to the root, from the correlations and the spreads of the structure and of the
  // block's models (0 in the lanes past the last model).
  void (*prepare)(const double (&)[9][LANES], double, const double (&)[LANES], Superpositions&);
  // Newton's root of every lane not solved, in `count` (at most ROOT_BLOCKS) blocks at once, and
  // the lower bound of its deviation.
  void (*find_roots)(Superpositions*, std::size_t count);
  // The sums of squared deviations of the structure from the block's models, each turned by its
  // rotation.
  void (*deviations)(const double*, std::span<const Point>, const Point&,
                     const double (&)[9][LANES], double (&)[LANES]);
};

// The instance that `min_rmsd` and the ground truth run: AVX2 where the CPU has it, unless a
// `ScopedKernelTable` chooses another.
const Kernels& kernels();

enum class KernelTable {
  baseline,  // two lanes at a time, SSE2: every x86-64 CPU
  avx2,      // all four lanes at once
  best,      // the one chosen for this CPU
};

// Whether this CPU can run the table.
bool kernel_table_supported(KernelTable table);

// Makes `kernels()` give the table, in every thread, until it ends; then the one before is back.
// For tests, which compare the instances' bits on one CPU. Aborts when the CPU cannot run it.
class ScopedKernelTable {
 public:
  explicit ScopedKernelTable(KernelTable table);
  ~ScopedKernelTable();
  ScopedKernelTable(const ScopedKernelTable&) = delete;
  ScopedKernelTable& operator=(const ScopedKernelTable&) = delete;

 private:
  const Kernels* previous_;
};

}  // namespace detail
}  // namespace karvel
