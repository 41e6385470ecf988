// A command through an MQTT broker to the frame on the Maestro line, in fast timing: the test's
// client publishes channel.move on the robot's command topic and the time is taken when the
// emulator has the frame. Beside it, in the same run and through the same broker, its floor: one
// message from a client to a subscriber, the hop every command makes. (The frame's bytes would
// take 0.69 ms on a real line at 57600 baud; on the emulator's terminal they cost nothing.)
// And a command to its reply on the reply topic, sent at a steady cadence with nothing in
// between, at QoS 0 and 1: beside it the broker's own hop at the same cadence and QoS, and the
// least any robot's bridge can take: a responder that publishes its reply from inside the
// library's message callback, on the library's one network thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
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

// Starts [broker]; false, with the benchmark skipped, when it does not start.
bool start_broker(benchmark::State& state, Broker& broker) {
  if (broker.start()) return true;
  state.SkipWithError("the broker did not start");
  return false;
}

// Robot arm-a's host on [broker], on [sim]'s terminal, without readings of its own; false, with
// the benchmark skipped, when it does not start.
bool start_robot(benchmark::State& state, Broker& broker, tessivo::sim::MaestroSim& sim,
                 tessivo::system_test::HostRun& host) {
  const std::string path = sim.start();
  host.configure(robot_config(broker, "arm-a", host.path("mqtt-password"),
                              "MqttReadings=none\nMqttErrors=false\n"));
  if (host.start({"--serial-device", QString::fromStdString(path)}) > 0) return true;
  state.SkipWithError("the host did not start");
  return false;
}

void BM_MqttMoveLatencyToLine(benchmark::State& state) {
  Broker broker;
  if (!start_broker(state, broker)) return;
  tessivo::sim::MaestroSim sim;
  tessivo::system_test::HostRun host;
  if (!start_robot(state, broker, sim, host)) return;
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
  if (!start_broker(state, broker)) return;
  tessivo::sim::MaestroSim sim;
  tessivo::system_test::HostRun host;
  if (!start_robot(state, broker, sim, host)) return;
  Peer peer(broker.port(), kPanel, kPanelPassword);
  if (!peer.connected() || !peer.subscribe("tessivo/arm-a/state") ||
      !peer.wait_for("tessivo/arm-a/state", "online") ||
      !peer.subscribe("tessivo/arm-a/reply/channel.move") || !peer.subscribe("tessivo/bench/echo")) {
    state.SkipWithError("the robot did not come online");
    return;
  }
  // The minimal responder: a client of its own that answers each message on tessivo/bench/cmd
  // on tessivo/bench/reply, at QoS 1 as the host's replies are, from inside its library's
  // message callback, so no other thread wakes between the command and its reply.
  Peer responder(broker.port(), kPanel, kPanelPassword);
  responder.echo("tessivo/bench/cmd", "tessivo/bench/reply");
  if (!responder.connected() || !responder.subscribe("tessivo/bench/cmd") ||
      !peer.subscribe("tessivo/bench/reply")) {
    state.SkipWithError("the minimal responder did not start");
    return;
  }
  const int count = cadence.count() >= 100 ? 30 : 60;
  enum class Path { Host, Responder, Hop };
  auto series = [&](Path path) {
    std::vector<double> times;
    auto next = Clock::now();
    for (int n = 0; n < count; ++n) {
      std::this_thread::sleep_until(next);
      next += cadence;
      peer.clear();
      const std::string tag = "\"id\":" + std::to_string(n) + ",";
      const auto sent = Clock::now();
      bool answered = false;
      if (path == Path::Host) {
        peer.publish("tessivo/arm-a/cmd/channel.move",
                     R"({"channel":2,"us":)" + std::to_string(1000 + n) + ",\"id\":" +
                         std::to_string(n) + "}",
                     false, qos);
        answered = peer.wait_for("tessivo/arm-a/reply/channel.move", tag).has_value();
      } else if (path == Path::Responder) {
        peer.publish("tessivo/bench/cmd", tag, false, qos);
        answered = peer.wait_for("tessivo/bench/reply", tag).has_value();
      } else {
        peer.publish("tessivo/bench/echo", tag, false, qos);
        answered = peer.wait_for("tessivo/bench/echo", tag).has_value();
      }
      if (!answered) return std::vector<double>{};
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    return times;
  };
  std::vector<double> replies;
  std::vector<double> responded;
  std::vector<double> hops;
  for (auto _ : state) {
    replies = series(Path::Host);
    responded = series(Path::Responder);
    hops = series(Path::Hop);
    if (replies.empty() || responded.empty() || hops.empty()) {
      state.SkipWithError("a reply did not come");
      return;
    }
    state.SetIterationTime(median(replies) / 1000);
  }
  state.counters["median_ms"] = median(replies);
  state.counters["p99_ms"] = percentile(replies, 0.99);
  state.counters["hop_ms"] = median(hops);
  state.counters["above_hop_ms"] = median(replies) - median(hops);
  state.counters["responder_ms"] = median(responded);
  state.counters["responder_above_hop_ms"] = median(responded) - median(hops);
}
BENCHMARK(BM_MqttCommandReply)
    ->ArgsProduct({{5, 20, 100}, {0, 1}, {1}})
    ->Args({20, 0, 0})
    ->Args({20, 1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Reads per second over MQTT, one and ten panels, each keeping one channel.position in flight
// (QoS 1, its own ids; every panel sees every reply on the one reply topic, as panels do).
// Beside it, in the same run and through the same broker, the same panels each keeping one
// message to itself in flight: the broker's own round trip rate. The direct loop on the
// emulator's terminal is the system bench's.
void BM_MqttReads(benchmark::State& state) {
  const int panels = static_cast<int>(state.range(0));
  constexpr auto kRun = std::chrono::seconds(3);
  Broker broker;
  broker.add_config("set_tcp_nodelay true\n");
  if (!start_broker(state, broker)) return;
  tessivo::sim::MaestroSim sim;
  tessivo::system_test::HostRun host;
  if (!start_robot(state, broker, sim, host)) return;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < panels; ++k) {
    peers.push_back(std::make_unique<Peer>(broker.port(), kPanel, kPanelPassword));
    Peer& peer = *peers.back();
    const std::string echo = "tessivo/bench/echo/" + std::to_string(k);
    if (!peer.connected() || !peer.subscribe("tessivo/arm-a/state") ||
        !peer.wait_for("tessivo/arm-a/state", "online") ||
        !peer.subscribe("tessivo/arm-a/reply/channel.position") || !peer.subscribe(echo.c_str())) {
      state.SkipWithError("the robot did not come online");
      return;
    }
  }
  // Each panel's round trips in kRun: through the host (a read) or the broker alone.
  auto run = [&](bool reads) {
    std::vector<int> done(static_cast<std::size_t>(panels), 0);
    std::vector<std::thread> threads;
    const auto end = Clock::now() + kRun;
    for (int k = 0; k < panels; ++k) {
      threads.emplace_back([&, k] {
        Peer& peer = *peers[static_cast<std::size_t>(k)];
        const std::string echo = "tessivo/bench/echo/" + std::to_string(k);
        for (int n = 0; Clock::now() < end; ++n) {
          peer.clear();
          const std::string id = std::to_string(k * 1000000 + n);
          if (reads) {
            peer.publish("tessivo/arm-a/cmd/channel.position", R"({"channel":2,"id":)" + id + "}");
            if (!peer.wait_for("tessivo/arm-a/reply/channel.position", "\"id\":" + id + ","))
              return;
          } else {
            peer.publish(echo, id);
            if (!peer.wait_for(echo, id)) return;
          }
          ++done[static_cast<std::size_t>(k)];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return done;
  };
  std::vector<int> reads;
  std::vector<int> hops;
  for (auto _ : state) {
    reads = run(true);
    hops = run(false);
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  }
  double total = 0;
  for (const int n : reads) total += n;
  double hop_total = 0;
  for (const int n : hops) hop_total += n;
  const double mean = total / panels;
  double spread = 0;
  for (const int n : reads) spread = std::max(spread, std::abs(n - mean) / std::max(mean, 1.0));
  const double seconds = std::chrono::duration<double>(kRun).count();
  state.counters["reads_per_s"] = total / seconds;
  state.counters["hops_per_s"] = hop_total / seconds;
  state.counters["spread_percent"] = 100 * spread;
}
BENCHMARK(BM_MqttReads)->Arg(1)->Arg(10)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A fleet: N hosts (TESSIVO_FLEET, 20 unless set) on one broker, each with its built-in
// emulator. The time from the last host's start until the panel has seen every one online,
// the hosts' resident size, and command -> reply across the fleet: one command every 5 ms,
// each to the next robot in turn, so every host answers several.
void BM_MqttFleet(benchmark::State& state) {
  const char* size = std::getenv("TESSIVO_FLEET");
  const int fleet = std::clamp(size != nullptr ? std::atoi(size) : 20, 1, 1000);
  QStringList names;
  for (int i = 0; i < fleet; ++i) names << QStringLiteral("fleet-%1").arg(i);
  Broker broker;
  broker.add_config("set_tcp_nodelay true\nmax_connections -1\n");
  broker.add_robots(names);
  if (!start_broker(state, broker)) return;
  Peer peer(broker.port(), kPanel, kPanelPassword);
  if (!peer.connected() || !peer.subscribe("tessivo/+/state") ||
      !peer.subscribe("tessivo/+/reply/channel.move")) {
    state.SkipWithError("the panel did not connect");
    return;
  }
  std::vector<std::unique_ptr<tessivo::system_test::HostRun>> hosts;
  for (const QString& name : names) {
    auto host = std::make_unique<tessivo::system_test::HostRun>();
    if (!host->configure(robot_config(broker, name, host->path("mqtt-password"),
                                      "MqttReadings=none\nMqttErrors=false\n"))) {
      state.SkipWithError("a host could not be configured");
      return;
    }
    hosts.push_back(std::move(host));
  }
  auto all_online = [&] {
    int online = 0;
    for (const Message& m : peer.messages())
      if (m.payload == "online") ++online;
    return online >= fleet;
  };
  double online_ms = -1;
  std::vector<double> replies;
  double rss_mean_kb = 0;
  double rss_max_kb = 0;
  for (auto _ : state) {
    for (auto& host : hosts) {
      if (!host->launch({"--simulate"})) {
        state.SkipWithError("a host did not start");
        return;
      }
    }
    const auto last_start = Clock::now();
    const auto give_up = last_start + std::chrono::seconds(60);
    while (!all_online() && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!all_online()) {
      state.SkipWithError("not every host came online");
      return;
    }
    online_ms = std::chrono::duration<double, std::milli>(Clock::now() - last_start).count();
    state.SetIterationTime(online_ms / 1000);
    const int commands = std::max(200, 5 * fleet);
    auto next = Clock::now();
    for (int n = 0; n < commands; ++n) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(5);
      const std::string robot = names[n % fleet].toStdString();
      const std::string tag = "\"id\":" + std::to_string(n) + ",";
      const auto sent = Clock::now();
      peer.publish("tessivo/" + robot + "/cmd/channel.move",
                   R"({"channel":2,"us":)" + std::to_string(1000 + n % 1000) +
                       ",\"id\":" + std::to_string(n) + "}",
                   false, 1);
      if (!peer.wait_for("tessivo/" + robot + "/reply/channel.move", tag, 10000)) {
        state.SkipWithError("a reply did not come");
        return;
      }
      replies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (n % 50 == 49) peer.clear();
    }
    for (auto& host : hosts) {
      const auto kb =
          static_cast<double>(tessivo::system_test::process_memory(host->pid()).current_kb);
      rss_mean_kb += kb / fleet;
      rss_max_kb = std::max(rss_max_kb, kb);
    }
  }
  state.counters["hosts"] = fleet;
  state.counters["online_ms"] = online_ms;
  state.counters["p50_ms"] = percentile(replies, 0.5);
  state.counters["p99_ms"] = percentile(replies, 0.99);
  state.counters["rss_mean_kb"] = rss_mean_kb;
  state.counters["rss_max_kb"] = rss_max_kb;
}
BENCHMARK(BM_MqttFleet)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
