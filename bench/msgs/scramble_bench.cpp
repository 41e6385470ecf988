// encodeMsgDev / decodeMsgDev and the one-pass routines encode_message / decode_message:
// throughput in MB/s of message bytes, each beside a plain copy of the same bytes; the counter
// copy_ratio says how many times slower than the copy it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dranvek/Msgs.h"
#include "msgs/Scramble.h"

namespace {

// The same seed gives the same bytes on every call, so two benchmarks that pass equal seeds and
// sizes work on identical data. The distribution draws int because the standard does not define it
// for char types.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(byte(gen));
  return s;
}

// Plain copy rate for [n] bytes in bytes per second, measured once per size for ~50 ms.
double copy_rate(std::size_t n) {
  // Keeps one entry per size, found by a linear scan. Nothing guards it, so calls must come from
  // one thread at a time.
  static std::vector<std::pair<std::size_t, double>> cache;
  for (const auto& [size, rate] : cache) {
    if (size == n) return rate;
  }
  const std::string src = random_bytes(n, 1);
  std::string dst(n, '\0');
  std::size_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration<double>(0);
  // The clock is read once per 64 copies, which keeps its cost out of small sizes. The loop can
  // therefore overshoot 0.05 s, and the rate divides by the time really elapsed.
  while (elapsed.count() < 0.05) {
    for (int i = 0; i < 64; ++i) {
      std::string copy = src;  // the same allocation and pass over the bytes a result needs
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    rounds += 64;
    elapsed = std::chrono::steady_clock::now() - start;
  }
  const double rate = static_cast<double>(rounds * n) / elapsed.count();
  cache.emplace_back(n, rate);
  return rate;
}

template <typename Step>
void run_against_copy(benchmark::State& state, std::size_t n, Step step) {
  // Taken before the clock starts, so the first call's 50 ms of copying does not count against the
  // step.
  const double copy = copy_rate(n);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) step();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations() * n) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["MB/s"] = rate / 1e6;
  state.counters["copy_MB/s"] = copy / 1e6;
  // Both rates are in bytes per second: a copy at 10e9 and a step at 2e9 give 5.
  state.counters["copy_ratio"] = copy / rate;
}

void BM_Copy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string msg = random_bytes(n, 2);
  for (auto _ : state) {
    std::string copy = msg;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Message and key are made outside the timed step. Seeds 3 and 4 match BM_EncodeOnePass, so the
// two rows encode the same input.
void BM_Encode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string msg = random_bytes(n, 3);
  const std::string key = random_bytes(16, 4);
  const dranvek::Msgs m;
  run_against_copy(state, n, [&] { benchmark::DoNotOptimize(m.encodeMsgDev(msg, 0, key)); });
}

// The input is encoded once before timing, with the key that decodes it. The rate counts the n
// message bytes, whatever the length of the scrambled string.
void BM_Decode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string key = random_bytes(16, 5);
  const dranvek::Msgs m;
  const std::string scrambled = m.encodeMsgDev(random_bytes(n, 6), 0, key);
  run_against_copy(state, n, [&] { benchmark::DoNotOptimize(m.decodeMsgDev(scrambled, 0, key)); });
}

void BM_EncodeOnePass(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string msg = random_bytes(n, 3);
  const std::string key = random_bytes(16, 4);
  run_against_copy(state, n,
                   [&] { benchmark::DoNotOptimize(dranvek::scramble::encode_message(msg, key)); });
}

// Seeds 5 and 6 repeat those of BM_Decode, but here encode_message prepares the input.
void BM_DecodeOnePass(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string key = random_bytes(16, 5);
  const std::string scrambled = dranvek::scramble::encode_message(random_bytes(n, 6), key);
  run_against_copy(state, n, [&] {
    benchmark::DoNotOptimize(dranvek::scramble::decode_message(scrambled, key));
  });
}

// The rows share three sizes, 64 bytes, 4 KiB and 1 MiB, so copy_rate measures at most three times
// per process.
BENCHMARK(BM_Copy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EncodeOnePass)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_DecodeOnePass)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
