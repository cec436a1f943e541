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
// Short lengths, where the packed-key test runs, one at its switch point, then long ones.
void pivot_lengths(benchmark::internal::Benchmark* b) {
  for (const int n : {10, 20, 64, 100, 1000}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(pivot_attempt<Cubic>)->Apply(pivot_lengths)->Arg(63)->Arg(99)->Arg(10000);
BENCHMARK(pivot_attempt<Tetrahedral>)->Apply(pivot_lengths);
BENCHMARK(pivot_attempt<Fcc>)->Apply(pivot_lengths);
BENCHMARK(pivot_attempt<Bcc>)->Apply(pivot_lengths);

// A sample's attempts as next_sample makes them, in runs of 100 (on a packed copy of the walk up
// to 64 points); per_attempt is the time of one.
template <class L>
void sample_attempts(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto chain = new_pivot_chain(L{}, n, thread_rng(), 10, 1);
  constexpr std::uint32_t RUN = 100;
  for (auto _ : state) {
    detail::run_attempts(chain, RUN);
    benchmark::DoNotOptimize(chain.walk.data());
  }
  state.counters["per_attempt"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * RUN,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#define SAMPLE_ATTEMPTS(L) \
  BENCHMARK(sample_attempts<L>)->Arg(20)->Arg(64)->Unit(benchmark::kMicrosecond);
COILWALK_FOR_EACH_LATTICE(SAMPLE_ATTEMPTS)
#undef SAMPLE_ATTEMPTS

// The attempt with one self-avoidance test forced, drawn as try_pivot draws: where the packed
// test stops paying, against the hashed one.
template <class L, detail::SidesTest TEST>
void pivot_attempt_with(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto chain = new_pivot_chain(L{}, n, thread_rng(), 10, 1);
  std::int64_t accepted = 0;
  for (auto _ : state) {
    const std::uint32_t k = chain.rng.gen_range(0, n - 1);
    const SymmetryMatrix m = random_element(chain.group, chain.rng);
    accepted += detail::pivot_move(chain, k, m, TEST);
  }
  state.counters["acceptance"] =
      static_cast<double>(accepted) / static_cast<double>(state.iterations());
}
void switch_lengths(benchmark::internal::Benchmark* b) {
  for (const int n : {20, 32, 48, 64, 80, 96, 128}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}
#define PIVOT_ATTEMPT_WITH(L)                                                         \
  BENCHMARK(pivot_attempt_with<L, detail::SidesTest::hashed>)->Apply(switch_lengths); \
  BENCHMARK(pivot_attempt_with<L, detail::SidesTest::packed>)->Apply(switch_lengths);
COILWALK_FOR_EACH_LATTICE(PIVOT_ATTEMPT_WITH)
#undef PIVOT_ATTEMPT_WITH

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
