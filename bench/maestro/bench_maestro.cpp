// How long a Maestro exchange takes against its fixed floor (200 ms, 50 ms for multiple
// targets), over the fake port and over the emulator on a pseudo-terminal, and what building
// and encoding frames costs.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "protocol/PololuFrames.h"
#include "sim/MaestroSim.h"

namespace tessivo {
namespace {

constexpr double kExchangeFloorSeconds = 0.200;
constexpr double kMultiTargetFloorSeconds = 0.050;

// A port that accepts everything and never answers: the exchange's own cost only.
class NullPort final : public SerialPort {
 public:
  bool set_settings(const std::string&) override { return true; }
  bool set_device(const std::string&) override { return true; }
  bool set_transmit_buffer_size(int) override { return true; }
  bool set_no_handshaking() override { return true; }
  // The assignment is also the result, so opening always succeeds; write and read_all then succeed
  // only until close().
  bool open() override { return open_ = true; }
  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  bool write(const std::string&) override { return open_; }
  // An open port reports a successful read of no bytes, so the caller sees silence rather than a
  // port error.
  bool read_all(std::string& bytes) override {
    bytes.clear();
    return open_;
  }
  std::string last_error() const override { return {}; }

 private:
  bool open_ = false;
};

// Runs [op] once per iteration and reports the mean duration as a multiple of [floor].
template <typename Op>
void measure_against_floor(benchmark::State& state, double floor, Op op) {
  // The clock is read right around op, which keeps the benchmark loop's own bookkeeping out of the
  // ratio. Ten iterations taking 2.1 s in total against a floor of 0.2 s give 2.1 / (10 * 0.2) =
  // 1.05.
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    op();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio_to_floor"] = total / (static_cast<double>(state.iterations()) * floor);
}

void BM_ExchangeFakePort(benchmark::State& state) {
  // One state per thread, so the exchange benchmarks here share it; each runs the creation step
  // again before building its own objects on it.
  ControlState& cs = control_state();
  run_creation_step(cs);
  ControlProperties properties(cs);
  SerialLink link(cs, properties, std::make_unique<NullPort>());
  MaestroCommands commands(cs, link);
  link.Open_Com_Port();
  measure_against_floor(state, kExchangeFloorSeconds,
                        [&] { commands.maestro_set_target(3, 12, 1500, 0); });
}
// The iteration count is fixed because each exchange lasts at least its floor: ten take about 2 s.
// Real time is reported because an exchange mostly waits, which CPU time would hardly show.
BENCHMARK(BM_ExchangeFakePort)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MultiTargetsFakePort(benchmark::State& state) {
  ControlState& cs = control_state();
  run_creation_step(cs);
  ControlProperties properties(cs);
  SerialLink link(cs, properties, std::make_unique<NullPort>());
  MaestroCommands commands(cs, link);
  link.Open_Com_Port();
  // Filled once before the timed loop, so the fill is not part of the measured time.
  cs.multi_target_buffer.fill(1500);
  measure_against_floor(state, kMultiTargetFloorSeconds,
                        [&] { commands.maestro_set_targets(12, 24, 0, 0); });
}
BENCHMARK(BM_MultiTargetsFakePort)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetPositionOnEmulator(benchmark::State& state) {
  // Declared before the link so that it is destroyed after it: the emulator's terminal outlives
  // the port opened on it.
  sim::MaestroSim sim(sim::SimOptions{{12}, {{5, 6000}}, ""});
  ControlState& cs = control_state();
  run_creation_step(cs);
  ControlProperties properties(cs);
  SerialLink link(cs, properties, make_serial_port());
  MaestroCommands commands(cs, link);
  // start() returns the path of the emulator's terminal, which the link must have before
  // Open_Com_Port.
  link.set_device_override(sim.start());
  link.Open_Com_Port();
  // The result of opening is read from the shared state. SkipWithError does not leave the
  // function, so the return is needed to keep the loop from timing a closed port.
  if (!cs.port_open) {
    state.SkipWithError("cannot open the emulator's terminal");
    return;
  }
  measure_against_floor(state, kExchangeFloorSeconds, [&] {
    commands.maestro_get_pos(5, 12, 0, 0);
    benchmark::DoNotOptimize(cs.last_reading);
  });
}
BENCHMARK(BM_GetPositionOnEmulator)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EncodeTarget(benchmark::State& state) {
  int32_t us = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::encode_target(us, 100, 2400));
    // Varies the input so the cost is not that of one value. As 7 and 3000 share no factor, all
    // values from 0 to 2999 come up before any repeats; 2996 wraps to 3.
    us = (us + 7) % 3000;
  }
}
BENCHMARK(BM_EncodeTarget);

void BM_BuildSetTargetFrame(benchmark::State& state) {
  for (auto _ : state) {
    // Encoded inside the loop, so the time covers both the data bytes and the frame around them.
    const protocol::DataBytes bytes = protocol::encode_target(1500, 100, 2400);
    benchmark::DoNotOptimize(protocol::command_frame(0x04, 3, 12, bytes.low, bytes.high, 6, 2));
  }
}
BENCHMARK(BM_BuildSetTargetFrame);

void BM_BuildMultiTargetFrame(benchmark::State& state) {
  // Gives each k its own target, 40 apart, whatever the channel: k = 3 gives 1120.
  const auto target_of = [](int16_t, int k) {
    return protocol::encode_target(1000 + k * 40, 100, 2400);
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protocol::multiple_targets_frame(0x1F, 12, protocol::kMaxMultiTargets, 0, target_of, 0));
  }
}
BENCHMARK(BM_BuildMultiTargetFrame);

}  // namespace
}  // namespace tessivo

int main(int argc, char** argv) {
  // QSerialPort needs an application object for its notifiers.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so anything left is a
  // mistyped or unknown option and ends the run before a benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
