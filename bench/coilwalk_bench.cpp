// bench/coilwalk_bench.cpp: speed of dimerization, pivot attempts and enumeration.
#include <benchmark/benchmark.h>

#include "coilwalk/dimerize.hpp"
#include "coilwalk/enumerator.hpp"
#include "coilwalk/lattice.hpp"
#include "coilwalk/pivot.hpp"

namespace {

using namespace coilwalk;

template <class L>
void dimerize(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dimerize_walk(L{}, n));
}
BENCHMARK(dimerize<Tetrahedral>)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(dimerize<Fcc>)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(dimerize<Bcc>)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(dimerize<Cubic>)->Arg(200)->Unit(benchmark::kMicrosecond);

// One iteration is one attempt on a thermalized chain.
template <class L>
void pivot_attempt(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto chain = new_pivot_chain(L{}, n, thread_rng(), 10, 1);
  std::int64_t accepted = 0;
  for (auto _ : state) accepted += try_pivot(chain);
  state.counters["acceptance"] =
      static_cast<double>(accepted) / static_cast<double>(state.iterations());
}
BENCHMARK(pivot_attempt<Cubic>)
    ->Arg(10)
    ->Arg(63)
    ->Arg(99)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(pivot_attempt<Tetrahedral>)->Arg(63)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(pivot_attempt<Fcc>)->Arg(63)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(pivot_attempt<Bcc>)->Arg(63)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Every walk of 10 points on "cubic" (1853886), each copied out as a caller would.
void enumerate_cubic_10(benchmark::State& state) {
  std::int64_t walks = 0;
  Walk copy;
  for (auto _ : state) {
    WalkEnumerator e(Cubic{}, 10);
    while (const Walk* w = next_walk(e)) {
      copy.assign(w->begin(), w->end());
      benchmark::DoNotOptimize(copy.data());
      ++walks;
    }
  }
  state.counters["walks_per_second"] =
      benchmark::Counter(static_cast<double>(walks), benchmark::Counter::kIsRate);
}
BENCHMARK(enumerate_cubic_10)->Unit(benchmark::kMillisecond);

// The same with a new vector per walk.
void enumerate_cubic_10_new_vectors(benchmark::State& state) {
  std::int64_t walks = 0;
  for (auto _ : state) {
    WalkEnumerator e(Cubic{}, 10);
    while (const Walk* w = next_walk(e)) {
      Walk copy = *w;
      benchmark::DoNotOptimize(copy.data());
      ++walks;
    }
  }
  state.counters["walks_per_second"] =
      benchmark::Counter(static_cast<double>(walks), benchmark::Counter::kIsRate);
}
BENCHMARK(enumerate_cubic_10_new_vectors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
