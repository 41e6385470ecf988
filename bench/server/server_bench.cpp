// How long a servo move takes from the client's send to its frame on the Maestro line, beside
// the floor the design imposes (a request waits for the next tick of the 50 ms poll, and each
// move holds the poll for the 200 ms exchange plus the 10 ms per visited slot); and how much
// CPU the server uses while ten clients sit logged in and idle.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/ServerHarness.h"

namespace {

using tessivo::testing::pump_until;
using tessivo::testing::ServerHarness;
using tessivo::testing::TestClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kMove = "rr1-3--1500--0-ss1";
constexpr const char* kFrame = "\xAA\x0C\x04\x03\x70\x2E";
constexpr double kTickMs = 50;
constexpr double kExchangeMs = 200;
constexpr double kVisitMs = 10;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the thread's event loop as a host would, blocking while nothing happens.
void run_event_loop_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// One move per iteration, sent at a random phase of the poll; the time is send -> frame.
void BM_ServoMoveLatency(benchmark::State& state) {
  ServerHarness h;
  h.listen();
  std::unique_ptr<TestClient> client = h.login();
  if (!client) {
    state.SkipWithError("login failed");
    return;
  }
  double total_ms = 0;
  for (auto _ : state) {
    h.port->clear_written();
    const auto start = Clock::now();
    client->send(kMove);
    pump_until([&] { return h.port->written() == kFrame; }, 5000);
    // Client and server share the thread, so the frame's time is taken when it is written.
    const std::chrono::duration<double> elapsed = h.port->first_write_time() - start;
    state.SetIterationTime(elapsed.count());
    total_ms += elapsed.count() * 1000;
    // The exchange has ended by now; land the next move at another phase of the tick.
    run_event_loop_for(1 + 7 * static_cast<int>(elapsed.count() * 1000) % 50);
  }
  // With User_Limit 1 a request waits for the next tick: 0 to 50 ms, 25 ms on average.
  state.counters["mean_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["floor_mean_ms"] = kTickMs / 2;
  state.counters["floor_max_ms"] = kTickMs;
}
BENCHMARK(BM_ServoMoveLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A burst of moves in one transmission: one per visit, each holding the poll for its exchange.
// The time is the gap between successive frames on the line.
void BM_ServoMoveBurst(benchmark::State& state) {
  ServerHarness h;
  h.listen();
  std::unique_ptr<TestClient> client = h.login();
  if (!client) {
    state.SkipWithError("login failed");
    return;
  }
  constexpr int kMoves = 5;
  std::string burst;
  std::string frames;
  for (int i = 0; i < kMoves; ++i) {
    burst += kMove;
    frames += kFrame;
  }
  for (auto _ : state) {
    h.port->clear_written();
    client->send(burst);
    pump_until([&] { return h.port->written() == frames; }, 10000);
    const std::chrono::duration<double> span =
        h.port->last_write_time() - h.port->first_write_time();
    state.SetIterationTime(span.count() / (kMoves - 1));
    run_event_loop_for(static_cast<int>(kTickMs));
  }
  state.counters["floor_per_move_ms"] = kExchangeMs + kVisitMs + kTickMs;
}
BENCHMARK(BM_ServoMoveBurst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// CPU time over wall time while ten logged-in clients send nothing.
void BM_IdleCpuTenClients(benchmark::State& state) {
  ServerHarness h;
  h.properties.fields.User_Limit = 10;
  h.listen();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(h.login());
    if (!clients.back()) {
      state.SkipWithError("login failed");
      return;
    }
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    run_event_loop_for(3000);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    cpu += cpu_seconds() - cpu0;
    wall += elapsed.count();
    state.SetIterationTime(elapsed.count());
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["connections"] = h.server->TCP_Active_Connections();
}
BENCHMARK(BM_IdleCpuTenClients)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
