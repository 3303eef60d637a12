// Cost of direction conversions between J2000 and the horizon system: a batch
// of 10,000 J2000 to AZEL conversions for one site over a day of epochs (one
// nutation-series evaluation each), the reverse batch, and the decoded
// Earth-orientation lookup alone. The table is decoded before timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "core/measures/astro.hpp"
#include "core/measures/eop.hpp"

namespace {

using tessaryl::measures::Site;

constexpr int kConversions = 10000;
constexpr double kDeg = std::numbers::pi / 180.0;
const Site kSite{6.60 * kDeg, 52.91 * kDeg, 50.0};

double epoch(int i) { return 59000.0 + static_cast<double>(i) / kConversions; }

// kConversions calls of `convert` per iteration, at spread epochs and directions.
template <class Convert>
void run_conversions(benchmark::State& state, Convert convert) {
  double sink = 0.0;
  for (auto _ : state) {
    for (int i = 0; i < kConversions; ++i)
      sink += convert(kSite, epoch(i), 1.0 + i * 1e-4, 0.5)->lon;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * kConversions);
}

void BM_J2000ToAzel(benchmark::State& state) {
  run_conversions(state, tessaryl::measures::j2000_to_azel);
}
BENCHMARK(BM_J2000ToAzel)->Unit(benchmark::kMillisecond);

void BM_AzelToJ2000(benchmark::State& state) {
  run_conversions(state, tessaryl::measures::azel_to_j2000);
}
BENCHMARK(BM_AzelToJ2000)->Unit(benchmark::kMillisecond);

void BM_EopLookup(benchmark::State& state) {
  double sink = 0.0;
  for (auto _ : state) {
    for (int i = 0; i < kConversions; ++i) sink += tessaryl::measures::eop_at(epoch(i))->dut1;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * kConversions);
}
BENCHMARK(BM_EopLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tessaryl::measures::builtin_eop_table()) {
    std::fputs("the built-in Earth-orientation table does not decode\n", stderr);
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
