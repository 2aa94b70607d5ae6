// Building the waveform: throughput in samples written per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "line_code.hpp"

namespace {

void build_and_count(benchmark::State& state, const std::vector<std::uint8_t>& payload) {
    const auto count = static_cast<std::int32_t>(payload.size());
    const std::int32_t length = waveform_length(payload.data(), count);
    for (auto _ : state) {
        std::uint8_t* wave = build_waveform(length, count, payload.data());
        benchmark::DoNotOptimize(wave);
        benchmark::ClobberMemory();
        std::free(wave);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void BM_build_zero_stream(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(10000000, 0);
    build_and_count(state, payload);
}

void BM_build_random_bytes(benchmark::State& state) {
    std::vector<std::uint8_t> payload(10000000);
    std::mt19937 random(12345);
    for (auto& byte : payload) {
        byte = static_cast<std::uint8_t>(random());
    }
    build_and_count(state, payload);
}

void BM_waveform_length(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(10000000, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(waveform_length(payload.data(), static_cast<std::int32_t>(payload.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10000000);
}

} // namespace

BENCHMARK(BM_build_zero_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_random_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_waveform_length)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
