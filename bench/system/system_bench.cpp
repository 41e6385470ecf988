// tessivo-host measured from outside as a separate process: move latency from a client's send
// to the frame on the line, reads per second for one client and for ten, idle CPU with ten
// logged-in clients, and resident memory at rest and under load. Each figure comes with the
// floor the poll and the Maestro exchange impose.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sim/MaestroSim.h"
#include "system/system_support.h"

namespace {

using namespace tessivo::system_test;

constexpr double kTickMs = 50;       // Timer1 interval
constexpr double kVisitMs = 10;      // sleep after each visited active slot
constexpr double kExchangeMs = 200;  // reply collection of every Maestro exchange
constexpr int kTen = 10;

// One host per figure, so no figure inherits another's state.
struct Host {
  explicit Host(int user_limit, const QStringList& serial = {"--simulate"}) {
    run.configure("[RobotControl]\nTCP_Port=0\nUser_Limit=" + QByteArray::number(user_limit) +
                  "\n");
    port = run.start(serial);
  }
  HostRun run;
  int port = -1;
};

void BM_MoveLatencyToLine(benchmark::State& state) {
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  Host host(1, {"--serial-device", QString::fromStdString(path)});
  Client c;
  if (host.port <= 0 || !c.login(host.port)) {
    state.SkipWithError("host did not start");
    return;
  }
  double total_ms = 0;
  int moves = 0;
  for (auto _ : state) {
    const size_t before = sim.frame_log().size();
    const auto sent = Clock::now();
    c.send(move_request(2, 1000 + moves));
    sim.wait_for_frames(before + 1, std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    state.SetIterationTime(ms / 1000);
    total_ms += ms;
    ++moves;
    // Let the exchange end, and land the next send at another phase of the poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(260 + 7 * (moves % 9)));
  }
  // A request arriving at a random moment waits on average half a poll period (timer plus
  // the visit's sleep) with one client; the frame goes out as the interpreter starts.
  const double floor_ms = (kTickMs + kVisitMs) / 2;
  state.counters["mean_ms"] = total_ms / moves;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = total_ms / moves / floor_ms;
}
BENCHMARK(BM_MoveLatencyToLine)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Reads per second with [clients] clients each asking one read at a time for a few seconds;
// also the host's memory at rest and under this load.
void BM_Reads(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Host host(clients);
  if (host.port <= 0) {
    state.SkipWithError("host did not start");
    return;
  }
  const Memory at_rest = process_memory(host.run.pid());
  std::atomic<int> reads{0};
  Memory loaded;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < clients; ++i) {
      cs.push_back(std::make_unique<Client>());
      if (!cs.back()->login(host.port)) {
        state.SkipWithError("login failed");
        return;
      }
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        while (Clock::now() < deadline) {
          cs[i]->send(read_request(i));
          if (!cs[i]->read_reply(10000).isEmpty()) ++reads;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    loaded = process_memory(host.run.pid());
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  // The server takes one request per tick; a read holds the tick for its exchange.
  const double floor_per_s = 1000 / (kTickMs + kVisitMs + kExchangeMs);
  const double rate = reads.load() / seconds;
  state.counters["reads_per_s"] = rate;
  state.counters["floor_reads_per_s"] = floor_per_s;
  state.counters["ratio"] = floor_per_s / rate;
  state.counters["rss_rest_kb"] = static_cast<double>(at_rest.current_kb);
  state.counters["rss_load_kb"] = static_cast<double>(loaded.current_kb);
  state.counters["hwm_load_kb"] = static_cast<double>(loaded.peak_kb);
}
BENCHMARK(BM_Reads)->Arg(1)->Arg(kTen)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleCpuTenClients(benchmark::State& state) {
  Host host(kTen);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < kTen && host.port > 0; ++i) {
    cs.push_back(std::make_unique<Client>());
    if (!cs.back()->login(host.port)) {
      state.SkipWithError("login failed");
      return;
    }
  }
  if (host.port <= 0) {
    state.SkipWithError("host did not start");
    return;
  }
  double percent = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // logins settled
    const double cpu0 = process_cpu_seconds(host.run.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    percent = 100 * (process_cpu_seconds(host.run.pid()) - cpu0) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent"] = percent;
  state.counters["goal_percent"] = 1;
  state.counters["ratio"] = percent / 1;
}
BENCHMARK(BM_IdleCpuTenClients)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
