// A command through an MQTT broker to the frame on the Maestro line, in fast timing: the test's
// client publishes channel.move on the robot's command topic and the time is taken when the
// emulator has the frame. Beside it, in the same run and through the same broker, its floor: one
// message from a client to a subscriber, the hop every command makes. (The frame's bytes would
// take 0.69 ms on a real line at 57600 baud; on the emulator's terminal they cost nothing.)
// And a command to its reply on the reply topic, sent at a steady cadence with nothing in
// between, at QoS 0 and 1: beside it the broker's own hop at the same cadence and QoS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "mqtt/MqttHarness.h"
#include "sim/MaestroSim.h"
#include "system/system_support.h"

namespace {

using namespace tessivo::mqtt_test;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_MqttMoveLatencyToLine(benchmark::State& state) {
  Broker broker;
  if (!broker.start()) {
    state.SkipWithError("the broker did not start");
    return;
  }
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  tessivo::system_test::HostRun host;
  host.configure(robot_config(broker, "arm-a", host.path("mqtt-password"),
                              "MqttReadings=none\nMqttErrors=false\n"));
  if (host.start({"--serial-device", QString::fromStdString(path)}) <= 0) {
    state.SkipWithError("the host did not start");
    return;
  }
  Peer peer(broker.port(), kPanel, kPanelPassword);
  if (!peer.connected() || !peer.subscribe("tessivo/arm-a/state") ||
      !peer.wait_for("tessivo/arm-a/state", "online") || !peer.subscribe("tessivo/bench/echo")) {
    state.SkipWithError("the robot did not come online");
    return;
  }
  std::vector<double> moves;
  std::vector<double> hops;
  int n = 0;
  for (auto _ : state) {
    // The floor: one message through the broker to a subscriber.
    peer.clear();
    const std::string tag = std::to_string(n);
    auto sent = Clock::now();
    peer.publish("tessivo/bench/echo", tag);
    peer.wait_for("tessivo/bench/echo", tag);
    hops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());

    const size_t before = sim.frame_log().size();
    sent = Clock::now();
    peer.publish("tessivo/arm-a/cmd/channel.move",
                 R"({"channel":2,"us":)" + std::to_string(1000 + n) + "}");
    sim.wait_for_frames(before + 1, std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    moves.push_back(ms);
    state.SetIterationTime(ms / 1000);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 3 * (n % 7)));
  }
  const double floor_ms = median(hops);
  state.counters["median_ms"] = median(moves);
  state.counters["hop_ms"] = median(hops);
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = median(moves) / floor_ms;
}
BENCHMARK(BM_MqttMoveLatencyToLine)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Arguments: the cadence in ms, the QoS of the command (and of the hop), and whether the
// broker runs with set_tcp_nodelay true (as docs/mqtt.md advises) or as it comes.
void BM_MqttCommandReply(benchmark::State& state) {
  const auto cadence = std::chrono::milliseconds(state.range(0));
  const int qos = static_cast<int>(state.range(1));
  Broker broker;
  if (state.range(2) != 0) broker.add_config("set_tcp_nodelay true\n");
  if (!broker.start()) {
    state.SkipWithError("the broker did not start");
    return;
  }
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  tessivo::system_test::HostRun host;
  host.configure(robot_config(broker, "arm-a", host.path("mqtt-password"),
                              "MqttReadings=none\nMqttErrors=false\n"));
  if (host.start({"--serial-device", QString::fromStdString(path)}) <= 0) {
    state.SkipWithError("the host did not start");
    return;
  }
  Peer peer(broker.port(), kPanel, kPanelPassword);
  if (!peer.connected() || !peer.subscribe("tessivo/arm-a/state") ||
      !peer.wait_for("tessivo/arm-a/state", "online") ||
      !peer.subscribe("tessivo/arm-a/reply/channel.move") || !peer.subscribe("tessivo/bench/echo")) {
    state.SkipWithError("the robot did not come online");
    return;
  }
  const int count = cadence.count() >= 100 ? 30 : 60;
  auto series = [&](bool command) {
    std::vector<double> times;
    auto next = Clock::now();
    for (int n = 0; n < count; ++n) {
      std::this_thread::sleep_until(next);
      next += cadence;
      peer.clear();
      const std::string tag = "\"id\":" + std::to_string(n) + ",";
      const auto sent = Clock::now();
      if (command) {
        peer.publish("tessivo/arm-a/cmd/channel.move",
                     R"({"channel":2,"us":)" + std::to_string(1000 + n) + ",\"id\":" +
                         std::to_string(n) + "}",
                     false, qos);
        if (!peer.wait_for("tessivo/arm-a/reply/channel.move", tag)) return std::vector<double>{};
      } else {
        peer.publish("tessivo/bench/echo", tag, false, qos);
        if (!peer.wait_for("tessivo/bench/echo", tag)) return std::vector<double>{};
      }
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    return times;
  };
  std::vector<double> replies;
  std::vector<double> hops;
  for (auto _ : state) {
    replies = series(true);
    hops = series(false);
    if (replies.empty() || hops.empty()) {
      state.SkipWithError("a reply did not come");
      return;
    }
    state.SetIterationTime(median(replies) / 1000);
  }
  state.counters["median_ms"] = median(replies);
  state.counters["p99_ms"] = percentile(replies, 0.99);
  state.counters["hop_ms"] = median(hops);
  state.counters["above_hop_ms"] = median(replies) - median(hops);
}
BENCHMARK(BM_MqttCommandReply)
    ->ArgsProduct({{5, 20, 100}, {0, 1}, {1}})
    ->Args({20, 0, 0})
    ->Args({20, 1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
