// bench/enumerator_baseline_bench.cpp: the walk enumerator against a plain recursive walk counter.
//
// The baseline is what one writes when all one wants is the number of self-avoiding walks on the
// cubic lattice: a recursive depth-first search over a bool occupancy grid centred on the origin.
// It only counts, while the enumerator hands out every walk, so the ratio is the price of getting
// the walks themselves (in a fixed order, on any of the four lattices).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "coilwalk/enumerator.hpp"
#include "coilwalk/lattice.hpp"

namespace {

// Self-avoiding walks of 9 and 10 steps on the simple cubic lattice (OEIS A001412).
std::int64_t published_count(std::int64_t points) {
  switch (points) {
    case 10:
      return 1853886;
    case 11:
      return 8809878;
    default:
      return -1;
  }
}

// A walk of `steps` steps from the centre never leaves a cube of side 2 * steps + 1, so the grid
// needs no bounds checks.
class GridCounter {
 public:
  explicit GridCounter(int steps)
      : side_(2 * steps + 1),
        grid_(std::make_unique<bool[]>(static_cast<std::size_t>(side_) * side_ * side_)),
        strides_{1, -1, side_, -side_, side_ * side_, -side_ * side_} {}

  std::int64_t count(int steps) {
    const int centre = (side_ / 2) * (side_ * side_ + side_ + 1);
    grid_[static_cast<std::size_t>(centre)] = true;
    const std::int64_t walks = extend(centre, steps);
    grid_[static_cast<std::size_t>(centre)] = false;
    return walks;
  }

 private:
  std::int64_t extend(int site, int steps_left) {
    if (steps_left == 0) return 1;
    std::int64_t walks = 0;
    for (const int stride : strides_) {
      const auto next = static_cast<std::size_t>(site + stride);
      if (grid_[next]) continue;
      grid_[next] = true;
      walks += extend(site + stride, steps_left - 1);
      grid_[next] = false;
    }
    return walks;
  }

  int side_;
  std::unique_ptr<bool[]> grid_;
  std::array<int, 6> strides_;
};

void report(benchmark::State& state, std::int64_t walks_per_run, std::int64_t runs) {
  const std::int64_t expected = published_count(state.range(0));
  if (walks_per_run != expected) {
    state.SkipWithError(("counted " + std::to_string(walks_per_run) + " walks, expected " +
                         std::to_string(expected))
                            .c_str());
    return;
  }
  state.counters["walks"] = static_cast<double>(walks_per_run);
  state.counters["walks_per_second"] =
      benchmark::Counter(static_cast<double>(walks_per_run * runs), benchmark::Counter::kIsRate);
}

void grid_dfs_cubic(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0)) - 1;
  GridCounter counter(steps);
  std::int64_t walks = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    walks = counter.count(steps);
    benchmark::DoNotOptimize(walks);
    ++runs;
  }
  report(state, walks, runs);
}
BENCHMARK(grid_dfs_cubic)->Arg(10)->Arg(11)->Unit(benchmark::kMillisecond);

void walk_enumerator_cubic(benchmark::State& state) {
  const auto points = static_cast<std::uint32_t>(state.range(0));
  std::int64_t walks = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    coilwalk::WalkEnumerator enumerator(coilwalk::Cubic{}, points);
    walks = 0;
    while (const coilwalk::Walk* walk = coilwalk::next_walk(enumerator)) {
      benchmark::DoNotOptimize(walk->back());
      ++walks;
    }
    ++runs;
  }
  report(state, walks, runs);
}
BENCHMARK(walk_enumerator_cubic)->Arg(10)->Arg(11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
