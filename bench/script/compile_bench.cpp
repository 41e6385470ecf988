// Compiling a 2000-line script of mixed statements against the memory floor: a plain pass
// that copies the same text line by line. Prints lines per second for both and their ratio.
// Also times making a fresh engine state, which every thread and every tool run pays once.
//
// The compile and the floor run in short repetitions and each is taken at its fastest one
// (the "_min" rows): on a machine shared with other work, a burst of load slows whichever
// repetition it meets, and the fastest repetition of each is the figure the load spoiled least.
// Beside them the two are timed in turn, in short batches (BM_CompileAgainstCopyPaired): the
// ratio then comes from times taken at the same moments of the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/ScriptCompiler.h"

namespace {

using tessivo::ScriptEngineState;

// [count] lines of the mix, the last one E.
std::vector<std::string> mixed_script(std::size_t count = 2000) {
  const std::vector<std::string> pattern = {
      ":loop{};",
      "M1 1500 2 1600 3 1700;",
      "V1 40 2 40;",
      "A0 6 1000 1100 1200 1300 1400 1500;",
      "D100;  wait a little",
      "S3 GE 500 M4 1200;",
      "I S2 LT 300 G loop{};",
      "B1 D200;",
      "O m 02:14 J sub{};",
      "; a comment line",
      "K12;",
      "N5;",
      "G loop{};",
      "P1;",
      "H;",
      ":sub{};",
      "R;",
      "F;",
      "M5 2000;",
      "",
  };
  std::vector<std::string> lines;
  int block = 0;
  while (lines.size() + 1 < count) {
    for (const std::string& line : pattern) {
      if (lines.size() + 1 >= count) break;
      std::string text = line;
      const auto at = text.find("{}");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(block));
      lines.push_back(text);
    }
    ++block;
  }
  lines.push_back("E");
  return lines;
}

const std::vector<std::string>& script() {
  static const std::vector<std::string> lines = mixed_script();
  return lines;
}

std::unique_ptr<ScriptEngineState> loaded_engine(const std::vector<std::string>& lines = script()) {
  auto engine = std::make_unique<ScriptEngineState>();
  engine->source_line_count = static_cast<int16_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) engine->source_lines[i + 1] = lines[i];
  return engine;
}

void compile_once(ScriptEngineState& engine) {
  tessivo::compiler_parse(engine, 12);
  benchmark::DoNotOptimize(engine.compiled_count);
}

// The floor's work: every line copied once into reused storage, as the compiler at least
// reads it.
void copy_once(const ScriptEngineState& engine, std::vector<std::string>& copy) {
  for (int i = 1; i <= engine.source_line_count; ++i) {
    copy[static_cast<std::size_t>(i)] = std::as_const(engine.source_lines)[static_cast<std::size_t>(i)];
  }
  benchmark::DoNotOptimize(copy.data());
  benchmark::ClobberMemory();
}

void BM_Compile2000Lines(benchmark::State& state) {
  auto engine = loaded_engine();
  for (auto _ : state) compile_once(*engine);
  if (!engine->compile_ok) state.SkipWithError("the benchmark script does not compile");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(script().size()));
}

// The same mix at [range(0)] lines: the time per line stays the same when compiling is linear.
void BM_CompileLines(benchmark::State& state) {
  const auto lines = mixed_script(static_cast<std::size_t>(state.range(0)));
  auto engine = loaded_engine(lines);
  for (auto _ : state) compile_once(*engine);
  if (!engine->compile_ok) state.SkipWithError("the benchmark script does not compile");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

// The floor.
void BM_CopyLines(benchmark::State& state) {
  auto engine = loaded_engine();
  std::vector<std::string> copy(script().size() + 1);
  for (auto _ : state) copy_once(*engine, copy);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(script().size()));
}

// The compile and its floor side by side: a short batch of each in turn, which of them goes
// first alternating from pair to pair, and each pair's ratio of their times per run. The two
// batches of a pair meet the same moment of a shared machine, whose spells of speed move the
// fastest repetitions of the rows above apart (the same build gave 8 to 14 x from them).
void BM_CompileAgainstCopyPaired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kPairs = 400;
  constexpr int kCompiles = 8;  // some 0.5 to 1 ms a batch
  constexpr int kCopies = 80;
  auto engine = loaded_engine();
  std::vector<std::string> copy(script().size() + 1);
  const auto compile = [&] { compile_once(*engine); };
  const auto floor_copy = [&] { copy_once(*engine, copy); };
  // Nanoseconds per run of a batch of [times] runs.
  const auto batch = [](const auto& run, int times) {
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / times;
  };
  std::vector<double> ratios;
  std::vector<double> compiles;
  std::vector<double> copies;
  for (auto _ : state) {
    batch(compile, kCompiles);
    batch(floor_copy, kCopies);
    for (int pair = 0; pair < kPairs; ++pair) {
      double compile_ns = 0;
      double floor_ns = 0;
      if (pair % 2 == 0) {
        compile_ns = batch(compile, kCompiles);
        floor_ns = batch(floor_copy, kCopies);
      } else {
        floor_ns = batch(floor_copy, kCopies);
        compile_ns = batch(compile, kCompiles);
      }
      ratios.push_back(compile_ns / floor_ns);
      compiles.push_back(compile_ns);
      copies.push_back(floor_ns);
    }
  }
  if (!engine->compile_ok) state.SkipWithError("the benchmark script does not compile");
  const auto quantile = [](std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  };
  state.counters["ratio_median"] = quantile(ratios, 0.5);
  state.counters["ratio_p25"] = quantile(ratios, 0.25);
  state.counters["ratio_p75"] = quantile(ratios, 0.75);
  state.counters["compile_median_ns"] = quantile(compiles, 0.5);
  state.counters["copy_median_ns"] = quantile(copies, 0.5);
}

// A fresh engine state made and destroyed, as a thread or a tool run starts with one.
void BM_ConstructEngineState(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = std::make_unique<ScriptEngineState>();
    benchmark::DoNotOptimize(engine.get());
    benchmark::ClobberMemory();
  }
}

double fastest(const std::vector<double>& times) {
  return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

// Shown (and compared) by the fastest of the repetitions main() asks for.
void repeated(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", fastest)->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_Compile2000Lines)->Apply(repeated);
BENCHMARK(BM_CopyLines)->Apply(repeated);
BENCHMARK(BM_CompileLines)->Arg(500)->Arg(1000)->Arg(2000)->Apply(repeated);
BENCHMARK(BM_ConstructEngineState)->Apply(repeated);
BENCHMARK(BM_CompileAgainstCopyPaired)->Iterations(1)->Repetitions(1);

// Console output plus the compile-to-floor ratio once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name == "min") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto compile = times_.find("BM_Compile2000Lines");
    const auto copy = times_.find("BM_CopyLines");
    if (compile == times_.end() || copy == times_.end() || copy->second <= 0) return;
    const double lines = static_cast<double>(script().size());
    // Adjusted times are in the benchmarks' default unit, nanoseconds.
    std::printf("compile: %.0f lines/s, copy floor: %.0f lines/s, compile/floor ratio: %.1fx\n",
                lines / (compile->second * 1e-9), lines / (copy->second * 1e-9),
                compile->second / copy->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Fifteen repetitions of at least 0.1 s each, unless the command line says otherwise: its
  // flags come after these, and the last of a flag wins. The repetitions of all rows are run
  // in a shuffled order, so that the compile and its floor meet the same spells of load and
  // speed of a shared machine instead of one row taking a fast spell and the other a slow one.
  std::string repetitions = "--benchmark_repetitions=15";
  std::string min_time = "--benchmark_min_time=0.1";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, {repetitions.data(), min_time.data(), interleave.data()});
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
