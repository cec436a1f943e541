// correlation_bench.cpp: Spearman's coefficient of two vectors of a million doubles.
#include <benchmark/benchmark.h>

#include <correlation/correlation.hpp>
#include <random>
#include <vector>

namespace {

// Costs and RMSDs as a sample produces them: RMSDs distinct, costs with many ties.
void spearman_million(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> cost(-200, 0);
  std::uniform_real_distribution<double> rmsd(2.0, 15.0);
  std::vector<double> x(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = cost(rng);
    y[i] = rmsd(rng);
  }
  for (auto _ : state) benchmark::DoNotOptimize(correlation::spearman(x, y));
}

}  // namespace

BENCHMARK(spearman_million)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
